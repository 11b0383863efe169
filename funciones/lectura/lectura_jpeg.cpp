// JPEG through TurboJPEG: every libjpeg warning ("Premature end of JPEG file",
// "Corrupt JPEG data: ...") stops the decoding, so rows the file does not hold are
// never handed on. TurboJPEG keeps its messages in its handle and prints nothing.

#include "lectura_formatos.h"

#include <memory>
#include <turbojpeg.h>

namespace funciones::reader {

namespace {

struct TjDeleter {
    void operator()(void *h) const { tjDestroy(static_cast<tjhandle>(h)); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct JpegHeader {
    int width = 0;
    int height = 0;
    int colourspace = 0;
    bool grey() const { return colourspace == TJCS_GRAY; }
    bool cmyk() const { return colourspace == TJCS_CMYK || colourspace == TJCS_YCCK; }
    // The decoded picture: grey or BGR (CMYK is converted), 8 bits.
    PictureSize size() const
    {
        return { static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), grey() ? 1 : 3, 1 };
    }
};

bool read_header(tjhandle tj, const uchar *data, std::size_t size, JpegHeader *header)
{
    int subsampling = 0;
    return tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &header->width, &header->height,
               &subsampling, &header->colourspace)
        == 0;
}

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

} // namespace

bool is_jpeg(const uchar *data, std::size_t size)
{
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

std::optional<PictureSize> jpeg_size(const uchar *data, std::size_t size)
{
    const TjHandle handle(tjInitDecompress());
    JpegHeader header;
    if (!handle || !read_header(handle.get(), data, size, &header))
        return std::nullopt;
    return header.size();
}

ImageRead decode_jpeg(const uchar *data, std::size_t size)
{
    const TjHandle handle(tjInitDecompress());
    if (!handle)
        return failure(decoder_unavailable(QStringLiteral("JPEG")));
    tjhandle tj = handle.get();
    JpegHeader header;
    if (!read_header(tj, data, size, &header))
        return failure(damaged(QStringLiteral("JPEG"), tjGetErrorStr2(tj)));

    const PictureSize dims = header.size();
    std::uint64_t extra = header.cmyk() ? dims.width * dims.height * 4 : 0;
    if (jpeg_is_progressive(data, size))
        extra += dims.width * dims.height * static_cast<std::uint64_t>(dims.channels) * 2;
    if (const std::optional<ReadFailure> refused = size_refusal(dims, extra))
        return failure(*refused);

    cv::Mat out(header.height, header.width, header.cmyk() ? CV_8UC4 : header.grey() ? CV_8UC1 : CV_8UC3);
    const int format = header.cmyk() ? TJPF_CMYK : header.grey() ? TJPF_GRAY : TJPF_BGR;
    if (tjDecompress2(tj, data, static_cast<unsigned long>(size), out.data, header.width, static_cast<int>(out.step),
            header.height, format, TJFLAG_STOPONWARNING)
        != 0)
        return failure(damaged(QStringLiteral("JPEG"), tjGetErrorStr2(tj)));
    return { header.cmyk() ? cmyk_to_bgr(out) : out, {} };
}

} // namespace funciones::reader
