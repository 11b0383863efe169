#pragma once

// Why reading, writing or processing a picture failed, as values rather than
// sentences: the window words them in Spanish, the command-line tool in English, and
// a language binding can choose its kind of error from them (memory running out, or
// the file system and the file's content). The texts of both languages are kept here,
// side by side, so that a new cause gets both at once.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace funciones {

// Why a picture could not be read (lectura.h).
struct ReadFailure {
    enum class Cause {
        none,
        no_path, // an empty path
        no_such_file,
        folder,
        not_regular_file,
        cannot_open, // system_error, detail: the system's words
        cannot_read, // system_error, detail
        empty_file,
        file_too_large, // more bytes than a decoder takes
        unknown_format, // no decoder knows it, or its header cannot be sized
        decoder_unavailable, // decoder: "JPEG", "PNG", "TIFF"
        damaged, // decoder; detail: the decoder's own message, in its words (may be empty)
        undecodable, // OpenCV's decoder gave nothing
        no_size, // the header gives the picture no size
        too_many_pixels, // width, height: beyond what OpenCV decodes
        too_large_for_memory, // width, height, needed, available
        decoder_error, // detail: what the decoder threw
        out_of_memory, // stage
        empty_picture,
        sample_type, // a sample type no conversion takes
        not_finite, // a floating sample that is NaN or infinite
        beyond_float, // the same, or a 64-bit sample beyond the 32-bit range
        channels, // channels: a count other than 1, 3 or 4 (or 2)
        unsupported, // decoder; detail: how the picture is stored, which no decoder here reads
        no_picture, // a file of a known format that holds no picture (DICOM without pixel data)
    };
    // Where memory ran out (out_of_memory).
    enum class Stage { reading, decoding, converting };

    Cause cause = Cause::none;
    Stage stage = Stage::reading;
    QString decoder;
    QString detail;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::size_t needed = 0;
    std::size_t available = 0;
    int channels = 0;
    int system_error = 0; // errno

    // Memory ran out, or the picture would not fit in what is left: what a binding
    // raises as its out-of-memory error; every other cause is the file's or the file
    // system's.
    [[nodiscard]] bool memory() const { return cause == Cause::out_of_memory || cause == Cause::too_large_for_memory; }
};

// Why a write failed (imagen_utils.h): the encoder refused the image or the extension
// (`encoder`), or the system's error number (errno) of the step that failed (ENOMEM
// when memory ran out while encoding).
struct WriteFailure {
    WriteFailure() = default;
    WriteFailure(bool by_encoder, int error)
        : encoder(by_encoder)
        , system_error(error)
    {
    }
    bool encoder = false;
    int system_error = 0;
    // A DICOM file asked for a picture that does not come from one (guardado.h).
    bool needs_dicom_source = false;
    // The target exists and is not a regular file (a pipe, a device, a socket): it is
    // never replaced by one.
    bool not_regular = false;
    // The encoder's own reason, in English, when it gave one (DICOM).
    QString detail;
};

// Why the work on one picture (funciones/trabajo.h) was refused or failed, worded
// in English on one line, since the front ends that run it (the command-line tool, the
// Python module) speak English; each maps the kind to its own error: a caller's
// parameters that cannot work (a usage error, a ValueError), or the picture, its file,
// the file system or the memory left.
struct WorkFailure {
    enum class Kind {
        parameters, // restoration parameters whose filter is not finite
        failed, // reading, checking, memory or writing
    };
    Kind kind = Kind::failed;
    QString message;
    // For want of memory rather than for what the input holds (a binding raises its
    // out-of-memory error for these).
    bool out_of_memory = false;
};

// A failure of the image computations that reaches the caller as an exception: what()
// is English; the window words kind() in Spanish.
class ProcessingError : public std::runtime_error {
public:
    enum class Kind {
        transform_unavailable, // FFTW could not plan a transform
        sample_type, // a sample type the restoration does not take
    };
    explicit ProcessingError(Kind kind);
    [[nodiscard]] Kind kind() const { return _kind; }

private:
    Kind _kind;
};

// One line, lower case, without the path (callers add it): in English, e.g. "the file
// is damaged or incomplete (JPEG: Premature end of JPEG file)", and in Spanish, e.g.
// "el archivo está dañado o incompleto (JPEG: Premature end of JPEG file)" (a
// decoder's own message is quoted as it gave it).
[[nodiscard]] QString read_failure_reason(const ReadFailure &failure);
[[nodiscard]] QString read_failure_reason_es(const ReadFailure &failure);

// A short lower-case phrase: in English ("permission denied", "no space left on the
// device", "a part of the path is not a folder", …) and in Spanish ("permiso
// denegado", "el disco está lleno", …).
[[nodiscard]] QString write_failure_reason(const WriteFailure &failure);
[[nodiscard]] QString write_failure_reason_es(const WriteFailure &failure);

// The window's sentence for a ProcessingError.
[[nodiscard]] QString processing_error_reason_es(ProcessingError::Kind kind);

// Whether `error` is memory running out: a std::bad_alloc, or OpenCV's own failed
// allocation (a cv::Exception of code StsNoMem, which OpenCV throws instead of
// std::bad_alloc). The one test every reader, writer and front end asks before it
// words a failure, so that memory running out is said as such in each of their
// languages and never as an exception's own text. False for no exception.
[[nodiscard]] bool is_out_of_memory(const std::exception_ptr &error) noexcept;

} // namespace funciones
