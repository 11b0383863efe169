#include "campo_vision.h"

#include <algorithm>
#include <cstddef>

namespace funciones {

cv::Mat brightest_channel(const std::vector<cv::Mat> &planes)
{
    cv::Mat brightest = planes.front().clone();
    for (std::size_t c = 1; c < planes.size(); ++c)
        brightest = cv::max(brightest, planes[c]);
    return brightest;
}

FieldLevels field_levels(std::vector<double> &values)
{
    // nth_element leaves the k-th smallest in place whatever the order it was given,
    // so the second level is exact after the first has reordered the samples.
    const auto nth = [&](std::size_t k) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
        return values[k];
    };
    FieldLevels levels;
    levels.dark = nth(values.size() / 50);
    levels.typical = nth(values.size() * 3 / 4);
    return levels;
}

cv::Mat field_mask(const cv::Mat &brightest, double threshold)
{
    cv::Mat mask;
    cv::compare(brightest, cv::Scalar(threshold), mask, cv::CMP_GT);
    return mask;
}

} // namespace funciones
