#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

// The two pictures write_helper writes in turn. Noise does not compress, so each write
// is a few megabytes and takes long enough to be caught in the middle.
inline cv::Mat write_helper_picture(int seed)
{
    cv::Mat img(700, 900, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}
