#include "lectura.h"

#include "memoria.h"

#include <QFile>
#include <QFileInfo>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <png.h>
#include <sstream>
#include <string>
#include <tiffio.h>
#include <turbojpeg.h>
#include <vector>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace funciones {

namespace {

const QString damaged_text = QStringLiteral("the file is damaged or incomplete (%1)");

ImageRead failure(const QString &why)
{
    return { cv::Mat(), why };
}

ImageRead damaged(const QString &decoder, const std::string &detail)
{
    QString text = QString::fromLocal8Bit(detail.c_str()).simplified();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return failure(damaged_text.arg(text.isEmpty() ? decoder : decoder + QStringLiteral(": ") + text));
}

// ---------------------------------------------------------------------------
// Keeping library chatter off the terminal.

// OpenCV 4.6 prints its decoders' failures ("imdecode_(...): can't read data")
// straight to std::cerr and its warnings through its logger, which also ends in
// std::cerr. Both are silenced while a decoder runs by pointing std::cerr at a sink;
// sanitizer reports write to the file descriptor directly and still show.
class QuietDecoding {
public:
    QuietDecoding()
        : _lock(mutex())
    {
        static const bool logger_silenced = [] {
            cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
            return true;
        }();
        (void)logger_silenced;
        std::cerr.flush();
        _saved = std::cerr.rdbuf(&_sink);
    }
    ~QuietDecoding() { std::cerr.rdbuf(_saved); }
    QuietDecoding(const QuietDecoding &) = delete;
    QuietDecoding &operator=(const QuietDecoding &) = delete;

private:
    class NullBuffer : public std::streambuf {
    protected:
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
    };
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> _lock;
    NullBuffer _sink;
    std::streambuf *_saved = nullptr;
};

// ---------------------------------------------------------------------------
// Sizes and memory.

struct Dimensions {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    int channels = 0; // of the decoded image
    int bytes_per_sample = 1; // of the decoded image
};

std::uint64_t decoded_bytes(const Dimensions &d)
{
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 16;
    if (d.width > limit / std::max<std::uint64_t>(d.height, 1))
        return std::numeric_limits<std::uint64_t>::max();
    return d.width * d.height * static_cast<std::uint64_t>(d.channels) * static_cast<std::uint64_t>(d.bytes_per_sample);
}

// Null when a picture of these dimensions may be decoded: non-zero, within OpenCV's
// own limits, and its decoded samples (plus `extra` working bytes of the decoder)
// fit in the memory the process may still use.
QString size_refusal(const Dimensions &d, std::uint64_t extra = 0)
{
    if (d.width == 0 || d.height == 0)
        return QStringLiteral("the header gives the picture no size");
    // OpenCV refuses more than 2^20 pixels a side and 2^30 pixels in all.
    constexpr std::uint64_t side_limit = std::uint64_t(1) << 20;
    constexpr std::uint64_t pixel_limit = std::uint64_t(1) << 30;
    if (d.width > side_limit || d.height > side_limit || d.width * d.height > pixel_limit)
        return QStringLiteral("the picture is %1 x %2 pixels, more than can be decoded").arg(d.width).arg(d.height);
    const std::uint64_t needed = decoded_bytes(d) + extra;
    const std::size_t available = available_memory_bytes();
    if (needed > available)
        return QStringLiteral("the picture is %1 x %2 pixels; decoding it needs %3 of memory, but only %4 is available")
            .arg(d.width)
            .arg(d.height)
            .arg(format_bytes(static_cast<std::size_t>(std::min<std::uint64_t>(needed, SIZE_MAX))),
                format_bytes(available));
    return {};
}

// ---------------------------------------------------------------------------
// JPEG through TurboJPEG: every libjpeg warning ("Premature end of JPEG file",
// "Corrupt JPEG data: ...") stops the decoding, so rows the file does not hold are
// never handed on.

struct TjDeleter {
    void operator()(void *h) const { tjDestroy(static_cast<tjhandle>(h)); }
};

// Progressive (and other multi-scan) JPEGs keep the whole image's coefficients,
// two bytes per sample, while decoding.
bool jpeg_is_progressive(const uchar *data, std::size_t size)
{
    std::size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF)
            return false;
        const uchar marker = data[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        if (marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE)
            return true;
        if ((marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) || marker == 0xDA)
            return false;
        pos += 2 + ((static_cast<std::size_t>(data[pos + 2]) << 8) | data[pos + 3]);
    }
    return false;
}

// OpenCV's CMYK to BGR rule for JPEG (Adobe's inverted CMYK as libjpeg returns it).
cv::Mat cmyk_to_bgr(const cv::Mat &cmyk)
{
    cv::Mat bgr(cmyk.size(), CV_8UC3);
    for (int r = 0; r < cmyk.rows; ++r) {
        const uchar *in = cmyk.ptr<uchar>(r);
        uchar *out = bgr.ptr<uchar>(r);
        for (int x = 0; x < cmyk.cols; ++x, in += 4, out += 3) {
            const int k = in[3];
            out[2] = static_cast<uchar>(k - ((255 - in[0]) * k >> 8));
            out[1] = static_cast<uchar>(k - ((255 - in[1]) * k >> 8));
            out[0] = static_cast<uchar>(k - ((255 - in[2]) * k >> 8));
        }
    }
    return bgr;
}

ImageRead decode_jpeg(const uchar *data, std::size_t size)
{
    std::unique_ptr<void, TjDeleter> handle(tjInitDecompress());
    if (!handle)
        return failure(QStringLiteral("the JPEG decoder could not start"));
    tjhandle tj = handle.get();
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    const auto length = static_cast<unsigned long>(size);
    if (tjDecompressHeader3(tj, data, length, &width, &height, &subsampling, &colourspace) != 0)
        return damaged(QStringLiteral("JPEG"), tjGetErrorStr2(tj));

    const bool grey = colourspace == TJCS_GRAY;
    const bool cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
    Dimensions dims { static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), grey ? 1 : 3, 1 };
    std::uint64_t extra = cmyk ? dims.width * dims.height * 4 : 0;
    if (jpeg_is_progressive(data, size))
        extra += dims.width * dims.height * (grey ? 1 : 3) * 2;
    const QString refused = size_refusal(dims, extra);
    if (!refused.isNull())
        return failure(refused);

    cv::Mat out(height, width, cmyk ? CV_8UC4 : grey ? CV_8UC1 : CV_8UC3);
    const int format = cmyk ? TJPF_CMYK : grey ? TJPF_GRAY : TJPF_BGR;
    if (tjDecompress2(
            tj, data, length, out.data, width, static_cast<int>(out.step), height, format, TJFLAG_STOPONWARNING)
        != 0)
        return damaged(QStringLiteral("JPEG"), tjGetErrorStr2(tj));
    return { cmyk ? cmyk_to_bgr(out) : out, QString() };
}

// ---------------------------------------------------------------------------
// PNG through libpng, with the layout OpenCV gives for IMREAD_UNCHANGED: grey, BGR,
// or BGRA when the file has alpha (grey with alpha becomes four channels; a palette
// or colour image with a transparency chunk too); 8 or 16 bits as stored, lower
// depths widened to 8. Any libpng error (truncated data, bad checksum of a critical
// chunk, bad compressed data) makes the file unreadable; warnings are not printed.

struct PngSource {
    const uchar *data;
    std::size_t size;
    std::size_t pos;
    char message[256];
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t count)
{
    auto *src = static_cast<PngSource *>(png_get_io_ptr(png));
    if (count > src->size - src->pos)
        png_error(png, "unexpected end of file");
    std::memcpy(out, src->data + src->pos, count);
    src->pos += count;
}

void png_on_error(png_structp png, png_const_charp message)
{
    auto *src = static_cast<PngSource *>(png_get_error_ptr(png));
    std::snprintf(src->message, sizeof src->message, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp)
{
}

struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int colour_type = 0;
    int type = 0; // OpenCV type of the result
};

// The two steps that may longjmp hold no C++ objects with destructors.
bool png_read_header(png_structp png, png_infop info, PngHeader *header)
{
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_read_info(png, info);
    int interlace = 0;
    png_get_IHDR(png, info, &header->width, &header->height, &header->bit_depth, &header->colour_type, &interlace,
        nullptr, nullptr);
    int channels = 1;
    switch (header->colour_type) {
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_PALETTE: {
        png_bytep trans = nullptr;
        int num_trans = 0;
        png_color_16p trans_values = nullptr;
        png_get_tRNS(png, info, &trans, &num_trans, &trans_values);
        channels = num_trans > 0 ? 4 : 3;
        break;
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA:
        channels = 4;
        break;
    default:
        channels = 1;
    }
    header->type = CV_MAKETYPE(header->bit_depth == 16 ? CV_16U : CV_8U, channels);
    return true;
}

bool png_read_pixels(png_structp png, png_infop info, const PngHeader *header, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    const int channels = CV_MAT_CN(header->type);
    const bool colour = channels > 1;
    if (header->bit_depth == 16)
        png_set_swap(png);
    if (channels < 4)
        png_set_strip_alpha(png);
    else
        png_set_tRNS_to_alpha(png);
    if (header->colour_type == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if ((header->colour_type & PNG_COLOR_MASK_COLOR) == 0 && header->bit_depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if ((header->colour_type & PNG_COLOR_MASK_COLOR) && colour)
        png_set_bgr(png);
    if (colour && !(header->colour_type & PNG_COLOR_MASK_COLOR))
        png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

ImageRead decode_png(const uchar *data, std::size_t size)
{
    PngSource source { data, size, 0, { 0 } };
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_on_error, png_on_warning);
    if (!png)
        return failure(QStringLiteral("the PNG decoder could not start"));
    png_infop info = png_create_info_struct(png);
    struct Cleanup {
        png_structp *png;
        png_infop *info;
        ~Cleanup() { png_destroy_read_struct(png, info, nullptr); }
    } cleanup { &png, &info };
    if (!info)
        return failure(QStringLiteral("the PNG decoder could not start"));
    png_set_read_fn(png, &source, png_read_from_memory);

    PngHeader header;
    if (!png_read_header(png, info, &header))
        return damaged(QStringLiteral("PNG"), source.message);
    const Dimensions dims { header.width, header.height, CV_MAT_CN(header.type), header.bit_depth == 16 ? 2 : 1 };
    const QString refused = size_refusal(dims);
    if (!refused.isNull())
        return failure(refused);

    cv::Mat out(static_cast<int>(header.height), static_cast<int>(header.width), header.type);
    std::vector<png_bytep> rows(header.height);
    for (png_uint_32 y = 0; y < header.height; ++y)
        rows[y] = out.ptr<png_byte>(static_cast<int>(y));
    if (!png_read_pixels(png, info, &header, rows.data()))
        return damaged(QStringLiteral("PNG"), source.message);
    return { out, QString() };
}

// ---------------------------------------------------------------------------
// TIFF: libtiff reads the header and every strip or tile of the first page (the one
// OpenCV decodes) before OpenCV decodes it. An error, or a warning while the pixel
// data is read, makes the file unreadable.

struct TiffSource {
    const uchar *data;
    std::size_t size;
    std::uint64_t pos;
    bool reading_pixels;
    std::string problem;
};

tmsize_t tiff_read(thandle_t h, void *buf, tmsize_t n)
{
    auto *src = static_cast<TiffSource *>(h);
    if (n <= 0 || src->pos >= src->size)
        return 0;
    const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), src->size - src->pos);
    std::memcpy(buf, src->data + src->pos, count);
    src->pos += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t tiff_write(thandle_t, void *, tmsize_t)
{
    return 0;
}

toff_t tiff_seek(thandle_t h, toff_t off, int whence)
{
    auto *src = static_cast<TiffSource *>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = src->pos;
    else if (whence == SEEK_END)
        base = src->size;
    if (off > std::numeric_limits<std::uint64_t>::max() - base)
        return static_cast<toff_t>(-1);
    src->pos = base + off;
    return src->pos;
}

int tiff_close(thandle_t)
{
    return 0;
}
toff_t tiff_size(thandle_t h)
{
    return static_cast<TiffSource *>(h)->size;
}
int tiff_map(thandle_t, void **, toff_t *)
{
    return 0;
}
void tiff_unmap(thandle_t, void *, toff_t)
{
}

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
    return 1; // handled: the global handler (which prints) is not called
}

int tiff_on_warning(TIFF *, void *user, const char *module, const char *fmt, va_list ap)
{
    auto *src = static_cast<TiffSource *>(user);
    if (src->reading_pixels && src->problem.empty())
        src->problem = format_message(module, fmt, ap);
    return 1;
}

struct TiffCloser {
    void operator()(TIFF *t) const { TIFFClose(t); }
};
struct TiffOptionsDeleter {
    void operator()(TIFFOpenOptions *o) const { TIFFOpenOptionsFree(o); }
};

// Null when the file is sound; otherwise why not.
QString check_tiff(const uchar *data, std::size_t size, Dimensions *dims)
{
    TiffSource source { data, size, 0, false, {} };
    std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options)
        return QStringLiteral("the TIFF decoder could not start");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_on_error, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_on_warning, &source);
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "rm", &source, tiff_read, tiff_write, tiff_seek,
        tiff_close, tiff_size, tiff_map, tiff_unmap, options.get()));
    if (!tif || !source.problem.empty())
        return damaged(QStringLiteral("TIFF"), source.problem).error;

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples = 1;
    std::uint16_t bits = 1;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    *dims = Dimensions { width, height, std::clamp<int>(samples, 1, 4), std::max(1, (bits + 7) / 8) };
    const QString refused = size_refusal(*dims, decoded_bytes(*dims));
    if (!refused.isNull())
        return refused;

    source.reading_pixels = true;
    const bool tiled = TIFFIsTiled(tif.get()) != 0;
    const tmsize_t chunk = tiled ? TIFFTileSize(tif.get()) : TIFFStripSize(tif.get());
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif.get()) : TIFFNumberOfStrips(tif.get());
    if (chunk <= 0 || count == 0)
        return damaged(QStringLiteral("TIFF"), source.problem.empty() ? "no pixel data" : source.problem).error;
    std::vector<uchar> buffer;
    try {
        buffer.resize(static_cast<std::size_t>(chunk));
    } catch (const std::bad_alloc &) {
        return QStringLiteral("not enough memory to read the picture");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tif.get(), i, buffer.data(), chunk)
                                   : TIFFReadEncodedStrip(tif.get(), i, buffer.data(), chunk);
        if (got < 0 || !source.problem.empty())
            return damaged(QStringLiteral("TIFF"), source.problem.empty() ? "unreadable pixel data" : source.problem)
                .error;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Header sizes of the other formats OpenCV decodes. A format not listed here is not
// decoded at all, since a picture whose size is unknown could need any memory.

std::uint32_t le32(const uchar *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint32_t be32(const uchar *p)
{
    return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint16_t le16(const uchar *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint16_t be16(const uchar *p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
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

bool size_other(const uchar *data, std::size_t size, Dimensions *d)
{
    // BMP
    if (starts_with(data, size, "BM", 2) && size >= 26) {
        const std::uint32_t header = le32(data + 14);
        if (header == 12) {
            *d = { le16(data + 18), le16(data + 20), 3, 1 };
        } else {
            const auto w = static_cast<std::int32_t>(le32(data + 18));
            const auto h = static_cast<std::int32_t>(le32(data + 22));
            *d = { static_cast<std::uint64_t>(std::llabs(w)), static_cast<std::uint64_t>(std::llabs(h)), 4, 1 };
        }
        return true;
    }
    // Netpbm P1 … P6, and PFM
    if (size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6') {
        const bool bitmap = data[1] == '1' || data[1] == '4';
        const auto t = netpbm_tokens(data, size, bitmap ? 2 : 3);
        if (t.size() < (bitmap ? 2u : 3u))
            return false;
        const bool colour = data[1] == '3' || data[1] == '6';
        const std::uint64_t maxval = bitmap ? 1 : to_number(t[2]);
        *d = { to_number(t[0]), to_number(t[1]), colour ? 3 : 1, maxval > 255 ? 2 : 1 };
        return true;
    }
    if (size >= 3 && data[0] == 'P' && (data[1] == 'F' || data[1] == 'f')) {
        const auto t = netpbm_tokens(data, size, 2);
        if (t.size() < 2)
            return false;
        *d = { to_number(t[0]), to_number(t[1]), data[1] == 'F' ? 3 : 1, 4 };
        return true;
    }
    // PAM
    if (starts_with(data, size, "P7", 2)) {
        const auto t = netpbm_tokens(data, size, 16);
        Dimensions pam { 0, 0, 1, 1 };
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
        *d = pam;
        return true;
    }
    // Sun raster
    if (size >= 32 && be32(data) == 0x59a66a95u) {
        *d = { be32(data + 4), be32(data + 8), 3, 1 };
        return true;
    }
    // WebP: lossy, lossless and extended layouts
    if (size >= 30 && starts_with(data, size, "RIFF", 4) && std::memcmp(data + 8, "WEBP", 4) == 0) {
        const uchar *chunk = data + 12;
        if (std::memcmp(chunk, "VP8 ", 4) == 0) {
            *d = { static_cast<std::uint64_t>(le16(data + 26) & 0x3fff),
                static_cast<std::uint64_t>(le16(data + 28) & 0x3fff), 4, 1 };
            return true;
        }
        if (std::memcmp(chunk, "VP8L", 4) == 0) {
            const std::uint32_t bits = le32(data + 21);
            *d = { (bits & 0x3fff) + 1u, ((bits >> 14) & 0x3fff) + 1u, 4, 1 };
            return true;
        }
        if (std::memcmp(chunk, "VP8X", 4) == 0) {
            const auto w = 1u + (data[24] | (data[25] << 8) | (std::uint32_t(data[26]) << 16));
            const auto h = 1u + (data[27] | (data[28] << 8) | (std::uint32_t(data[29]) << 16));
            *d = { w, h, 4, 1 };
            return true;
        }
        return false;
    }
    // JPEG 2000: the SIZ segment of the codestream, on its own or inside a JP2 box
    static const uchar j2k_start[] = { 0xFF, 0x4F, 0xFF, 0x51 };
    static const uchar jp2_magic[] = { 0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A };
    const bool j2k = size >= 4 && std::memcmp(data, j2k_start, 4) == 0;
    const bool jp2 = size >= sizeof jp2_magic && std::memcmp(data, jp2_magic, sizeof jp2_magic) == 0;
    if (j2k || jp2) {
        const uchar *end = data + size;
        const uchar *siz = std::search(data, end, j2k_start, j2k_start + 4);
        if (end - siz < 4 + 38)
            return false;
        const uchar *p = siz + 4 + 2; // Lsiz
        const std::uint32_t xsiz = be32(p + 2), ysiz = be32(p + 6), xo = be32(p + 10), yo = be32(p + 14);
        const std::uint16_t components = be16(p + 34);
        if (xo >= xsiz || yo >= ysiz)
            return false;
        int bytes = 1;
        for (std::uint16_t c = 0; c < components && p + 36 + 3 * c < end; ++c)
            bytes = std::max(bytes, ((p[36 + 3 * c] & 0x7f) + 1) > 8 ? 2 : 1);
        *d = { xsiz - xo, ysiz - yo, std::clamp<int>(components, 1, 4), bytes };
        return true;
    }
    // Radiance HDR: the resolution line follows the blank line that ends the header
    if (starts_with(data, size, "#?RGBE", 6) || starts_with(data, size, "#?RADIANCE", 10)) {
        const std::size_t limit = std::min<std::size_t>(size, 8192);
        const std::string text(reinterpret_cast<const char *>(data), limit);
        const std::size_t blank = text.find("\n\n");
        if (blank == std::string::npos)
            return false;
        const std::size_t eol = text.find('\n', blank + 2);
        std::istringstream line(text.substr(blank + 2, eol == std::string::npos ? std::string::npos : eol - blank - 2));
        std::string a, b;
        long long first = 0, second = 0;
        if (!(line >> a >> first >> b >> second) || a.size() != 2 || b.size() != 2 || first <= 0 || second <= 0)
            return false;
        const bool y_first = a[1] == 'Y';
        *d = { static_cast<std::uint64_t>(y_first ? second : first),
            static_cast<std::uint64_t>(y_first ? first : second), 3, 4 };
        return true;
    }
    // OpenEXR: the dataWindow attribute (a box of four 32-bit integers)
    if (size >= 8 && le32(data) == 20000630u) {
        std::size_t pos = 8;
        while (pos < size && data[pos] != 0) {
            const auto *name = reinterpret_cast<const char *>(data + pos);
            const std::size_t name_len = strnlen(name, size - pos);
            const std::size_t type_at = pos + name_len + 1;
            if (type_at >= size)
                return false;
            const std::size_t type_len = strnlen(reinterpret_cast<const char *>(data + type_at), size - type_at);
            const std::size_t size_at = type_at + type_len + 1;
            if (size_at + 4 > size)
                return false;
            const std::uint32_t value_len = le32(data + size_at);
            const std::size_t value_at = size_at + 4;
            if (value_len > size - value_at)
                return false;
            if (std::strcmp(name, "dataWindow") == 0 && value_len == 16) {
                const auto x0 = static_cast<std::int32_t>(le32(data + value_at));
                const auto y0 = static_cast<std::int32_t>(le32(data + value_at + 4));
                const auto x1 = static_cast<std::int32_t>(le32(data + value_at + 8));
                const auto y1 = static_cast<std::int32_t>(le32(data + value_at + 12));
                if (x1 < x0 || y1 < y0)
                    return false;
                *d = { static_cast<std::uint64_t>(std::int64_t(x1) - x0 + 1),
                    static_cast<std::uint64_t>(std::int64_t(y1) - y0 + 1), 4, 4 };
                return true;
            }
            pos = value_at + value_len;
        }
        return false;
    }
    return false;
}

ImageRead decode_with_opencv(const uchar *data, std::size_t size)
{
    const cv::Mat buffer(1, static_cast<int>(size), CV_8U, const_cast<uchar *>(data));
    try {
        QuietDecoding quiet;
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

} // namespace

ImageRead decode_image(const uchar *data, std::size_t size)
{
    if (!data || size == 0)
        return failure(QStringLiteral("the file is empty"));
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return failure(QStringLiteral("the file is too large to decode"));
    try {
        if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
            return decode_jpeg(data, size);
        if (size >= 8 && png_sig_cmp(data, 0, 8) == 0)
            return decode_png(data, size);
        const bool tiff = starts_with(data, size, "II*\0", 4) || starts_with(data, size, "MM\0*", 4)
            || starts_with(data, size, "II+\0", 4) || starts_with(data, size, "MM\0+", 4);
        if (tiff) {
            Dimensions dims;
            QString problem;
            {
                QuietDecoding quiet; // libtiff's global handlers may still be reached
                problem = check_tiff(data, size, &dims);
            }
            if (!problem.isNull())
                return failure(problem);
            return decode_with_opencv(data, size);
        }
        Dimensions dims;
        if (!size_other(data, size, &dims))
            return failure(QStringLiteral("not an image in a format that can be read"));
        const QString refused = size_refusal(dims);
        if (!refused.isNull())
            return failure(refused);
        return decode_with_opencv(data, size);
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
