#pragma once

// The field of view of a fundus photograph: the bright disc the camera's stop lets
// through, inside a dark surround. The restoration's continuation, the veil step, the
// automatic parameters and the window's clipping share all tell it by one rule: a
// pixel is in the field when its brightest channel (the red of a fundus, which stays
// bright where vignetting darkens the others towards the rim) rises more than a tenth
// of the way from the surround's dark level to the field's typical level. What each
// of them does around the rule (the grid it reads, whether a surround counts as found,
// any cleaning of the mask) is its own and said where it is done.

#include <opencv2/core.hpp>

#include <vector>

namespace funciones {

// How far from the dark level towards the typical level the field begins.
inline constexpr double field_threshold_share = 0.1;

// The brightest of `planes` (one picture's channels, at least one, all of one size
// and sample type) at each pixel, in their sample type.
[[nodiscard]] cv::Mat brightest_channel(const std::vector<cv::Mat> &planes);

// The two levels the field is told between.
struct FieldLevels {
    double dark = 0.0; // the surround's: the (n / 50)-th smallest of n samples, about the 2nd percentile
    double typical = 0.0; // the field's: the (3n / 4)-th smallest, the 75th percentile
    // The field is brighter than its surround, so there is a field to tell at all.
    [[nodiscard]] bool contrast() const { return typical > dark; }
    // The level the field's pixels rise above.
    [[nodiscard]] double threshold() const { return dark + field_threshold_share * (typical - dark); }
};

// The levels of the brightest-channel samples `values` (not empty; left reordered).
[[nodiscard]] FieldLevels field_levels(std::vector<double> &values);

// 255 where `brightest` (one channel, any sample type) is above `threshold`, 0
// elsewhere.
[[nodiscard]] cv::Mat field_mask(const cv::Mat &brightest, double threshold);

} // namespace funciones
