#pragma once

#include "funciones/base/motivos.h"

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace funciones {

struct DicomSource;

// The outcome of reading a picture: the image, or (image empty) why it could not be
// read, which each front end words (read_failure_reason, read_failure_reason_es).
// Besides the picture, what a saved result keeps of its source: the ICC colour
// profile (JPEG, PNG, TIFF, DICOM), and for DICOM the attributes a derived instance
// keeps and how many frames the file holds (only the first is read).
struct ImageRead {
    ImageRead() = default;
    ImageRead(cv::Mat picture, ReadFailure why)
        : image(std::move(picture))
        , failure(std::move(why))
    {
    }
    cv::Mat image;
    ReadFailure failure;
    QByteArray icc_profile;
    std::shared_ptr<const DicomSource> dicom;
    int frames = 1;
    [[nodiscard]] bool ok() const { return !image.empty(); }
};

// A whole file in memory, or why it could not be read (an empty file is a failure).
struct FileRead {
    QByteArray bytes;
    ReadFailure failure;
    [[nodiscard]] bool ok() const { return failure.cause == ReadFailure::Cause::none; }
};

// Decodes an encoded picture held in memory, as IMREAD_UNCHANGED would (channels,
// sample type and pixels as stored), but refuses what the plain decoder lets through:
//  - JPEG is decoded by TurboJPEG, PNG by libpng, and TIFF is first read through by
//    libtiff; a decoder that reports damaged, missing or extra-odd data (any JPEG
//    warning, any libpng error, a libtiff error or a warning while reading the
//    pixel data) makes the picture unreadable, so no half-decoded buffer ever
//    passes for a picture;
//  - the dimensions are read from the header before any pixel is decoded, and a
//    picture whose decoded samples do not fit in the memory the process may still
//    use (available_memory_bytes) is refused; a format whose header cannot be
//    sized is refused;
//  - other formats go to OpenCV.
// Nothing is printed: the libraries' messages go to handlers of each decoder, and
// the first decoding silences, for the rest of the process, OpenCV's log and the
// lines OpenCV writes to std::cerr (which nothing else here uses). Any number of
// threads may decode at once.
[[nodiscard]] ImageRead decode_image(const uchar *data, std::size_t size);
[[nodiscard]] ImageRead decode_image(const QByteArray &bytes);

// What a picture's header says before any pixel is decoded: its size and the layout
// of its decoded samples (channels and bytes a sample; where the header leaves them
// open, the most the decoder may give, such as four channels for BMP). The memory
// check above works from it.
struct PictureSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    int channels = 0;
    int bytes_per_sample = 1;
};

// The size the header of these encoded bytes gives; none for a format the reader
// does not know or a header it cannot read.
[[nodiscard]] std::optional<PictureSize> read_header_size(const uchar *data, std::size_t size);

// Reads the whole file (any path the platform accepts) into memory: no such file, a
// folder, no permission, an empty file are its failures.
[[nodiscard]] FileRead read_whole_file(const QString &path);

// Reads the whole file and decodes it as above. Failures name the cause: those of
// read_whole_file, a format no decoder knows, a damaged file, a picture too large for
// memory.
[[nodiscard]] ImageRead read_image_file(const QString &path);

// Brings a decoded image to the sample types the program works with (8-bit and
// 16-bit unsigned, 32-bit floating), channels untouched:
//  - 8-bit signed v becomes 8-bit unsigned v + 128, 16-bit signed v becomes 16-bit
//    unsigned v + 32768 (the same order and steps, shifted to start at 0);
//  - 32-bit signed v becomes 32-bit floating (v + 2^31) / (2^32 - 1), 0 … 1;
//  - 16-bit and 64-bit floating become 32-bit floating;
//  - a floating image with a NaN or infinite sample (or, from 64 bits, a sample
//    beyond the 32-bit range) is refused, since one such sample would turn the
//    whole restored channel into NaN.
// 8-bit, 16-bit unsigned and finite 32-bit floating images pass unchanged.
[[nodiscard]] ImageRead to_working_samples(const cv::Mat &decoded);

// What every front end reads: the file read and decoded (read_image_file), its
// samples brought to the working types (to_working_samples); the profile, the DICOM
// attributes and the frame count as read. The front ends differ only in what they
// then do with the channels (open_image_bgr here, the command line's read_input).
[[nodiscard]] ImageRead read_working_image(const QString &path);

// Grey and grey-with-alpha become three equal channels, BGRA loses its alpha
// (dropped, not blended); the sample type is kept. Empty for an empty image or a
// channel count other than 1 … 4.
[[nodiscard]] cv::Mat to_bgr(const cv::Mat &image);

// What the window's opening step does with a file: read_working_image, then to_bgr.
[[nodiscard]] ImageRead open_image_bgr(const QString &path);
// The same from bytes in memory (what the fuzz target feeds).
[[nodiscard]] ImageRead open_image_bgr(const uchar *data, std::size_t size);

// True for the DICOM file format: a 128-byte preamble followed by "DICM". Such files
// are read here, which keeps their attributes in ImageRead::dicom.
[[nodiscard]] bool is_dicom(const uchar *data, std::size_t size);

// The ICC profile an encoded JPEG, PNG or TIFF carries; empty when it has none or
// the bytes are of another format. (A DICOM file's comes with its decoding.)
[[nodiscard]] QByteArray read_icc_profile(const uchar *data, std::size_t size);

} // namespace funciones
