// The reader's entry: the checks every path shares (empty, too large), the dispatch on
// the format table (lectura_cabeceras.cpp) to a checked decoder of ours
// (lectura_jpeg.cpp, lectura_png.cpp, lectura_tiff.cpp) or, once the header's size
// has passed, to OpenCV; and the conversions that follow the decoding.

#include "lectura.h"

#include "lectura_formatos.h"
#include "memoria.h"

#include <QFile>
#include <QFileInfo>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <new>
#include <streambuf>
#include <tiffio.h>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace funciones {

namespace {

// Keeps the decoders' chatter off the terminal, once for the whole process, before
// the first decoding; nothing is switched back and forth around each one, so any
// number of threads decode at once. libpng, libtiff and TurboJPEG report to handlers
// of each handle, which print nothing (lectura_*.cpp). What remains are the
// process-wide outlets:
//  - OpenCV's logger, which carries its decoders' warnings (and, through OpenCV's own
//    libtiff handlers, libtiff's messages while OpenCV decodes a TIFF): silenced;
//  - libtiff's own global handlers, reached by messages no handle can take: removed;
//  - std::cerr, to which OpenCV 4.6 writes its decoders' failures directly
//    ("imdecode_(...): can't read data"): pointed at a sink. Nothing of this program
//    writes to std::cerr (its messages go through stdio); sanitizer reports write to
//    the file descriptor and still show.
void quiet_decoders()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        class NullBuffer : public std::streambuf {
        protected:
            int overflow(int c) override { return traits_type::not_eof(c); }
            std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
        };
        static NullBuffer sink;
        std::cerr.flush();
        std::cerr.rdbuf(&sink);
    });
}

} // namespace

namespace reader {

ImageRead failure(const QString &why)
{
    return { cv::Mat(), why };
}

ImageRead damaged(const QString &decoder, const std::string &detail)
{
    QString text = QString::fromLocal8Bit(detail.c_str()).simplified();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return failure(QStringLiteral("the file is damaged or incomplete (%1)")
                       .arg(text.isEmpty() ? decoder : decoder + QStringLiteral(": ") + text));
}

std::uint64_t decoded_bytes(const PictureSize &d)
{
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 16;
    if (d.width > limit / std::max<std::uint64_t>(d.height, 1))
        return std::numeric_limits<std::uint64_t>::max();
    return d.width * d.height * static_cast<std::uint64_t>(d.channels) * static_cast<std::uint64_t>(d.bytes_per_sample);
}

QString size_refusal(const PictureSize &d, std::uint64_t extra)
{
    if (d.width == 0 || d.height == 0)
        return QStringLiteral("the header gives the picture no size");
    // OpenCV refuses more than 2^20 pixels a side and 2^30 pixels in all.
    constexpr std::uint64_t side_limit = std::uint64_t(1) << 20;
    constexpr std::uint64_t pixel_limit = std::uint64_t(1) << 30;
    if (d.width > side_limit || d.height > side_limit || d.width * d.height > pixel_limit)
        return QStringLiteral("the picture is %1 x %2 pixels, more than can be decoded").arg(d.width).arg(d.height);
    const std::uint64_t decoded = decoded_bytes(d);
    const std::uint64_t needed
        = decoded > std::numeric_limits<std::uint64_t>::max() - extra ? decoded : decoded + extra;
    const std::size_t available = available_memory_bytes();
    if (needed > available)
        return QStringLiteral("the picture is %1 x %2 pixels; decoding it needs %3 of memory, but only %4 is available")
            .arg(d.width)
            .arg(d.height)
            .arg(format_bytes(static_cast<std::size_t>(std::min<std::uint64_t>(needed, SIZE_MAX))),
                format_bytes(available));
    return {};
}

ImageRead decode_with_opencv(const uchar *data, std::size_t size)
{
    const cv::Mat buffer(1, static_cast<int>(size), CV_8U, const_cast<uchar *>(data));
    try {
        cv::Mat decoded = cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
        if (decoded.empty())
            return failure(QStringLiteral("the file is damaged, incomplete or of an unsupported kind"));
        return { decoded, QString() };
    } catch (const std::bad_alloc &) {
        return failure(QStringLiteral("not enough memory to decode the picture"));
    } catch (...) {
        return failure(QStringLiteral("the file is damaged, incomplete or of an unsupported kind"));
    }
}

} // namespace reader

using reader::failure;

std::optional<PictureSize> read_header_size(const uchar *data, std::size_t size)
{
    if (!data || size == 0)
        return std::nullopt;
    quiet_decoders();
    const reader::Format *format = reader::format_of(data, size);
    if (!format)
        return std::nullopt;
    try {
        return format->header_size(data, size);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

ImageRead decode_image(const uchar *data, std::size_t size)
{
    if (!data || size == 0)
        return failure(QStringLiteral("the file is empty"));
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return failure(QStringLiteral("the file is too large to decode"));
    quiet_decoders();
    try {
        const reader::Format *format = reader::format_of(data, size);
        if (!format)
            return failure(QStringLiteral("not an image in a format that can be read"));
        if (format->decode)
            return format->decode(data, size);
        const std::optional<PictureSize> dims = format->header_size(data, size);
        if (!dims)
            return failure(QStringLiteral("not an image in a format that can be read"));
        const QString refused = reader::size_refusal(*dims);
        if (!refused.isNull())
            return failure(refused);
        return reader::decode_with_opencv(data, size);
    } catch (const std::bad_alloc &) {
        return failure(QStringLiteral("not enough memory to decode the picture"));
    } catch (const std::exception &e) {
        return failure(
            QStringLiteral("the picture could not be decoded (%1)").arg(QString::fromLocal8Bit(e.what()).simplified()));
    }
}

ImageRead decode_image(const QByteArray &bytes)
{
    return decode_image(reinterpret_cast<const uchar *>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
}

ImageRead read_image_file(const QString &path)
{
    if (path.isEmpty())
        return failure(QStringLiteral("no file named"));
    const QFileInfo info(path);
    if (!info.exists())
        return failure(QStringLiteral("no such file"));
    if (info.isDir())
        return failure(QStringLiteral("it is a folder"));
    if (!info.isFile())
        return failure(QStringLiteral("not a regular file"));
    QFile file(path);
#ifdef Q_OS_WIN
    if (!file.open(QIODevice::ReadOnly))
        return failure(QStringLiteral("cannot open it (%1)").arg(file.errorString()));
#else
    // The file may have been swapped for a FIFO or a device since the check above: it
    // is opened without waiting for a writer, and what was opened is checked again.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failure(errno == ENOENT
                ? QStringLiteral("no such file")
                : QStringLiteral("cannot open it (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    struct stat opened { };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        const bool folder = S_ISDIR(opened.st_mode);
        ::close(fd);
        return failure(folder ? QStringLiteral("it is a folder") : QStringLiteral("not a regular file"));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failure(QStringLiteral("cannot open it (%1)").arg(file.errorString()));
    }
#endif
    QByteArray bytes;
    try {
        bytes = file.readAll();
    } catch (const std::bad_alloc &) {
        return failure(QStringLiteral("not enough memory to read the file"));
    }
    if (file.error() != QFileDevice::NoError)
        return failure(QStringLiteral("cannot read it (%1)").arg(file.errorString()));
    if (bytes.isEmpty())
        return failure(QStringLiteral("the file is empty"));
    return decode_image(bytes);
}

ImageRead to_working_samples(const cv::Mat &decoded)
{
    if (decoded.empty())
        return failure(QStringLiteral("the picture is empty"));
    const int channels = decoded.channels();
    cv::Mat out;
    try {
        switch (decoded.depth()) {
        case CV_8U:
        case CV_16U:
            return { decoded, QString() };
        case CV_8S:
            decoded.convertTo(out, CV_MAKETYPE(CV_8U, channels), 1.0, 128.0);
            return { out, QString() };
        case CV_16S:
            decoded.convertTo(out, CV_MAKETYPE(CV_16U, channels), 1.0, 32768.0);
            return { out, QString() };
        case CV_32S:
            decoded.convertTo(out, CV_MAKETYPE(CV_32F, channels), 1.0 / 4294967295.0, 2147483648.0 / 4294967295.0);
            return { out, QString() };
        case CV_32F:
            out = decoded;
            break;
        case CV_64F:
        case CV_16F:
            decoded.convertTo(out, CV_MAKETYPE(CV_32F, channels));
            break;
        default:
            return failure(QStringLiteral("its sample type cannot be read"));
        }
    } catch (const std::bad_alloc &) {
        return failure(QStringLiteral("not enough memory to convert the picture"));
    }
    if (!cv::checkRange(out, true))
        return failure(decoded.depth() == CV_64F
                ? QStringLiteral("it holds samples that are not finite numbers (NaN or infinity) or do not fit in "
                                 "32-bit floating point")
                : QStringLiteral("it holds samples that are not finite numbers (NaN or infinity)"));
    return { out, QString() };
}

cv::Mat to_bgr(const cv::Mat &image)
{
    cv::Mat bgr;
    if (image.empty())
        return bgr;
    switch (image.channels()) {
    case 1:
        cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    case 2: {
        cv::Mat grey;
        cv::extractChannel(image, grey, 0);
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    }
    case 3:
        return image;
    case 4:
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    default:
        return {};
    }
}

namespace {

ImageRead finish_opening(const ImageRead &read)
{
    if (!read.ok())
        return read;
    ImageRead working = to_working_samples(read.image);
    if (!working.ok())
        return working;
    try {
        cv::Mat bgr = to_bgr(working.image);
        if (bgr.empty())
            return failure(QStringLiteral("it has %1 channels; grey, colour or colour with alpha can be read")
                               .arg(working.image.channels()));
        return { bgr, QString() };
    } catch (const std::bad_alloc &) {
        return failure(QStringLiteral("not enough memory to convert the picture"));
    }
}

} // namespace

ImageRead open_image_bgr(const QString &path)
{
    return finish_opening(read_image_file(path));
}

ImageRead open_image_bgr(const uchar *data, std::size_t size)
{
    return finish_opening(decode_image(data, size));
}

} // namespace funciones
