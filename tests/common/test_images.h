#pragma once

// Small images for tests, and an exact comparison of two of them.

#include <opencv2/core.hpp>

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
