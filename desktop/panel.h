#pragma once

// One captioned panel of a README picture: the picture scaled to `width` under a white
// band with its caption.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

namespace readme {

inline cv::Mat panel(const cv::Mat &picture, int width, const std::string &caption, double font_scale)
{
    cv::Mat small;
    const int height = static_cast<int>(double(picture.rows) * width / picture.cols + 0.5);
    cv::resize(picture, small, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    constexpr int band = 34;
    cv::Mat out(height + band, width, CV_8UC3, cv::Scalar::all(255));
    small.copyTo(out(cv::Rect(0, band, width, height)));
    cv::putText(
        out, caption, cv::Point(8, 23), cv::FONT_HERSHEY_SIMPLEX, font_scale, cv::Scalar::all(30), 1, cv::LINE_AA);
    return out;
}

} // namespace readme
