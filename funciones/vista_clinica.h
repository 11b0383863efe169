#pragma once

// What the window derives from a picture for the reader, without changing it: the
// red-free picture (the green channel as grey, where vessels and haemorrhages show
// best), the field of view of a fundus photograph, and how much of that field a
// picture clips to black or white.

#include <opencv2/core.hpp>

namespace funciones {

// A new image of the same size and sample type as `bgr` (three channels) whose three
// channels all hold its green channel: on screen, the green channel as grey. An empty
// image gives an empty one; a one-channel image is copied to three.
[[nodiscard]] cv::Mat green_as_grey(const cv::Mat &bgr);

// The field of view of a fundus photograph: an 8-bit mask (255 inside) as large as the
// picture, of the pixels whose brightest channel rises more than a tenth of the way
// from the dark surround (the 2nd percentile) to the field's typical level (the 75th).
// A picture with no dark surround (a crop inside the field, a flat picture) is all
// field. Empty for an empty image.
[[nodiscard]] cv::Mat field_of_view_mask(const cv::Mat &bgr);

// Shares (0 … 1) of the pixels inside `field` (a mask as large as the image; empty for
// the whole picture) that have a channel at black (its lowest value) and a channel at
// white (its highest: 255 for 8-bit, 65535 for 16-bit, 1 for floating samples, which
// the display takes as 0 … 1), and either (a pixel may have both).
struct ClipShare {
    double black = 0.0;
    double white = 0.0;
    double any = 0.0;
};
[[nodiscard]] ClipShare clipped_share(const cv::Mat &image, const cv::Mat &field = cv::Mat());

} // namespace funciones
