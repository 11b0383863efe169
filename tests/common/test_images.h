#pragma once

// Small images for tests, and an exact comparison of two of them.

#include "funciones/imagen_utils.h"
#include "test_files.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

// Noise of every 8-bit value, the same for the same size.
inline cv::Mat noise_bgr(int rows, int cols)
{
    cv::Mat img(rows, cols, CV_8UC3);
    cv::RNG rng(3);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

// Same size, type and samples.
inline bool identical(const cv::Mat &a, const cv::Mat &b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Same size, type and bytes: bit for bit, so that -0 is not 0 and a NaN is itself
// (what a restoration repeated on other threads or from kept spectra must give).
inline bool bit_identical(const cv::Mat &a, const cv::Mat &b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    for (int r = 0; r < a.rows; ++r)
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0)
            return false;
    return true;
}

// A bluish-white veil over the field (I = 0.6·J + 0.4·L), the dark surround as it was.
inline cv::Mat with_veil(const cv::Mat &clear)
{
    cv::Mat hazy;
    cv::addWeighted(clear, 0.6, cv::Mat(clear.size(), CV_8UC3, cv::Scalar(245, 235, 220)), 0.4, 0.0, hazy);
    cv::Mat grey;
    cv::cvtColor(clear, grey, cv::COLOR_BGR2GRAY);
    clear.copyTo(hazy, grey <= 20);
    return hazy;
}

#ifdef LUMORA_FUNDUS_DIR
// A test photograph downscaled `factor` times (by area, so its own blur becomes
// small, as the benchmark of the suggested parameters does); empty when unreadable.
inline cv::Mat downscaled_photograph(const char *file, int factor)
{
    const cv::Mat photo = funciones::cv_imread_unicode(test_photograph(QString::fromUtf8(file)));
    cv::Mat small;
    if (!photo.empty())
        cv::resize(photo, small, cv::Size(photo.cols / factor, photo.rows / factor), 0, 0, cv::INTER_AREA);
    return small;
}
#endif
