#include "formatos.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>

namespace funciones {

namespace {

// Short names for the table's columns.
constexpr FormatEncoder memory = FormatEncoder::in_memory;
constexpr FormatEncoder through_file = FormatEncoder::through_file;
constexpr bool opened = true;
constexpr bool not_opened = false;

} // namespace

const std::vector<ImageFormat> &image_formats()
{
    // extensions, encoder, depths kept besides 8-bit, float settings, record, opened,
    // extensions the save dialog lists. The save dialog offers the common formats a
    // display picture (8-bit colour) is kept in, under their usual names.
    static const std::vector<ImageFormat> formats {
        { { ".jpg", ".jpeg", ".jpe", ".jfif" }, memory, {}, {}, FormatRecord::jpeg, opened, 2 },
        { { ".png" }, memory, { CV_16U }, {}, FormatRecord::png, opened, 1 },
        { { ".bmp", ".dib" }, memory, {}, {}, FormatRecord::none, opened, 1 },
        // OpenCV's default for 3-channel floating TIFF is the lossy SGILOG encoding;
        // uncompressed keeps the samples.
        { { ".tif", ".tiff" }, memory, { CV_16U, CV_32F, CV_64F }, { cv::IMWRITE_TIFF_COMPRESSION, 1 },
            FormatRecord::tiff, opened, 2 },
        { { ".webp" }, memory, {}, {}, FormatRecord::none, opened, 0 },
        { { ".pbm" }, memory, {}, {}, FormatRecord::none, opened, 0 },
        { { ".pgm" }, memory, { CV_16U }, {}, FormatRecord::none, opened, 0 },
        { { ".ppm" }, memory, { CV_16U }, {}, FormatRecord::none, opened, 0 },
        { { ".sr", ".ras" }, through_file, {}, {}, FormatRecord::none, opened, 0 },
        { { ".jp2" }, through_file, { CV_16U }, {}, FormatRecord::none, opened, 0 },
        { { ".hdr", ".pic" }, through_file, { CV_32F }, {}, FormatRecord::none, opened, 0 },
        { { ".exr" }, through_file, { CV_32F }, {}, FormatRecord::none, opened, 0 },
        // The DICOM writer records the making in attributes of its own.
        { { ".dcm" }, FormatEncoder::dicom, { CV_16U }, {}, FormatRecord::none, opened, 0 },
        // Written when asked for by name, never listed for opening.
        { { ".pnm" }, memory, { CV_16U }, {}, FormatRecord::none, not_opened, 0 },
        { { ".pfm" }, through_file, {}, {}, FormatRecord::none, not_opened, 0 },
    };
    return formats;
}

const ImageFormat *format_of_extension(const QString &ext)
{
    const QString lower = ext.toLower();
    const std::vector<ImageFormat> &formats = image_formats();
    const auto found = std::find_if(formats.cbegin(), formats.cend(),
        [&lower](const ImageFormat &format) { return format.extensions.contains(lower); });
    return found == formats.cend() ? nullptr : &*found;
}

const ImageFormat &default_format()
{
    static const ImageFormat &png = *format_of_extension(QStringLiteral(".png"));
    return png;
}

const ImageFormat &dicom_format()
{
    static const ImageFormat &dicom = *std::find_if(
        image_formats().cbegin(), image_formats().cend(), [](const ImageFormat &format) { return format.is_dicom(); });
    return dicom;
}

bool is_dicom_extension(const QString &ext)
{
    const ImageFormat *format = format_of_extension(ext);
    return format && format->is_dicom();
}

bool format_keeps_depth(const QString &ext, int depth)
{
    if (depth == CV_8U)
        return true;
    const ImageFormat *format = format_of_extension(ext);
    return format && format->depths_kept.contains(depth);
}

std::vector<int> format_encoder_params(const QString &ext, int depth)
{
    const ImageFormat *format = format_of_extension(ext);
    if (format && (depth == CV_32F || depth == CV_64F))
        return format->float_params;
    return {};
}

} // namespace funciones
