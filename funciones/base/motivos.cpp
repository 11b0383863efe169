#include "motivos.h"

#include "memoria.h"

#include <opencv2/core.hpp>

#include <cerrno>
#include <cstring>
#include <new>

namespace funciones {

namespace {

// The system's words for an error number, as the write reasons give them.
QString system_error_es(int error)
{
    return QStringLiteral("error del sistema %1 (%2)").arg(error).arg(QString::fromLocal8Bit(std::strerror(error)));
}

QString decoder_and_detail(const ReadFailure &f)
{
    QString text = f.detail.simplified();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text.isEmpty() ? f.decoder : f.decoder + QStringLiteral(": ") + text;
}

struct Reason {
    int error;
    const char *english;
    const char *spanish;
};

// Causes a user can act on get a phrase of ours; the rest the system's own text.
const Reason reasons[] = {
    { EACCES, "permission denied", "permiso denegado" },
    { EPERM, "permission denied", "permiso denegado" },
    { ENOSPC, "no space left on the device", "el disco está lleno" },
    { EDQUOT, "disk quota exceeded", "se superó la cuota de disco" },
    { EROFS, "read-only file system", "el sistema de archivos es de solo lectura" },
    { ENOTDIR, "a part of the path is not a folder", "una parte de la ruta no es una carpeta" },
    { EISDIR, "the target is a folder", "el destino es una carpeta" },
    { ENOENT, "the folder does not exist", "la carpeta no existe" },
    { ENAMETOOLONG, "the name is too long", "el nombre es demasiado largo" },
    { ENOMEM, "not enough memory", "memoria insuficiente" },
    { EFBIG, "the file is larger than the system allows", "el archivo supera el tamaño que permite el sistema" },
    { EIO, "input/output error", "error de entrada/salida del disco" },
    { EMLINK, "too many links", "demasiados enlaces" },
    { ELOOP, "too many levels of symbolic links", "demasiados niveles de enlaces simbólicos" },
};

} // namespace

QString write_failure_reason(const WriteFailure &failure)
{
    if (failure.needs_dicom_source)
        return QStringLiteral("a DICOM file is written only from a DICOM source, whose patient and study it keeps");
    if (failure.not_regular)
        return QStringLiteral("the target is not a regular file (a device, a pipe or a socket)");
    if (!failure.detail.isEmpty())
        return failure.detail;
    if (failure.encoder)
        return QStringLiteral("the image format cannot hold this picture");
    for (const Reason &r : reasons)
        if (r.error == failure.system_error)
            return QString::fromUtf8(r.english);
    return QString::fromLocal8Bit(std::strerror(failure.system_error)).toLower();
}

QString write_failure_reason_es(const WriteFailure &failure)
{
    if (failure.needs_dicom_source)
        return QStringLiteral(
            "solo se guarda como DICOM una imagen abierta de un archivo DICOM: en otra no hay paciente "
            "ni estudio que conservar");
    if (failure.not_regular)
        return QStringLiteral("el destino no es un archivo normal (un dispositivo, una tubería o un socket)");
    if (failure.encoder || !failure.detail.isEmpty())
        return QStringLiteral("el formato no admite esta imagen");
    for (const Reason &r : reasons)
        if (r.error == failure.system_error)
            return QString::fromUtf8(r.spanish);
    return system_error_es(failure.system_error);
}

namespace {

struct Words {
    QString english;
    QString spanish;
};

// The file itself could not be had: missing, not a file, unreadable, empty or too big.
Words file_words(const ReadFailure &f)
{
    using Cause = ReadFailure::Cause;
    switch (f.cause) {
    case Cause::no_path:
        return { QStringLiteral("no file named"), QStringLiteral("no se indicó ningún archivo") };
    case Cause::no_such_file:
        return { QStringLiteral("no such file"), QStringLiteral("el archivo no existe") };
    case Cause::folder:
        return { QStringLiteral("it is a folder"), QStringLiteral("es una carpeta") };
    case Cause::not_regular_file:
        return { QStringLiteral("not a regular file"), QStringLiteral("no es un archivo normal") };
    case Cause::cannot_open:
    case Cause::cannot_read: {
        // English quotes the system's own words; Spanish names what a user can act on.
        const QString system_es = f.system_error == EACCES || f.system_error == EPERM
            ? QStringLiteral("permiso denegado")
            : f.system_error != 0 ? system_error_es(f.system_error)
                                  : f.detail;
        if (f.cause == Cause::cannot_open)
            return { QStringLiteral("cannot open it (%1)").arg(f.detail),
                QStringLiteral("no se puede abrir (%1)").arg(system_es) };
        return { QStringLiteral("cannot read it (%1)").arg(f.detail),
            QStringLiteral("no se puede leer (%1)").arg(system_es) };
    }
    case Cause::empty_file:
        return { QStringLiteral("the file is empty"), QStringLiteral("el archivo está vacío") };
    case Cause::file_too_large:
        return { QStringLiteral("the file is too large to decode"),
            QStringLiteral("el archivo es demasiado grande para decodificarlo") };
    default:
        break;
    }
    return {};
}

// No decoder here reads the picture, or the one that does found it damaged.
Words decoding_words(const ReadFailure &f)
{
    using Cause = ReadFailure::Cause;
    switch (f.cause) {
    case Cause::unknown_format:
        return { QStringLiteral("not an image in a format that can be read"),
            QStringLiteral("no es una imagen en un formato que se pueda leer") };
    case Cause::decoder_unavailable:
        return { QStringLiteral("the %1 decoder could not start").arg(f.decoder),
            QStringLiteral("no se pudo iniciar el decodificador de %1").arg(f.decoder) };
    case Cause::damaged:
        return { QStringLiteral("the file is damaged or incomplete (%1)").arg(decoder_and_detail(f)),
            QStringLiteral("el archivo está dañado o incompleto (%1)").arg(decoder_and_detail(f)) };
    case Cause::undecodable:
        return { QStringLiteral("the file is damaged, incomplete or of an unsupported kind"),
            QStringLiteral("el archivo está dañado, incompleto o es de un tipo no admitido") };
    case Cause::decoder_error:
        return { QStringLiteral("the picture could not be decoded (%1)").arg(f.detail.simplified()),
            QStringLiteral("no se pudo decodificar la imagen (%1)").arg(f.detail.simplified()) };
    case Cause::unsupported:
        return {
            QStringLiteral("the picture is stored in a way this program does not read (%1)").arg(decoder_and_detail(f)),
            QStringLiteral("la imagen está guardada de una forma que este programa no lee (%1)")
                .arg(decoder_and_detail(f))
        };
    case Cause::no_picture:
        return { QStringLiteral("it holds no picture (a file without pixel data)"),
            QStringLiteral("no contiene ninguna imagen (un archivo sin datos de píxeles)") };
    default:
        break;
    }
    return {};
}

// The picture's size, and the memory it needs or that ran out.
Words size_and_memory_words(const ReadFailure &f)
{
    using Cause = ReadFailure::Cause;
    switch (f.cause) {
    case Cause::no_size:
        return { QStringLiteral("the header gives the picture no size"),
            QStringLiteral("la cabecera no da tamaño a la imagen") };
    case Cause::too_many_pixels:
        return { QStringLiteral("the picture is %1 x %2 pixels, more than can be decoded").arg(f.width).arg(f.height),
            QStringLiteral("la imagen tiene %1 × %2 píxeles, más de los que se pueden decodificar")
                .arg(f.width)
                .arg(f.height) };
    case Cause::too_large_for_memory:
        return { QStringLiteral("the picture is %1 x %2 pixels; decoding it needs %3 of memory, but only %4 is "
                                "available")
                     .arg(f.width)
                     .arg(f.height)
                     .arg(format_bytes(f.needed), format_bytes(f.available)),
            QStringLiteral("la imagen tiene %1 × %2 píxeles; decodificarla necesita %3 de memoria y solo hay %4 "
                           "disponibles")
                .arg(f.width)
                .arg(f.height)
                .arg(format_bytes(f.needed), format_bytes(f.available)) };
    case Cause::out_of_memory:
        switch (f.stage) {
        case ReadFailure::Stage::reading:
            return { QStringLiteral("not enough memory to read the file"),
                QStringLiteral("no hay memoria suficiente para leer el archivo") };
        case ReadFailure::Stage::decoding:
            return { QStringLiteral("not enough memory to decode the picture"),
                QStringLiteral("no hay memoria suficiente para decodificar la imagen") };
        case ReadFailure::Stage::converting:
            break;
        }
        return { QStringLiteral("not enough memory to convert the picture"),
            QStringLiteral("no hay memoria suficiente para convertir la imagen") };
    default:
        break;
    }
    return {};
}

// The decoded samples are none, or of a type, value or number of channels not taken.
Words sample_words(const ReadFailure &f)
{
    using Cause = ReadFailure::Cause;
    switch (f.cause) {
    case Cause::empty_picture:
        return { QStringLiteral("the picture is empty"), QStringLiteral("la imagen está vacía") };
    case Cause::sample_type:
        return { QStringLiteral("its sample type cannot be read"),
            QStringLiteral("su tipo de muestra no se puede leer") };
    case Cause::not_finite:
        return { QStringLiteral("it holds samples that are not finite numbers (NaN or infinity)"),
            QStringLiteral("contiene muestras que no son números finitos (NaN o infinito)") };
    case Cause::beyond_float:
        return { QStringLiteral("it holds samples that are not finite numbers (NaN or infinity) or do not fit in "
                                "32-bit floating point"),
            QStringLiteral("contiene muestras que no son números finitos (NaN o infinito) o que no caben en coma "
                           "flotante de 32 bits") };
    case Cause::channels:
        return { QStringLiteral("it has %1 channels; grey, colour or colour with alpha can be read").arg(f.channels),
            QStringLiteral("tiene %1 canales; se pueden leer imágenes en gris, en color o en color con transparencia")
                .arg(f.channels) };
    default:
        break;
    }
    return {};
}

// Both languages of each cause, side by side.
Words read_words(const ReadFailure &f)
{
    using Cause = ReadFailure::Cause;
    switch (f.cause) {
    case Cause::none:
        break;
    case Cause::no_path:
    case Cause::no_such_file:
    case Cause::folder:
    case Cause::not_regular_file:
    case Cause::cannot_open:
    case Cause::cannot_read:
    case Cause::empty_file:
    case Cause::file_too_large:
        return file_words(f);
    case Cause::unknown_format:
    case Cause::decoder_unavailable:
    case Cause::damaged:
    case Cause::undecodable:
    case Cause::decoder_error:
    case Cause::unsupported:
    case Cause::no_picture:
        return decoding_words(f);
    case Cause::no_size:
    case Cause::too_many_pixels:
    case Cause::too_large_for_memory:
    case Cause::out_of_memory:
        return size_and_memory_words(f);
    case Cause::empty_picture:
    case Cause::sample_type:
    case Cause::not_finite:
    case Cause::beyond_float:
    case Cause::channels:
        return sample_words(f);
    }
    return {};
}

} // namespace

QString read_failure_reason(const ReadFailure &failure)
{
    return read_words(failure).english;
}

QString read_failure_reason_es(const ReadFailure &failure)
{
    return read_words(failure).spanish;
}

ProcessingError::ProcessingError(Kind kind)
    : std::runtime_error(kind == Kind::transform_unavailable ? "the Fourier transform could not be prepared"
                                                             : "the sample type is not supported")
    , _kind(kind)
{
}

bool is_out_of_memory(const std::exception_ptr &error) noexcept
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::bad_alloc &) {
        return true;
    } catch (const cv::Exception &e) {
        return e.code == cv::Error::StsNoMem;
    } catch (...) {
    }
    return false;
}

QString processing_error_reason_es(ProcessingError::Kind kind)
{
    switch (kind) {
    case ProcessingError::Kind::transform_unavailable:
        return QStringLiteral("No se pudo preparar la transformada de Fourier");
    case ProcessingError::Kind::sample_type:
        break;
    }
    return QStringLiteral("Tipo de muestra no admitido");
}

} // namespace funciones
