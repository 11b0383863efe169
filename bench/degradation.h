#pragma once

// Known degradations of sharp photographs, for measuring the suggested parameters
// against a known answer: the restoration's own blur, Gaussian noise and JPEG
// re-compression. Shared by the quality benchmark and the tests.

#include "funciones/dehaze.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

namespace degradation {

// The 8-bit BGR picture blurred by the restoration's transfer function H(p, q) over
// the whole image (circularly, in its own integer frequencies, as the restoration
// assumes), with Gaussian noise of `sigma` grey levels, rounded to 8 bits and, when
// `jpeg_quality` is above 0, compressed as JPEG at that quality and decoded again.
// q ≥ 1 leaves the picture unblurred.
inline cv::Mat degrade(const cv::Mat &sharp_bgr, double p, double q, double sigma, int jpeg_quality, std::uint64_t seed)
{
    std::vector<cv::Mat> channels;
    cv::split(sharp_bgr, channels);
    const int rows = sharp_bgr.rows;
    const int cols = sharp_bgr.cols;
    const bool blurred = q < 1.0;
    cv::Mat h;
    if (blurred) {
        h.create(rows, cols, CV_64F);
        for (int i = 0; i < rows; ++i) {
            const double v = i <= rows / 2 ? i : i - rows;
            for (int j = 0; j < cols; ++j) {
                const double u = j <= cols / 2 ? j : j - cols;
                h.at<double>(i, j) = funciones::transfer_function(u * u + v * v, p, q);
            }
        }
    }
    cv::RNG rng(seed);
    for (auto &channel : channels) {
        cv::Mat x;
        channel.convertTo(x, CV_64F);
        if (blurred) {
            cv::Mat spectrum;
            cv::dft(x, spectrum, cv::DFT_COMPLEX_OUTPUT);
            std::vector<cv::Mat> parts;
            cv::split(spectrum, parts);
            parts[0] = parts[0].mul(h);
            parts[1] = parts[1].mul(h);
            cv::merge(parts, spectrum);
            cv::dft(spectrum, x, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
        }
        if (sigma > 0.0) {
            cv::Mat noise(x.size(), CV_64F);
            rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
            x += noise;
        }
        x.convertTo(channel, CV_8U); // rounds and saturates
    }
    cv::Mat out;
    cv::merge(channels, out);
    if (jpeg_quality > 0) {
        std::vector<uchar> bytes;
        cv::imencode(".jpg", out, bytes, { cv::IMWRITE_JPEG_QUALITY, jpeg_quality });
        out = cv::imdecode(bytes, cv::IMREAD_COLOR);
    }
    return out;
}

// The field of view of a sharp fundus photograph: where its brightest channel rises
// clear of the dark surround, smoothed, and two pixels in from its edge.
inline cv::Mat field_of_view(const cv::Mat &sharp_bgr)
{
    std::vector<cv::Mat> channels;
    cv::split(sharp_bgr, channels);
    cv::Mat brightest = channels[0].clone();
    for (const auto &c : channels)
        brightest = cv::max(brightest, c);
    cv::Mat mask = brightest >= 15;
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, { 5, 5 });
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, disc);
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, disc);
    cv::erode(mask, mask, disc);
    return mask;
}

// Peak signal-to-noise ratio in dB of an 8-bit picture against the sharp one over the
// mask's pixels and all channels; infinite when they are equal there.
inline double psnr_inside(const cv::Mat &picture, const cv::Mat &sharp, const cv::Mat &mask)
{
    double sum = 0.0;
    double count = 0.0;
    for (int r = 0; r < sharp.rows; ++r) {
        const uchar *a = picture.ptr<uchar>(r);
        const uchar *b = sharp.ptr<uchar>(r);
        const uchar *m = mask.ptr<uchar>(r);
        for (int c = 0; c < sharp.cols; ++c) {
            if (!m[c])
                continue;
            for (int ch = 0; ch < sharp.channels(); ++ch) {
                const double d = double(a[c * sharp.channels() + ch]) - b[c * sharp.channels() + ch];
                sum += d * d;
            }
            count += sharp.channels();
        }
    }
    return sum == 0.0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 * count / sum);
}

} // namespace degradation
