// The reader's entry: the checks every path shares (empty, too large), the dispatch on
// the format table (lectura_cabeceras.cpp) to a checked decoder of ours
// (lectura_jpeg.cpp, lectura_png.cpp, lectura_tiff.cpp, lectura_dicom.cpp) or, once
// the header's size has passed, to OpenCV; and the conversions that follow the
// decoding.

#include "lectura.h"

#include "funciones/base/memoria.h"
#include "lectura_formatos.h"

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
        // Never destroyed: std::cerr is flushed once more when the process ends, after
        // function-local statics are gone, and a destroyed sink would then be called.
        static NullBuffer *const sink = new NullBuffer;
        std::cerr.flush();
        std::cerr.rdbuf(sink);
    });
}

} // namespace

namespace reader {

ImageRead failure(const ReadFailure &why)
{
    return { cv::Mat(), why };
}

ImageRead failure(ReadFailure::Cause cause)
{
    ReadFailure why;
    why.cause = cause;
    return failure(why);
}

ReadFailure damaged(const QString &decoder, const std::string &detail)
{
    ReadFailure why;
    why.cause = ReadFailure::Cause::damaged;
    why.decoder = decoder;
    why.detail = QString::fromLocal8Bit(detail.c_str()).simplified();
    return why;
}

ReadFailure decoder_unavailable(const QString &decoder)
{
    ReadFailure why;
    why.cause = ReadFailure::Cause::decoder_unavailable;
    why.decoder = decoder;
    return why;
}

ReadFailure unsupported(const QString &decoder, const QString &what)
{
    ReadFailure why;
    why.cause = ReadFailure::Cause::unsupported;
    why.decoder = decoder;
    why.detail = what;
    return why;
}

ReadFailure out_of_memory(ReadFailure::Stage stage)
{
    ReadFailure why;
    why.cause = ReadFailure::Cause::out_of_memory;
    why.stage = stage;
    return why;
}

std::uint64_t decoded_bytes(const PictureSize &d)
{
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 16;
    if (d.width > limit / std::max<std::uint64_t>(d.height, 1))
        return std::numeric_limits<std::uint64_t>::max();
    return d.width * d.height * static_cast<std::uint64_t>(d.channels) * static_cast<std::uint64_t>(d.bytes_per_sample);
}

std::optional<ReadFailure> size_refusal(const PictureSize &d, std::uint64_t extra)
{
    ReadFailure why;
    why.width = d.width;
    why.height = d.height;
    if (d.width == 0 || d.height == 0) {
        why.cause = ReadFailure::Cause::no_size;
        return why;
    }
    // OpenCV refuses more than 2^20 pixels a side and 2^30 pixels in all.
    constexpr std::uint64_t side_limit = std::uint64_t(1) << 20;
    constexpr std::uint64_t pixel_limit = std::uint64_t(1) << 30;
    if (d.width > side_limit || d.height > side_limit || d.width * d.height > pixel_limit) {
        why.cause = ReadFailure::Cause::too_many_pixels;
        return why;
    }
    const std::uint64_t decoded = decoded_bytes(d);
    const std::uint64_t needed
        = decoded > std::numeric_limits<std::uint64_t>::max() - extra ? decoded : decoded + extra;
    const std::size_t available = available_memory_bytes();
    if (needed > available) {
        why.cause = ReadFailure::Cause::too_large_for_memory;
        why.needed = static_cast<std::size_t>(std::min<std::uint64_t>(needed, SIZE_MAX));
        why.available = available;
        return why;
    }
    return std::nullopt;
}

ImageRead decode_with_opencv(const uchar *data, std::size_t size)
{
    const cv::Mat buffer(1, static_cast<int>(size), CV_8U, const_cast<uchar *>(data));
    try {
        cv::Mat decoded = cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
        if (decoded.empty())
            return failure(ReadFailure::Cause::undecodable);
        return { decoded, {} };
    } catch (...) {
        if (is_out_of_memory(std::current_exception()))
            return failure(out_of_memory(ReadFailure::Stage::decoding));
        return failure(ReadFailure::Cause::undecodable);
    }
}

} // namespace reader

using reader::failure;
using Cause = ReadFailure::Cause;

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

namespace {
ImageRead decode_pixels(const uchar *data, std::size_t size)
{
    if (!data || size == 0)
        return failure(Cause::empty_file);
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return failure(Cause::file_too_large);
    quiet_decoders();
    try {
        const reader::Format *format = reader::format_of(data, size);
        if (!format)
            return failure(Cause::unknown_format);
        if (format->decode)
            return format->decode(data, size);
        const std::optional<PictureSize> dims = format->header_size(data, size);
        if (!dims)
            return failure(Cause::unknown_format);
        if (const std::optional<ReadFailure> refused = reader::size_refusal(*dims))
            return failure(*refused);
        return reader::decode_with_opencv(data, size);
    } catch (const std::exception &e) {
        if (is_out_of_memory(std::current_exception()))
            return failure(reader::out_of_memory(ReadFailure::Stage::decoding));
        ReadFailure why;
        why.cause = Cause::decoder_error;
        why.detail = QString::fromLocal8Bit(e.what()).simplified();
        return failure(why);
    }
}

} // namespace

ImageRead decode_image(const uchar *data, std::size_t size)
{
    ImageRead read = decode_pixels(data, size);
    // A DICOM file's profile came with its attributes; the others carry theirs in
    // their own segments, chunks or tags.
    if (read.ok() && !read.dicom) {
        try {
            read.icc_profile = read_icc_profile(data, size);
        } catch (const std::bad_alloc &) {
            return failure(reader::out_of_memory(ReadFailure::Stage::decoding));
        }
    }
    return read;
}

ImageRead decode_image(const QByteArray &bytes)
{
    return decode_image(reinterpret_cast<const uchar *>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
}

FileRead read_whole_file(const QString &path)
{
    FileRead read;
    ReadFailure &why = read.failure;
    const QFileInfo info(path);
    if (path.isEmpty())
        why.cause = Cause::no_path;
    else if (!info.exists())
        why.cause = Cause::no_such_file;
    else if (info.isDir())
        why.cause = Cause::folder;
    else if (!info.isFile())
        why.cause = Cause::not_regular_file;
    if (why.cause != Cause::none)
        return read;
    QFile file(path);
#ifdef Q_OS_WIN
    errno = 0;
    if (!file.open(QIODevice::ReadOnly)) {
        why.cause = Cause::cannot_open;
        why.system_error = errno;
        why.detail = file.errorString();
        return read;
    }
#else
    // The file may have been swapped for a FIFO or a device since the checks above: it
    // is opened without waiting for a writer, and what was opened is checked again.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            why.cause = Cause::no_such_file;
        } else {
            why.cause = Cause::cannot_open;
            why.system_error = errno;
            why.detail = QString::fromLocal8Bit(std::strerror(errno));
        }
        return read;
    }
    struct stat opened { };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        why.cause = S_ISDIR(opened.st_mode) ? Cause::folder : Cause::not_regular_file;
        ::close(fd);
        return read;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    errno = 0;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        why.cause = Cause::cannot_open;
        why.system_error = errno;
        why.detail = file.errorString();
        ::close(fd);
        return read;
    }
#endif
    try {
        errno = 0;
        read.bytes = file.readAll();
    } catch (const std::bad_alloc &) {
        read.failure = reader::out_of_memory(ReadFailure::Stage::reading);
        return read;
    }
    if (file.error() != QFileDevice::NoError) {
        why.cause = Cause::cannot_read;
        why.system_error = errno;
        why.detail = file.errorString();
        read.bytes.clear();
    } else if (read.bytes.isEmpty()) {
        why.cause = Cause::empty_file;
    }
    return read;
}

ImageRead read_image_file(const QString &path)
{
    const FileRead file = read_whole_file(path);
    if (!file.ok())
        return failure(file.failure);
    return decode_image(file.bytes);
}

ImageRead to_working_samples(const cv::Mat &decoded)
{
    if (decoded.empty())
        return failure(Cause::empty_picture);
    const int channels = decoded.channels();
    cv::Mat out;
    try {
        switch (decoded.depth()) {
        case CV_8U:
        case CV_16U:
            return { decoded, {} };
        case CV_8S:
            decoded.convertTo(out, CV_MAKETYPE(CV_8U, channels), 1.0, 128.0);
            return { out, {} };
        case CV_16S:
            decoded.convertTo(out, CV_MAKETYPE(CV_16U, channels), 1.0, 32768.0);
            return { out, {} };
        case CV_32S:
            decoded.convertTo(out, CV_MAKETYPE(CV_32F, channels), 1.0 / 4294967295.0, 2147483648.0 / 4294967295.0);
            return { out, {} };
        case CV_32F:
            out = decoded;
            break;
        case CV_64F:
        case CV_16F:
            decoded.convertTo(out, CV_MAKETYPE(CV_32F, channels));
            break;
        default:
            return failure(Cause::sample_type);
        }
    } catch (const std::bad_alloc &) {
        return failure(reader::out_of_memory(ReadFailure::Stage::converting));
    }
    if (!cv::checkRange(out, true))
        return failure(decoded.depth() == CV_64F ? Cause::beyond_float : Cause::not_finite);
    return { out, {} };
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

// A read picture with its samples brought to the working types, or why not.
ImageRead with_working_samples(ImageRead read)
{
    if (!read.ok())
        return read;
    ImageRead working = to_working_samples(read.image);
    if (!working.ok())
        return working;
    read.image = working.image;
    return read;
}

ImageRead finish_opening(const ImageRead &decoded)
{
    const ImageRead working = with_working_samples(decoded);
    if (!working.ok())
        return working;
    try {
        cv::Mat bgr = to_bgr(working.image);
        if (bgr.empty()) {
            ReadFailure why;
            why.cause = Cause::channels;
            why.channels = working.image.channels();
            return failure(why);
        }
        ImageRead opened = working;
        opened.image = bgr;
        return opened;
    } catch (const std::bad_alloc &) {
        return failure(reader::out_of_memory(ReadFailure::Stage::converting));
    }
}

} // namespace

ImageRead read_working_image(const QString &path)
{
    return with_working_samples(read_image_file(path));
}

ImageRead open_image_bgr(const QString &path)
{
    return finish_opening(read_image_file(path));
}

ImageRead open_image_bgr(const uchar *data, std::size_t size)
{
    return finish_opening(decode_image(data, size));
}

} // namespace funciones
