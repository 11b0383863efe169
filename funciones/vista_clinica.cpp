#include "vista_clinica.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

namespace funciones {

cv::Mat green_as_grey(const cv::Mat &bgr)
{
    if (bgr.empty())
        return {};
    cv::Mat green;
    if (bgr.channels() == 1)
        green = bgr;
    else
        cv::extractChannel(bgr, green, 1);
    cv::Mat grey;
    cv::merge(std::vector<cv::Mat> { green, green, green }, grey);
    return grey;
}

namespace {

// The brightest channel of each pixel, as floats.
cv::Mat brightest_channel(const cv::Mat &image)
{
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    cv::Mat brightest = planes.front().clone();
    for (std::size_t c = 1; c < planes.size(); ++c)
        brightest = cv::max(brightest, planes[c]);
    cv::Mat as_float;
    brightest.convertTo(as_float, CV_32F);
    return as_float;
}

} // namespace

cv::Mat field_of_view_mask(const cv::Mat &bgr)
{
    if (bgr.empty())
        return {};
    const cv::Mat brightest = brightest_channel(bgr);
    // Percentiles from every fourth pixel of every fourth row: plenty for a level.
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>((brightest.rows / 4 + 1) * (brightest.cols / 4 + 1)));
    for (int i = 0; i < brightest.rows; i += 4) {
        const float *row = brightest.ptr<float>(i);
        for (int j = 0; j < brightest.cols; j += 4)
            values.push_back(row[j]);
    }
    const auto nth = [&](std::size_t k) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
        return double(values[k]);
    };
    const double dark = nth(values.size() / 50);
    const double field = nth(values.size() * 3 / 4);
    if (!(field > dark))
        return cv::Mat(bgr.rows, bgr.cols, CV_8U, cv::Scalar(255));
    cv::Mat mask;
    cv::compare(brightest, dark + 0.1 * (field - dark), mask, cv::CMP_GT);
    return mask;
}

ClipShare clipped_share(const cv::Mat &image, const cv::Mat &field)
{
    ClipShare share;
    if (image.empty())
        return share;
    // A pixel is clipped where any of its channels sits at the bottom or the top of
    // the range: a channel held there has lost what it showed.
    cv::Mat brightest;
    cv::Mat darkest;
    {
        std::vector<cv::Mat> planes;
        cv::split(image, planes);
        brightest = planes.front().clone();
        darkest = planes.front().clone();
        for (std::size_t c = 1; c < planes.size(); ++c) {
            brightest = cv::max(brightest, planes[c]);
            darkest = cv::min(darkest, planes[c]);
        }
    }
    double top = 255.0;
    if (image.depth() == CV_16U)
        top = 65535.0;
    else if (image.depth() == CV_32F || image.depth() == CV_64F)
        top = 1.0;
    cv::Mat darkest_f;
    cv::Mat brightest_f;
    darkest.convertTo(darkest_f, CV_64F);
    brightest.convertTo(brightest_f, CV_64F);
    cv::Mat black;
    cv::Mat white;
    cv::compare(darkest_f, 0.0, black, cv::CMP_LE);
    cv::compare(brightest_f, top, white, cv::CMP_GE);
    double inside = double(image.total());
    if (!field.empty() && field.size() == image.size()) {
        inside = double(cv::countNonZero(field));
        black &= field;
        white &= field;
    }
    if (inside <= 0.0)
        return share;
    share.black = cv::countNonZero(black) / inside;
    share.white = cv::countNonZero(white) / inside;
    share.any = cv::countNonZero(black | white) / inside;
    return share;
}

} // namespace funciones
