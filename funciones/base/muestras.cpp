#include "muestras.h"

#include <cstdint>

namespace funciones {

cv::Mat to_8bit_samples(const cv::Mat &image)
{
    if (image.empty() || image.depth() == CV_8U)
        return image;

    cv::Mat out(image.size(), CV_MAKETYPE(CV_8U, image.channels()));
    if (image.depth() == CV_16U) {
        for (int r = 0; r < image.rows; ++r) {
            const auto *in = image.ptr<std::uint16_t>(r);
            auto *o = out.ptr<std::uint8_t>(r);
            const int n = image.cols * image.channels();
            for (int i = 0; i < n; ++i)
                o[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(in[i]) * 255u / 65535u);
        }
        return out;
    }

    cv::Mat as_float;
    image.convertTo(as_float, CV_MAKETYPE(CV_32F, image.channels()));
    double largest = 0.0;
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

} // namespace funciones
