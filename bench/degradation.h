#pragma once

// Known degradations of sharp photographs, for measuring the suggested parameters
// against a known answer: the restoration's own blur, Gaussian noise and JPEG
// re-compression. Shared by the quality benchmark and the tests.

#include "funciones/restauracion/dehaze.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

namespace degradation {

// The picture as a camera's JPEG of that quality gives it back.
inline cv::Mat saved_as_jpeg(const cv::Mat &bgr, int quality)
{
    std::vector<uchar> bytes;
    cv::imencode(".jpg", bgr, bytes, { cv::IMWRITE_JPEG_QUALITY, quality });
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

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
    return jpeg_quality > 0 ? saved_as_jpeg(out, jpeg_quality) : out;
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

// The sharp picture's retina continued past its rim, as a camera's optics see it: the
// field's samples where `known` is set, and beyond, layer after layer, the mean of the
// already known neighbours (3 × 3), then what is still unknown far out by the same
// mean over wider boxes. An independent construction from the restoration's own.
inline cv::Mat continue_retina(const cv::Mat &sharp_bgr, const cv::Mat &known)
{
    cv::Mat value;
    sharp_bgr.convertTo(value, CV_32FC3);
    cv::Mat weight;
    known.convertTo(weight, CV_32F, 1.0 / 255.0);
    cv::Mat w3;
    cv::merge(std::vector<cv::Mat>(3, weight), w3);
    value = value.mul(w3);
    for (int layer = 0, box = 3; cv::countNonZero(weight) < weight.rows * weight.cols; ++layer) {
        if (layer == 40)
            box = 15;
        if (layer == 80)
            box = 61;
        cv::Mat sum, count;
        cv::boxFilter(value, sum, -1, { box, box }, { -1, -1 }, false, cv::BORDER_REFLECT);
        cv::boxFilter(weight, count, -1, { box, box }, { -1, -1 }, false, cv::BORDER_REFLECT);
        for (int r = 0; r < value.rows; ++r) {
            float *w = weight.ptr<float>(r);
            const float *n = count.ptr<float>(r);
            cv::Vec3f *v = value.ptr<cv::Vec3f>(r);
            const cv::Vec3f *s = sum.ptr<cv::Vec3f>(r);
            for (int c = 0; c < value.cols; ++c)
                if (w[c] == 0.0f && n[c] > 0.0f) {
                    v[c] = s[c] / n[c];
                    w[c] = 1.0f;
                }
        }
    }
    return value;
}

// Blurs a camera makes of the retina alone.
enum class RetinaBlur { family, gaussian, none };

// A retina-only degradation: the sharp picture's retina continued past its rim,
// blurred (the family's H(p, q) circularly, or a Gaussian of `sigma_blur` pixels),
// cropped again by the original rim (the rim and the surround stay as sharp as
// taken), with Gaussian noise of `sigma` grey levels, rounded to 8 bits and, when
// `jpeg_quality` is above 0, compressed as JPEG at that quality.
inline cv::Mat degrade_retina(const cv::Mat &sharp_bgr, RetinaBlur blur, double p, double q, double sigma_blur,
    double sigma, int jpeg_quality, std::uint64_t seed)
{
    std::vector<cv::Mat> channels;
    cv::split(sharp_bgr, channels);
    cv::Mat brightest = cv::max(cv::max(channels[0], channels[1]), channels[2]);
    // The retina proper: clear of the dark surround and a few pixels in from the rim's fall-off.
    cv::Mat retina = brightest >= 15;
    cv::erode(retina, retina, cv::getStructuringElement(cv::MORPH_ELLIPSE, { 9, 9 }));
    cv::Mat continued = continue_retina(sharp_bgr, retina);
    cv::Mat blurred;
    if (blur == RetinaBlur::family) {
        cv::Mat as8;
        continued.convertTo(as8, CV_8UC3);
        // degrade() works on 8 bits; the continued picture is first rounded.
        blurred = degrade(as8, p, q, 0.0, 0, seed);
        blurred.convertTo(blurred, CV_32FC3);
    } else if (blur == RetinaBlur::gaussian) {
        cv::GaussianBlur(continued, blurred, { 0, 0 }, sigma_blur, sigma_blur, cv::BORDER_REFLECT);
    } else {
        blurred = continued;
    }
    cv::Mat sharp_f;
    sharp_bgr.convertTo(sharp_f, CV_32FC3);
    sharp_f.copyTo(blurred, ~retina);
    cv::RNG rng(seed);
    cv::Mat noise(blurred.size(), CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
    if (sigma > 0.0)
        blurred += noise;
    cv::Mat out;
    blurred.convertTo(out, CV_8UC3);
    return jpeg_quality > 0 ? saved_as_jpeg(out, jpeg_quality) : out;
}

// Where retina-only cases are scored: the sharp picture's green above 20, eroded by 9 × 9.
inline cv::Mat retina_score_mask(const cv::Mat &sharp_bgr)
{
    std::vector<cv::Mat> channels;
    cv::split(sharp_bgr, channels);
    cv::Mat mask = channels[1] > 20;
    cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_RECT, { 9, 9 }));
    return mask;
}

} // namespace degradation
