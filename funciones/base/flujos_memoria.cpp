#include "flujos_memoria.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace funciones::memoria_io {

namespace {

std::size_t tiff_bytes_size(const TiffBytes *m)
{
    return m->bytes ? m->bytes->size() : m->size;
}

tmsize_t tiff_read(thandle_t h, void *buf, tmsize_t n)
{
    auto *m = static_cast<TiffBytes *>(h);
    const std::size_t size = tiff_bytes_size(m);
    if (n <= 0 || m->pos >= size)
        return 0;
    const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size - m->pos);
    std::memcpy(buf, (m->bytes ? m->bytes->data() : m->data) + m->pos, count);
    m->pos += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t tiff_write(thandle_t h, void *buf, tmsize_t n)
{
    auto *m = static_cast<TiffBytes *>(h);
    if (!m->bytes || n < 0)
        return 0;
    const std::uint64_t end = m->pos + static_cast<std::uint64_t>(n);
    if (end > m->bytes->size())
        m->bytes->resize(end);
    std::memcpy(m->bytes->data() + m->pos, buf, static_cast<std::size_t>(n));
    m->pos = end;
    return n;
}

toff_t tiff_seek(thandle_t h, toff_t off, int whence)
{
    auto *m = static_cast<TiffBytes *>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = m->pos;
    else if (whence == SEEK_END)
        base = tiff_bytes_size(m);
    if (off > m->seek_limit - base)
        return static_cast<toff_t>(-1);
    m->pos = base + off;
    return m->pos;
}

int tiff_close(thandle_t)
{
    return 0;
}
toff_t tiff_size(thandle_t h)
{
    return tiff_bytes_size(static_cast<TiffBytes *>(h));
}
int tiff_map(thandle_t, void **, toff_t *)
{
    return 0;
}
void tiff_unmap(thandle_t, void *, toff_t)
{
}

struct TiffOptionsDeleter {
    void operator()(TIFFOpenOptions *o) const { TIFFOpenOptionsFree(o); }
};

} // namespace

TiffHandle open_tiff(TiffBytes &bytes, const char *mode, TIFFErrorHandlerExtR on_error, TIFFErrorHandlerExtR on_warning,
    void *user, bool *started)
{
    const std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (started)
        *started = options != nullptr;
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, user);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, user);
    return TiffHandle(TIFFClientOpenExt("memory", mode, &bytes, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
        tiff_map, tiff_unmap, options.get()));
}

void png_read_bytes(png_structp png, png_bytep out, png_size_t count)
{
    auto *m = static_cast<PngBytes *>(png_get_io_ptr(png));
    if (count > m->size - m->pos)
        png_error(png, "unexpected end of file");
    std::memcpy(out, m->data + m->pos, count);
    m->pos += count;
}

} // namespace funciones::memoria_io
