// The ICC colour profile an encoded JPEG, PNG or TIFF carries, read from its own
// segments, chunk or tag; a DICOM file's comes with its attributes (lectura_dicom.cpp).

#include "funciones/base/flujos_memoria.h"
#include "lectura.h"
#include "lectura_formatos.h"

#include <csetjmp>
#include <cstring>
#include <limits>
#include <png.h>

namespace funciones {

namespace {

QByteArray jpeg_icc(const uchar *data, std::size_t size)
{
    QByteArray pieces[256];
    int count = 0;
    std::size_t pos = 2;
    while (pos + 4 <= size && data[pos] == 0xFF) {
        const uchar marker = data[pos + 1];
        if (marker == 0xDA || marker == 0xD9)
            break;
        const std::size_t length = (std::size_t(data[pos + 2]) << 8) | data[pos + 3];
        if (length < 2 || pos + 2 + length > size)
            break;
        const uchar *payload = data + pos + 4;
        if (marker == 0xE2 && length >= 16 && std::memcmp(payload, "ICC_PROFILE\0", 12) == 0) {
            const int index = payload[12];
            count = payload[13];
            if (index >= 1 && index <= count)
                pieces[index] = QByteArray(reinterpret_cast<const char *>(payload + 14), static_cast<int>(length - 16));
        }
        pos += 2 + length;
    }
    QByteArray profile;
    for (int i = 1; i <= count; ++i) {
        if (pieces[i].isNull())
            return {};
        profile += pieces[i];
    }
    return profile;
}

// ---------------------------------------------------------------------------
// PNG's iCCP through libpng.

void png_quiet_error(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void png_quiet_warning(png_structp, png_const_charp)
{
}

// Holds no C++ object with a destructor, since libpng may jump out of it.
bool png_profile(png_structp png, png_infop info, png_bytep *profile, png_uint_32 *length)
{
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_read_info(png, info);
    png_charp name = nullptr;
    int method = 0;
    return png_get_iCCP(png, info, &name, &method, profile, length) != 0;
}

QByteArray png_icc(const uchar *data, std::size_t size)
{
    memoria_io::PngBytes memory { data, size, 0 };
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
    if (!png)
        return {};
    png_infop info = png_create_info_struct(png);
    QByteArray out;
    if (info) {
        png_set_read_fn(png, &memory, memoria_io::png_read_bytes);
        png_bytep profile = nullptr;
        png_uint_32 length = 0;
        if (png_profile(png, info, &profile, &length) && profile)
            out = QByteArray(reinterpret_cast<const char *>(profile), static_cast<int>(length));
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

} // namespace

QByteArray read_icc_profile(const uchar *data, std::size_t size)
{
    if (!data || size < 8 || size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    if (data[0] == 0xFF && data[1] == 0xD8)
        return jpeg_icc(data, size);
    if (png_sig_cmp(data, 0, 8) == 0)
        return png_icc(data, size);
    if ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))
        return reader::tiff_icc(data, size);
    return {};
}

} // namespace funciones
