#pragma once

#include <opencv2/core.hpp>

namespace funciones {

// Contrast-limited adaptive histogram equalisation of the lightness channel only:
// the image goes to 8-bit Lab, CLAHE with `clip_limit` and `tile_grid_size` runs on
// L, and the a and b planes pass through unchanged. Returns a new 8-bit BGR image of
// the input's size, whatever the input's sample type. Throws std::invalid_argument
// ("Imagen None") for an empty input and cv::Exception for one the colour
// conversion refuses.
[[nodiscard]] cv::Mat apply_clahe_bgr(
    const cv::Mat &proc_bgr, double clip_limit, cv::Size tile_grid_size = cv::Size(8, 8));

// Brings an image to 8-bit samples for the enhancement (used by apply_clahe_bgr;
// public so that its rules can be checked on their own):
//  - 8-bit unsigned: returned as is (the same data, not a copy);
//  - 16-bit unsigned: value × 255 / 65535, truncated, so the full range maps to 0 … 255;
//  - anything else: as 32-bit floats; when the largest sample is at most 1.5 the image
//    is taken to hold 0 … 1 and multiplied by 255; then clipped to 0 … 255 and
//    truncated toward zero (NaN becomes 0).
// Throws std::invalid_argument("Imagen None") for an empty input.
[[nodiscard]] cv::Mat _to_uint8_bgr(const cv::Mat &img_bgr);

} // namespace funciones
