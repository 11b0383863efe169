#include "procedencia.h"

#include "funciones/archivos.h"
#include "funciones/base/flujos_memoria.h"
#include "funciones/base/formatos.h"
#include "funciones/base/octetos.h"

#include <QStringList>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tiffio.h>
#include <zlib.h>

namespace funciones {

QString program_label()
{
    return QStringLiteral("Lumora " LUMORA_VERSION);
}

QString processing_text(const Processing &processing)
{
    QStringList parts;
    if (processing.veil_haze)
        parts << QStringLiteral("veil removed (haze %1)").arg(short_number(*processing.veil_haze));
    if (processing.restored())
        parts << QStringLiteral("restored %1with p %2, q %3, K %4")
                     .arg(processing.field_aware ? QStringLiteral("field-aware ") : QString(),
                         short_number(processing.filter->p), short_number(processing.filter->q),
                         short_number(processing.filter->K));
    else if (!processing.not_restored.isEmpty())
        parts << QStringLiteral("not restored: %1").arg(processing.not_restored);
    if (processing.clahe_clip)
        parts
            << QStringLiteral("contrast enhanced with CLAHE, clip limit %1").arg(short_number(*processing.clahe_clip));
    return parts.isEmpty() ? QStringLiteral("not processed") : parts.join(QStringLiteral("; "));
}

QString provenance_text(const Processing &processing)
{
    return program_label() + QStringLiteral(": ") + processing_text(processing);
}

QString series_description(const Processing &processing)
{
    QString text = QStringLiteral("Lumora");
    if (processing.veil_haze)
        text += QStringLiteral(" veil removed");
    if (processing.restored())
        text += QStringLiteral(" restored p %1 q %2 K %3%4")
                    .arg(short_number(processing.filter->p), short_number(processing.filter->q),
                        short_number(processing.filter->K),
                        processing.field_aware ? QStringLiteral(" field") : QString());
    if (processing.clahe_clip)
        text += QStringLiteral(" CLAHE %1").arg(short_number(*processing.clahe_clip));
    if (!processing.restored() && !processing.clahe_clip && !processing.veil_haze)
        text += QStringLiteral(" copy");
    return text.left(64);
}

namespace {

FormatRecord record_of(const QString &ext)
{
    const ImageFormat *format = format_of_extension(ext);
    return format ? format->record : FormatRecord::none;
}

// Text for formats that keep Latin-1 or plain bytes: anything else becomes '?'.
std::string latin1(const QString &text)
{
    QString clean = text;
    for (QChar &c : clean)
        if (c.unicode() > 0xFF || c.unicode() < 0x20)
            c = QLatin1Char('?');
    return clean.toLatin1().toStdString();
}

void put_be32(std::vector<uchar> &out, std::uint32_t v)
{
    out.push_back(static_cast<uchar>(v >> 24));
    out.push_back(static_cast<uchar>(v >> 16));
    out.push_back(static_cast<uchar>(v >> 8));
    out.push_back(static_cast<uchar>(v));
}

// ---------------------------------------------------------------------------
// PNG: chunks go right after IHDR, before any palette or image data, as the format
// wants an iCCP chunk.

std::vector<uchar> png_chunk(const char type[4], const std::string &data)
{
    std::vector<uchar> chunk;
    put_be32(chunk, static_cast<std::uint32_t>(data.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(type), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    put_be32(chunk, static_cast<std::uint32_t>(crc));
    return chunk;
}

bool embed_png(std::vector<uchar> &png, const Provenance &provenance)
{
    static const uchar signature[8] = { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
    if (png.size() < 33 || std::memcmp(png.data(), signature, 8) != 0 || std::memcmp(png.data() + 12, "IHDR", 4) != 0)
        return false;
    const std::size_t after_ihdr = 8 + 12 + be32(png.data() + 8);
    if (after_ihdr > png.size())
        return false;
    std::vector<uchar> chunks;
    if (!provenance.icc_profile.isEmpty()) {
        uLongf packed_size = compressBound(static_cast<uLong>(provenance.icc_profile.size()));
        std::string packed(packed_size, '\0');
        if (compress2(reinterpret_cast<Bytef *>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef *>(provenance.icc_profile.constData()),
                static_cast<uLong>(provenance.icc_profile.size()), Z_BEST_COMPRESSION)
            != Z_OK)
            return false;
        packed.resize(packed_size);
        // Profile name, its terminating zero, compression method 0 (zlib), the profile.
        const std::vector<uchar> iccp = png_chunk("iCCP", std::string("ICC profile\0\0", 13) + packed);
        chunks.insert(chunks.end(), iccp.begin(), iccp.end());
    }
    if (!provenance.text.isEmpty()) {
        for (const auto &[keyword, value] :
            { std::pair<std::string, std::string> { "Software", latin1(program_label()) },
                std::pair<std::string, std::string> { "Description", latin1(provenance.text) } }) {
            const std::vector<uchar> text = png_chunk("tEXt", keyword + '\0' + value);
            chunks.insert(chunks.end(), text.begin(), text.end());
        }
    }
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(after_ihdr), chunks.begin(), chunks.end());
    return true;
}

// ---------------------------------------------------------------------------
// JPEG: after the start of image and the JFIF or Exif application segments, which
// readers expect first: the ICC profile in APP2 segments of at most 65519 bytes,
// numbered, then a comment segment.

void put_segment(std::vector<uchar> &out, uchar marker, const std::string &payload)
{
    out.push_back(0xFF);
    out.push_back(marker);
    const std::size_t length = payload.size() + 2;
    out.push_back(static_cast<uchar>(length >> 8));
    out.push_back(static_cast<uchar>(length & 0xFF));
    out.insert(out.end(), payload.begin(), payload.end());
}

bool embed_jpeg(std::vector<uchar> &jpeg, const Provenance &provenance)
{
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return false;
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && (jpeg[pos + 1] == 0xE0 || jpeg[pos + 1] == 0xE1))
        pos += 2 + ((std::size_t(jpeg[pos + 2]) << 8) | jpeg[pos + 3]);
    if (pos + 2 > jpeg.size())
        return false;
    std::vector<uchar> segments;
    const QByteArray &icc = provenance.icc_profile;
    constexpr int chunk = 65519;
    const int count = (icc.size() + chunk - 1) / chunk;
    if (count > 255)
        return false;
    for (int i = 0; i < count; ++i) {
        std::string payload("ICC_PROFILE\0", 12);
        payload += static_cast<char>(i + 1);
        payload += static_cast<char>(count);
        payload.append(icc.constData() + i * chunk, static_cast<std::size_t>(std::min(chunk, icc.size() - i * chunk)));
        put_segment(segments, 0xE2, payload);
    }
    if (!provenance.text.isEmpty())
        put_segment(segments, 0xFE, latin1(provenance.text).substr(0, 65000));
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(pos), segments.begin(), segments.end());
    return true;
}

// ---------------------------------------------------------------------------
// TIFF: libtiff opens the encoded bytes for update and writes the directory again
// with the new tags.

// The bytes, and whether libtiff complained about them. libtiff's offsets stay
// within sixteen times its 32-bit range here.
struct TiffMemory {
    memoria_io::TiffBytes bytes;
    bool failed = false;
};

TiffMemory tiff_memory(std::vector<uchar> *bytes, const uchar *data, std::size_t size)
{
    TiffMemory memory;
    memory.bytes.bytes = bytes;
    memory.bytes.data = data;
    memory.bytes.size = size;
    memory.bytes.seek_limit = std::numeric_limits<std::uint32_t>::max() * std::uint64_t(16);
    return memory;
}

int tiff_quiet(TIFF *, void *user, const char *, const char *, va_list)
{
    static_cast<TiffMemory *>(user)->failed = true;
    return 1;
}
int tiff_ignore(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

memoria_io::TiffHandle open_tiff(TiffMemory *memory, const char *mode)
{
    return memoria_io::open_tiff(memory->bytes, mode, tiff_quiet, tiff_ignore, memory);
}

bool embed_tiff(std::vector<uchar> &tiff, const Provenance &provenance)
{
    std::vector<uchar> edited = tiff;
    TiffMemory memory = tiff_memory(&edited, nullptr, 0);
    {
        const auto tif = open_tiff(&memory, "r+");
        if (!tif || memory.failed)
            return false;
        const std::string text = latin1(provenance.text);
        const std::string software = latin1(program_label());
        if (!provenance.text.isEmpty()
            && (TIFFSetField(tif.get(), TIFFTAG_IMAGEDESCRIPTION, text.c_str()) != 1
                || TIFFSetField(tif.get(), TIFFTAG_SOFTWARE, software.c_str()) != 1))
            return false;
        if (!provenance.icc_profile.isEmpty()
            && TIFFSetField(tif.get(), TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(provenance.icc_profile.size()),
                   provenance.icc_profile.constData())
                != 1)
            return false;
        if (TIFFRewriteDirectory(tif.get()) != 1 || memory.failed)
            return false;
    }
    if (memory.failed)
        return false;
    tiff.swap(edited);
    return true;
}

} // namespace

bool format_holds_text(const QString &ext)
{
    return record_of(ext) != FormatRecord::none;
}

bool format_holds_icc(const QString &ext)
{
    return record_of(ext) != FormatRecord::none;
}

bool embed_provenance(std::vector<uchar> &encoded, const QString &ext, const Provenance &provenance)
{
    if (provenance.text.isEmpty() && provenance.icc_profile.isEmpty())
        return true;
    try {
        switch (record_of(ext)) {
        case FormatRecord::png:
            return embed_png(encoded, provenance);
        case FormatRecord::jpeg:
            return embed_jpeg(encoded, provenance);
        case FormatRecord::tiff:
            return embed_tiff(encoded, provenance);
        case FormatRecord::none:
            break;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace funciones
