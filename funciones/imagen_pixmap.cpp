#include "imagen_pixmap.h"

#include "funciones/base/muestras.h"
#include "funciones/base/recursos.h"

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <limits>
#include <utility>

namespace funciones {

QImage cv_bgr_to_display_image(const cv::Mat &img_bgr)
{
    if (img_bgr.empty())
        return {};
    const cv::Mat bgr8 = to_8bit_samples(img_bgr);
    // Built directly in the pixmap's own 32-bit format (0xffRRGGBB, which is B, G, R,
    // 255 in memory on little-endian machines), so the pixmap takes the image over
    // instead of converting it again; the memory is advised for huge pages. On a
    // multi-megapixel picture, faulting in fresh 4 KiB pages for a 24-bit copy and
    // then for the pixmap's conversion cost the user-interface thread up to a second.
    const std::size_t line = static_cast<std::size_t>(bgr8.cols) * 4;
    if (line > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    void *memory = allocate_large(line * static_cast<std::size_t>(bgr8.rows));
    if (!memory)
        return {};
    QImage image(
        static_cast<uchar *>(memory), bgr8.cols, bgr8.rows, static_cast<int>(line), QImage::Format_RGB32,
        [](void *p) { std::free(p); }, memory);
    if (image.isNull()) {
        std::free(memory);
        return {};
    }
    cv::Mat bgra(bgr8.rows, bgr8.cols, CV_8UC4, memory, line);
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the 32-bit pixel layout below is little-endian");
    if (bgr8.channels() == 1) {
        cv::cvtColor(bgr8, bgra, cv::COLOR_GRAY2BGRA);
    } else if (bgr8.channels() == 4) {
        cv::Mat bgr;
        cv::cvtColor(bgr8, bgr, cv::COLOR_BGRA2BGR); // alpha dropped, not blended
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    } else {
        cv::cvtColor(bgr8, bgra, cv::COLOR_BGR2BGRA);
    }
    return image;
}

QPixmap cv_bgr_to_qpixmap(const cv::Mat &img_bgr)
{
    return display_image_to_qpixmap(cv_bgr_to_display_image(img_bgr));
}

QPixmap display_image_to_qpixmap(QImage display)
{
    // The pixmap adopts an image already in its own format: no copy, no conversion.
    return QPixmap::fromImage(std::move(display));
}

cv::Mat qpixmap_to_cv_bgr(const QPixmap &pixmap)
{
    if (pixmap.isNull())
        return {};
    const QImage rgb = pixmap.toImage().convertToFormat(QImage::Format_RGB888);
    // QImage pads lines to 4 bytes; the step skips the filler.
    const cv::Mat view(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar *>(rgb.constBits()),
        static_cast<std::size_t>(rgb.bytesPerLine()));
    cv::Mat bgr;
    cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

} // namespace funciones
