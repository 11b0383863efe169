#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

// The two pictures write_helper writes in turn. Noise does not compress, so each write
// (half a megabyte) takes a while; the test spreads its kill moments over one write.
inline cv::Mat write_helper_picture(int seed)
{
    cv::Mat img(350, 450, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}
