#pragma once

#include <opencv2/core.hpp>

namespace funciones {

// Contrast-limited adaptive histogram equalisation of the lightness channel only:
// the image goes to 8-bit Lab, CLAHE with `clip_limit` and `tile_grid_size` runs on
// L, and the a and b planes pass through unchanged. Returns a new 8-bit BGR image of
// the input's size, whatever the input's sample type, which is first brought to 8
// bits by to_8bit_samples (muestras.h). Throws std::invalid_argument ("Imagen None")
// for an empty input and cv::Exception for one the colour conversion refuses.
[[nodiscard]] cv::Mat apply_clahe_bgr(
    const cv::Mat &proc_bgr, double clip_limit, cv::Size tile_grid_size = cv::Size(8, 8));

} // namespace funciones
