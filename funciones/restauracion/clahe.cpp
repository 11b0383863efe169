#include "clahe.h"

#include "funciones/base/muestras.h"

#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <vector>

namespace funciones {

namespace {

// The enhancement's own first step, private to it: the 8-bit picture of its input,
// refusing an empty one with the message the window shows under "Error CLAHE".
cv::Mat _to_uint8_bgr(const cv::Mat &img_bgr)
{
    if (img_bgr.empty())
        throw std::invalid_argument("Imagen None");
    return to_8bit_samples(img_bgr);
}

} // namespace

cv::Mat apply_clahe_bgr(const cv::Mat &proc_bgr, double clip_limit, cv::Size tile_grid_size)
{
    const cv::Mat bgr8 = _to_uint8_bgr(proc_bgr);
    cv::Mat lab;
    cv::cvtColor(bgr8, lab, cv::COLOR_BGR2Lab);
    std::vector<cv::Mat> planes;
    cv::split(lab, planes);
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(clip_limit, tile_grid_size);
    cv::Mat lightness;
    clahe->apply(planes[0], lightness);
    planes[0] = lightness;
    cv::merge(planes, lab);
    cv::Mat result;
    cv::cvtColor(lab, result, cv::COLOR_Lab2BGR);
    return result;
}

} // namespace funciones
