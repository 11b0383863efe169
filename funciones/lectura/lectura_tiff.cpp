// TIFF: libtiff reads the header and every strip or tile of the first page (the one
// OpenCV decodes) before OpenCV decodes it. An error, or a warning while the pixel
// data is read, makes the file unreadable. Every message goes to handlers of the
// handle being read, which print nothing.

#include "funciones/base/flujos_memoria.h"
#include "lectura_formatos.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <tiffio.h>
#include <vector>

namespace funciones::reader {

namespace {

// The bytes, and what the handlers of this handle learnt about them.
struct TiffSource {
    memoria_io::TiffBytes bytes;
    bool reading_pixels;
    std::string problem;
};

std::string format_message(const char *module, const char *fmt, va_list ap)
{
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::string out = module ? std::string(module) + ": " + text : std::string(text);
    return out;
}

int tiff_on_error(TIFF *, void *user, const char *module, const char *fmt, va_list ap)
{
    auto *src = static_cast<TiffSource *>(user);
    if (src->problem.empty())
        src->problem = format_message(module, fmt, ap);
    return 1; // handled: the global handler is not called
}

int tiff_on_warning(TIFF *, void *user, const char *module, const char *fmt, va_list ap)
{
    auto *src = static_cast<TiffSource *>(user);
    if (src->reading_pixels && src->problem.empty())
        src->problem = format_message(module, fmt, ap);
    return 1;
}

using memoria_io::TiffHandle;

// Opens the bytes of `source` with its own message handlers; null when libtiff
// refuses them (the reason, if it gave one, in source.problem) or cannot start
// (`started` false).
TiffHandle open_tiff(TiffSource &source, bool *started = nullptr)
{
    TiffHandle tif = memoria_io::open_tiff(source.bytes, "rm", tiff_on_error, tiff_on_warning, &source, started);
    if (!source.problem.empty())
        tif.reset();
    return tif;
}

// The first page as OpenCV decodes it: up to four channels of whole bytes.
PictureSize page_size(TIFF *tif)
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples = 1;
    std::uint16_t bits = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    return { width, height, std::clamp<int>(samples, 1, 4), std::max(1, (bits + 7) / 8) };
}

// None when the file is sound; otherwise why not.
std::optional<ReadFailure> check_tiff(const uchar *data, std::size_t size)
{
    TiffSource source { { nullptr, data, size }, false, {} };
    bool started = false;
    const TiffHandle tif = open_tiff(source, &started);
    if (!started)
        return decoder_unavailable(QStringLiteral("TIFF"));
    if (!tif)
        return damaged(QStringLiteral("TIFF"), source.problem);

    const PictureSize dims = page_size(tif.get());
    // OpenCV decodes into a buffer of its own and then copies: twice the samples.
    if (std::optional<ReadFailure> refused = size_refusal(dims, decoded_bytes(dims)))
        return refused;

    source.reading_pixels = true;
    const bool tiled = TIFFIsTiled(tif.get()) != 0;
    const tmsize_t chunk = tiled ? TIFFTileSize(tif.get()) : TIFFStripSize(tif.get());
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif.get()) : TIFFNumberOfStrips(tif.get());
    if (chunk <= 0 || count == 0)
        return damaged(QStringLiteral("TIFF"), source.problem.empty() ? "no pixel data" : source.problem);
    std::vector<uchar> buffer;
    try {
        buffer.resize(static_cast<std::size_t>(chunk));
    } catch (const std::bad_alloc &) {
        return out_of_memory(ReadFailure::Stage::decoding);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tif.get(), i, buffer.data(), chunk)
                                   : TIFFReadEncodedStrip(tif.get(), i, buffer.data(), chunk);
        if (got < 0 || !source.problem.empty())
            return damaged(QStringLiteral("TIFF"), source.problem.empty() ? "unreadable pixel data" : source.problem);
    }
    return std::nullopt;
}

bool starts_with(const uchar *data, std::size_t size, const char *magic)
{
    return size >= 4 && std::memcmp(data, magic, 4) == 0;
}

} // namespace

bool is_tiff(const uchar *data, std::size_t size)
{
    // Classic and BigTIFF, either byte order.
    return starts_with(data, size, "II*\0") || starts_with(data, size, "MM\0*") || starts_with(data, size, "II+\0")
        || starts_with(data, size, "MM\0+");
}

std::optional<PictureSize> tiff_size(const uchar *data, std::size_t size)
{
    TiffSource source { { nullptr, data, size }, false, {} };
    const TiffHandle tif = open_tiff(source);
    if (!tif)
        return std::nullopt;
    return page_size(tif.get());
}

ImageRead decode_tiff(const uchar *data, std::size_t size)
{
    if (const std::optional<ReadFailure> problem = check_tiff(data, size))
        return failure(*problem);
    return decode_with_opencv(data, size);
}

QByteArray tiff_icc(const uchar *data, std::size_t size)
{
    TiffSource source { { nullptr, data, size }, false, {} };
    const TiffHandle tif = open_tiff(source);
    if (!tif)
        return {};
    std::uint32_t length = 0;
    void *profile = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &length, &profile) != 1 || !profile)
        return {};
    return QByteArray(static_cast<const char *>(profile), static_cast<int>(length));
}

} // namespace funciones::reader
