// The formats the reader knows, as a table: how each is recognised, how its header
// gives the picture's size before any pixel is decoded, and which decoder reads it.
// A format not listed here is not decoded at all, since a picture whose size is
// unknown could need any memory. Adding a format is one recogniser, one sizer and a
// row.

#include "funciones/base/octetos.h"
#include "lectura_formatos.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include <webp/decode.h>

namespace funciones::reader {

namespace {

std::uint32_t le32(const uchar *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const uchar *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

bool starts_with(const uchar *data, std::size_t size, const char *magic, std::size_t n)
{
    return size >= n && std::memcmp(data, magic, n) == 0;
}

// The whitespace-separated tokens of a Netpbm header (comments skipped), up to `n`.
std::vector<std::string> netpbm_tokens(const uchar *data, std::size_t size, std::size_t n)
{
    std::vector<std::string> tokens;
    std::size_t pos = 2;
    std::string current;
    while (pos < size && tokens.size() < n && pos < 4096) {
        const char c = static_cast<char>(data[pos]);
        if (c == '#') {
            while (pos < size && data[pos] != '\n' && data[pos] != '\r')
                ++pos;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!current.empty())
                tokens.push_back(current);
            current.clear();
        } else {
            current += c;
        }
        ++pos;
    }
    return tokens;
}

std::uint64_t to_number(const std::string &s)
{
    if (s.empty() || s.size() > 12 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return std::stoull(s);
}

// BMP: the core header (12 bytes) or a later one; a negative height is a top-down
// picture. Up to four channels of 8 bits.
bool is_bmp(const uchar *data, std::size_t size)
{
    return starts_with(data, size, "BM", 2);
}
std::optional<PictureSize> bmp_size(const uchar *data, std::size_t size)
{
    if (size < 26)
        return std::nullopt;
    if (le32(data + 14) == 12)
        return PictureSize { le16(data + 18), le16(data + 20), 3, 1 };
    const auto w = static_cast<std::int32_t>(le32(data + 18));
    const auto h = static_cast<std::int32_t>(le32(data + 22));
    return PictureSize { static_cast<std::uint64_t>(std::llabs(w)), static_cast<std::uint64_t>(std::llabs(h)), 4, 1 };
}

// Netpbm P1 … P6: bitmaps have no maximum value; one above 255 takes two bytes.
bool is_netpbm(const uchar *data, std::size_t size)
{
    return size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6';
}
std::optional<PictureSize> netpbm_size(const uchar *data, std::size_t size)
{
    const bool bitmap = data[1] == '1' || data[1] == '4';
    const auto t = netpbm_tokens(data, size, bitmap ? 2 : 3);
    if (t.size() < (bitmap ? 2u : 3u))
        return std::nullopt;
    const bool colour = data[1] == '3' || data[1] == '6';
    const std::uint64_t maxval = bitmap ? 1 : to_number(t[2]);
    return PictureSize { to_number(t[0]), to_number(t[1]), colour ? 3 : 1, maxval > 255 ? 2 : 1 };
}

// PFM: "PF" colour or "Pf" grey, 32-bit floating samples.
bool is_pfm(const uchar *data, std::size_t size)
{
    return size >= 3 && data[0] == 'P' && (data[1] == 'F' || data[1] == 'f');
}
std::optional<PictureSize> pfm_size(const uchar *data, std::size_t size)
{
    const auto t = netpbm_tokens(data, size, 2);
    if (t.size() < 2)
        return std::nullopt;
    return PictureSize { to_number(t[0]), to_number(t[1]), data[1] == 'F' ? 3 : 1, 4 };
}

// PAM: named fields in any order.
bool is_pam(const uchar *data, std::size_t size)
{
    return starts_with(data, size, "P7", 2);
}
std::optional<PictureSize> pam_size(const uchar *data, std::size_t size)
{
    const auto t = netpbm_tokens(data, size, 16);
    PictureSize pam { 0, 0, 1, 1 };
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i] == "WIDTH")
            pam.width = to_number(t[i + 1]);
        else if (t[i] == "HEIGHT")
            pam.height = to_number(t[i + 1]);
        else if (t[i] == "DEPTH")
            pam.channels = static_cast<int>(std::clamp<std::uint64_t>(to_number(t[i + 1]), 1, 4));
        else if (t[i] == "MAXVAL")
            pam.bytes_per_sample = to_number(t[i + 1]) > 255 ? 2 : 1;
    }
    return pam;
}

// Sun raster: decoded as BGR.
bool is_sun_raster(const uchar *data, std::size_t size)
{
    return size >= 4 && be32(data) == 0x59a66a95u;
}
std::optional<PictureSize> sun_raster_size(const uchar *data, std::size_t size)
{
    if (size < 32)
        return std::nullopt;
    return PictureSize { be32(data + 4), be32(data + 8), 3, 1 };
}

// WebP in any of its layouts (lossy, lossless, extended): libwebp reads the header.
bool is_webp(const uchar *data, std::size_t size)
{
    return size >= 12 && starts_with(data, size, "RIFF", 4) && std::memcmp(data + 8, "WEBP", 4) == 0;
}
std::optional<PictureSize> webp_size(const uchar *data, std::size_t size)
{
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK)
        return std::nullopt;
    return PictureSize { static_cast<std::uint64_t>(std::max(features.width, 0)),
        static_cast<std::uint64_t>(std::max(features.height, 0)), features.has_alpha ? 4 : 3, 1 };
}

// JPEG 2000: the SIZ segment of the codestream, on its own or inside a JP2 box.
const uchar j2k_start[] = { 0xFF, 0x4F, 0xFF, 0x51 };
const uchar jp2_magic[] = { 0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A };
bool is_jpeg2000(const uchar *data, std::size_t size)
{
    return (size >= sizeof j2k_start && std::memcmp(data, j2k_start, sizeof j2k_start) == 0)
        || (size >= sizeof jp2_magic && std::memcmp(data, jp2_magic, sizeof jp2_magic) == 0);
}
std::optional<PictureSize> jpeg2000_size(const uchar *data, std::size_t size)
{
    const uchar *end = data + size;
    const uchar *siz = std::search(data, end, std::begin(j2k_start), std::end(j2k_start));
    if (end - siz < 4 + 38)
        return std::nullopt;
    const uchar *p = siz + 4 + 2; // Lsiz
    const std::uint32_t xsiz = be32(p + 2), ysiz = be32(p + 6), xo = be32(p + 10), yo = be32(p + 14);
    const std::uint16_t components = be16(p + 34);
    if (xo >= xsiz || yo >= ysiz)
        return std::nullopt;
    int bytes = 1;
    for (std::uint16_t c = 0; c < components && p + 36 + 3 * c < end; ++c)
        bytes = std::max(bytes, ((p[36 + 3 * c] & 0x7f) + 1) > 8 ? 2 : 1);
    return PictureSize { xsiz - xo, ysiz - yo, std::clamp<int>(components, 1, 4), bytes };
}

// Radiance HDR: the resolution line follows the blank line that ends the header.
bool is_radiance(const uchar *data, std::size_t size)
{
    return starts_with(data, size, "#?RGBE", 6) || starts_with(data, size, "#?RADIANCE", 10);
}
std::optional<PictureSize> radiance_size(const uchar *data, std::size_t size)
{
    const std::size_t limit = std::min<std::size_t>(size, 8192);
    const std::string text(reinterpret_cast<const char *>(data), limit);
    const std::size_t blank = text.find("\n\n");
    if (blank == std::string::npos)
        return std::nullopt;
    const std::size_t eol = text.find('\n', blank + 2);
    std::istringstream line(text.substr(blank + 2, eol == std::string::npos ? std::string::npos : eol - blank - 2));
    std::string a, b;
    long long first = 0, second = 0;
    if (!(line >> a >> first >> b >> second) || a.size() != 2 || b.size() != 2 || first <= 0 || second <= 0)
        return std::nullopt;
    const bool y_first = a[1] == 'Y';
    return PictureSize { static_cast<std::uint64_t>(y_first ? second : first),
        static_cast<std::uint64_t>(y_first ? first : second), 3, 4 };
}

// OpenEXR: the dataWindow attribute (a box of four 32-bit integers).
bool is_openexr(const uchar *data, std::size_t size)
{
    return size >= 8 && le32(data) == 20000630u;
}
std::optional<PictureSize> openexr_size(const uchar *data, std::size_t size)
{
    std::size_t pos = 8;
    while (pos < size && data[pos] != 0) {
        const auto *name = reinterpret_cast<const char *>(data + pos);
        const std::size_t name_len = strnlen(name, size - pos);
        const std::size_t type_at = pos + name_len + 1;
        if (type_at >= size)
            return std::nullopt;
        const std::size_t type_len = strnlen(reinterpret_cast<const char *>(data + type_at), size - type_at);
        const std::size_t size_at = type_at + type_len + 1;
        if (size_at + 4 > size)
            return std::nullopt;
        const std::uint32_t value_len = le32(data + size_at);
        const std::size_t value_at = size_at + 4;
        if (value_len > size - value_at)
            return std::nullopt;
        if (std::strcmp(name, "dataWindow") == 0 && value_len == 16) {
            const auto x0 = static_cast<std::int32_t>(le32(data + value_at));
            const auto y0 = static_cast<std::int32_t>(le32(data + value_at + 4));
            const auto x1 = static_cast<std::int32_t>(le32(data + value_at + 8));
            const auto y1 = static_cast<std::int32_t>(le32(data + value_at + 12));
            if (x1 < x0 || y1 < y0)
                return std::nullopt;
            return PictureSize { static_cast<std::uint64_t>(std::int64_t(x1) - x0 + 1),
                static_cast<std::uint64_t>(std::int64_t(y1) - y0 + 1), 4, 4 };
        }
        pos = value_at + value_len;
    }
    return std::nullopt;
}

// DICOM comes first: its 128-byte preamble may hold another format's header (a TIFF
// one, for files that are both).
const Format formats[] = {
    { "DICOM", is_dicom, dicom_size, decode_dicom },
    { "JPEG", is_jpeg, jpeg_size, decode_jpeg },
    { "PNG", is_png, png_size, decode_png },
    { "TIFF", is_tiff, tiff_size, decode_tiff },
    { "BMP", is_bmp, bmp_size, nullptr },
    { "Netpbm", is_netpbm, netpbm_size, nullptr },
    { "PFM", is_pfm, pfm_size, nullptr },
    { "PAM", is_pam, pam_size, nullptr },
    { "Sun raster", is_sun_raster, sun_raster_size, nullptr },
    { "WebP", is_webp, webp_size, nullptr },
    { "JPEG 2000", is_jpeg2000, jpeg2000_size, nullptr },
    { "Radiance HDR", is_radiance, radiance_size, nullptr },
    { "OpenEXR", is_openexr, openexr_size, nullptr },
};

} // namespace

const Format *format_of(const uchar *data, std::size_t size)
{
    for (const Format &format : formats)
        if (format.recognises(data, size))
            return &format;
    return nullptr;
}

} // namespace funciones::reader

namespace funciones {

bool is_dicom(const uchar *data, std::size_t size)
{
    return data && size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0;
}

} // namespace funciones
