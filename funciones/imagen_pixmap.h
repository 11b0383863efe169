#pragma once

// The display conversions between images and the toolkit's pictures: the only code
// of the image functions that needs Qt Gui, in a library of its own (lumora_pixmap)
// so that what the command-line tool links needs none of it.

#include <QImage>
#include <QPixmap>

#include <opencv2/core.hpp>

namespace funciones {

// A display pixmap (32-bit RGB, as wide and high as the image, deep copy) of a grey, BGR
// or BGRA image. 8-bit samples are shown as they are; 16-bit ones scaled by
// 255 / 65535; floating ones by the enhancement's 8-bit rule (0 … 1 images × 255).
// An empty image gives a null pixmap. Needs a QGuiApplication; user-interface thread
// only. The same as display_image_to_qpixmap(cv_bgr_to_display_image(img_bgr)).
[[nodiscard]] QPixmap cv_bgr_to_qpixmap(const cv::Mat &img_bgr);

// The pixels of that display pixmap, as a new image in the pixmap's own 32-bit format
// (Format_RGB32), which the pixmap adopts without copying. Makes no pixmap, so it may
// run on any thread: a worker builds the picture of its result, and the
// user-interface thread only wraps it. Null for an empty image or when the memory
// for it cannot be had; throws where the conversion of the samples does (a channel
// count other than one, three or four).
[[nodiscard]] QImage cv_bgr_to_display_image(const cv::Mat &img_bgr);
// The display pixmap of an image made by cv_bgr_to_display_image (null for a null
// image). User-interface thread only.
[[nodiscard]] QPixmap display_image_to_qpixmap(QImage display);

// A new 8-bit BGR image holding the pixmap's pixels; empty for a null pixmap.
[[nodiscard]] cv::Mat qpixmap_to_cv_bgr(const QPixmap &pixmap);

} // namespace funciones
