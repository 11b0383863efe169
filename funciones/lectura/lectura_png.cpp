// PNG through libpng, with the layout OpenCV gives for IMREAD_UNCHANGED: grey, BGR,
// or BGRA when the file has alpha (grey with alpha becomes four channels; a palette
// or colour image with a transparency chunk too); 8 or 16 bits as stored, lower
// depths widened to 8. Any libpng error (truncated data, bad checksum of a critical
// chunk, bad compressed data) makes the file unreadable. Errors and warnings go to
// handlers of each read structure, which print nothing.

#include "funciones/base/flujos_memoria.h"
#include "lectura_formatos.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <vector>

namespace funciones::reader {

namespace {

// The bytes libpng reads, and its complaint when it gives up.
struct PngSource {
    memoria_io::PngBytes bytes;
    char message[256];
};

void png_on_error(png_structp png, png_const_charp message)
{
    auto *src = static_cast<PngSource *>(png_get_error_ptr(png));
    std::snprintf(src->message, sizeof src->message, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp)
{
}

// libpng's read and info structures over bytes in memory, freed on every way out.
class PngReader {
public:
    PngReader(const uchar *data, std::size_t size)
        : source { { data, size, 0 }, { 0 } }
    {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_on_error, png_on_warning);
        if (png)
            info = png_create_info_struct(png);
        if (info)
            png_set_read_fn(png, &source.bytes, memoria_io::png_read_bytes);
    }
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
    PngReader(const PngReader &) = delete;
    PngReader &operator=(const PngReader &) = delete;

    bool started() const { return png && info; }

    PngSource source;
    png_structp png = nullptr;
    png_infop info = nullptr;
};

struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int colour_type = 0;
    int type = 0; // OpenCV type of the result
    PictureSize size() const { return { width, height, CV_MAT_CN(type), bit_depth == 16 ? 2 : 1 }; }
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

} // namespace

bool is_png(const uchar *data, std::size_t size)
{
    return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

std::optional<PictureSize> png_size(const uchar *data, std::size_t size)
{
    PngReader reader(data, size);
    PngHeader header;
    if (!reader.started() || !png_read_header(reader.png, reader.info, &header))
        return std::nullopt;
    return header.size();
}

ImageRead decode_png(const uchar *data, std::size_t size)
{
    PngReader reader(data, size);
    if (!reader.started())
        return failure(decoder_unavailable(QStringLiteral("PNG")));
    PngHeader header;
    if (!png_read_header(reader.png, reader.info, &header))
        return failure(damaged(QStringLiteral("PNG"), reader.source.message));
    if (const std::optional<ReadFailure> refused = size_refusal(header.size()))
        return failure(*refused);

    cv::Mat out(static_cast<int>(header.height), static_cast<int>(header.width), header.type);
    std::vector<png_bytep> rows(header.height);
    for (png_uint_32 y = 0; y < header.height; ++y)
        rows[y] = out.ptr<png_byte>(static_cast<int>(y));
    if (!png_read_pixels(reader.png, reader.info, &header, rows.data()))
        return failure(damaged(QStringLiteral("PNG"), reader.source.message));
    return { out, {} };
}

} // namespace funciones::reader
