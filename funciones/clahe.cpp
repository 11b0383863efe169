#include "clahe.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace funciones {

cv::Mat _to_uint8_bgr(const cv::Mat &img_bgr)
{
    if (img_bgr.empty())
        throw std::invalid_argument("Imagen None");
    if (img_bgr.depth() == CV_8U)
        return img_bgr;

    cv::Mat out(img_bgr.size(), CV_MAKETYPE(CV_8U, img_bgr.channels()));
    if (img_bgr.depth() == CV_16U) {
        for (int r = 0; r < img_bgr.rows; ++r) {
            const auto *in = img_bgr.ptr<std::uint16_t>(r);
            auto *o = out.ptr<std::uint8_t>(r);
            const int n = img_bgr.cols * img_bgr.channels();
            for (int i = 0; i < n; ++i)
                o[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(in[i]) * 255u / 65535u);
        }
        return out;
    }

    cv::Mat as_float;
    img_bgr.convertTo(as_float, CV_MAKETYPE(CV_32F, img_bgr.channels()));
    double largest = 0.0;
    if (as_float.total() > 0)
        cv::minMaxIdx(as_float.reshape(1), nullptr, &largest);
    const float gain = largest <= 1.5 ? 255.0f : 1.0f;
    for (int r = 0; r < as_float.rows; ++r) {
        const float *in = as_float.ptr<float>(r);
        auto *o = out.ptr<std::uint8_t>(r);
        const int n = as_float.cols * as_float.channels();
        for (int i = 0; i < n; ++i) {
            float v = in[i] * gain;
            if (!(v > 0.0f)) // also catches NaN
                v = 0.0f;
            if (v > 255.0f)
                v = 255.0f;
            o[i] = static_cast<std::uint8_t>(v);
        }
    }
    return out;
}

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
