#pragma once

// libtiff's and libpng's I/O over bytes in memory, for the readers and for the
// writer that puts provenance into encoded pictures. Nothing here prints: the
// message handlers belong to whoever opens the bytes.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <png.h>
#include <tiffio.h>
#include <vector>

namespace funciones::memoria_io {

// The bytes libtiff sees: a growing vector when it may write, read-only bytes
// otherwise (when `bytes` is null). A seek past `seek_limit` fails.
struct TiffBytes {
    std::vector<uchar> *bytes = nullptr;
    const uchar *data = nullptr;
    std::size_t size = 0;
    std::uint64_t pos = 0;
    std::uint64_t seek_limit = std::numeric_limits<std::uint64_t>::max();
};

struct TiffCloser {
    void operator()(TIFF *t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opens `bytes` in `mode` with the given error and warning handlers (both called
// with `user`); null when libtiff refuses the bytes or its options cannot be made
// (then `started`, if given, is false).
TiffHandle open_tiff(TiffBytes &bytes, const char *mode, TIFFErrorHandlerExtR on_error, TIFFErrorHandlerExtR on_warning,
    void *user, bool *started = nullptr);

// What libpng reads from, through png_read_bytes as its read function.
struct PngBytes {
    const uchar *data;
    std::size_t size;
    std::size_t pos;
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t count);

} // namespace funciones::memoria_io
