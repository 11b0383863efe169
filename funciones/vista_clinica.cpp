#include "vista_clinica.h"

#include "funciones/base/campo_vision.h"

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

cv::Mat field_of_view_mask(const cv::Mat &bgr)
{
    if (bgr.empty())
        return {};
    std::vector<cv::Mat> planes;
    cv::split(bgr, planes);
    const cv::Mat brightest = brightest_channel(planes);
    // The field of view (campo_vision.h) at the picture's full size, its levels read
    // from every fourth pixel of every fourth row: plenty for a level, and no copy of
    // the whole picture in another type. Any contrast makes a field here, with no test
    // of how dark or how large the surround is: the mask only chooses the pixels the
    // clipping share counts, and a picture without a dark surround loses only its very
    // darkest pixels to it.
    cv::Mat sampled;
    cv::resize(
        brightest, sampled, cv::Size((brightest.cols + 3) / 4, (brightest.rows + 3) / 4), 0, 0, cv::INTER_NEAREST);
    cv::Mat sampled_f;
    sampled.convertTo(sampled_f, CV_32F);
    std::vector<double> values(sampled_f.begin<float>(), sampled_f.end<float>());
    const FieldLevels levels = field_levels(values);
    if (!levels.contrast())
        return cv::Mat(bgr.rows, bgr.cols, CV_8U, cv::Scalar(255));
    return field_mask(brightest, levels.threshold());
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
    cv::Mat black;
    cv::Mat white;
    cv::compare(darkest, cv::Scalar(0.0), black, cv::CMP_LE);
    cv::compare(brightest, cv::Scalar(top), white, cv::CMP_GE);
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
