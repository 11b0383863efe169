#pragma once

#include <opencv2/core.hpp>

namespace funciones {

// The one rule that brings an image to 8-bit samples, channels untouched: the
// enhancement's first step, the display image of a 16-bit or floating picture, and a
// result written in a format that holds only 8 bits.
//  - 8-bit unsigned: returned as is (the same data, not a copy);
//  - 16-bit unsigned: value × 255 / 65535, truncated, so the full range maps to 0 … 255;
//  - anything else: as 32-bit floats; when the largest sample is at most 1.5 the image
//    is taken to hold 0 … 1 and multiplied by 255; then clipped to 0 … 255 and
//    truncated toward zero (NaN becomes 0).
// An empty image gives an empty image.
[[nodiscard]] cv::Mat to_8bit_samples(const cv::Mat &image);

} // namespace funciones
