// DICOM photographs through GDCM: the first frame of every transfer syntax a fundus
// camera or an archive uses, with what the file says about patient, study, series and
// instance kept aside for the instances derived from it (never shown, printed nor
// logged). The structure is walked first (dicom_estructura.cpp) and the compressed
// stream's header checked against the DICOM header, since GDCM trusts the lengths it
// reads and, as Debian builds it, stops the process on an assertion where they lie.

#include "dicom_estructura.h"
#include "dicom_fuente.h"
#include "funciones/base/motivos.h"
#include "funciones/base/octetos.h"
#include "funciones/base/salida_errores.h"
#include "lectura_formatos.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gdcmFile.h>
#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmImageChangePhotometricInterpretation.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmPixelFormat.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace funciones::reader {

namespace {

using dicom::bytes_of;
using dicom::integer_of;
using dicom::text_of;

const gdcm::Tag pixel_data_tag(0x7fe0, 0x0010);

// The defined terms of Photometric Interpretation, matched whole (GDCM's own lookup
// takes any prefix of one for it: "M" for MONOCHROME1, "YBR" for YBR_FULL).
gdcm::PhotometricInterpretation::PIType photometric_of(const std::string &text)
{
    using PI = gdcm::PhotometricInterpretation;
    static const struct {
        const char *term;
        PI::PIType type;
    } terms[] = { { "MONOCHROME1", PI::MONOCHROME1 }, { "MONOCHROME2", PI::MONOCHROME2 }, { "RGB", PI::RGB },
        { "YBR_FULL", PI::YBR_FULL }, { "YBR_FULL_422", PI::YBR_FULL_422 }, { "YBR_RCT", PI::YBR_RCT },
        { "YBR_ICT", PI::YBR_ICT } };
    for (const auto &t : terms)
        if (text == t.term)
            return t.type;
    return PI::UNKNOWN;
}

// Text taken from a file, fit to print: control and non-ASCII bytes (an escape
// sequence would reach the terminal and the manifest) become '?', and it is kept short.
QString printable(const std::string &text)
{
    QString out;
    for (const char c : text.substr(0, 16))
        out += (c >= 0x20 && c < 0x7F) ? QLatin1Char(c) : QLatin1Char('?');
    return out;
}

// Damaged or missing data, in the terms of the file.
ImageRead broken(const char *what)
{
    return failure(damaged(QStringLiteral("DICOM"), what));
}

// A way of storing the picture this program does not decode.
ImageRead not_read(const QString &what)
{
    return failure(unsupported(QStringLiteral("DICOM"), what));
}

class MemoryBuffer : public std::streambuf {
public:
    MemoryBuffer(const uchar *data, std::size_t size)
    {
        char *begin = reinterpret_cast<char *>(const_cast<uchar *>(data));
        setg(begin, begin, begin + size);
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        off_type base = 0;
        if (dir == std::ios_base::cur)
            base = gptr() - eback();
        else if (dir == std::ios_base::end)
            base = egptr() - eback();
        return seekpos(pos_type(base + off), std::ios_base::in);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override
    {
        const off_type p = pos;
        if (p < 0 || p > egptr() - eback())
            return pos_type(off_type(-1));
        setg(eback(), eback() + p, egptr());
        return pos;
    }
};

// An unsigned short (little-endian, as every transfer syntax read here stores it).
bool us_of(const gdcm::DataSet &ds, const gdcm::Tag &tag, unsigned *out)
{
    const gdcm::ByteValue *bv = bytes_of(ds, tag);
    if (!bv || bv->GetLength() < 2 || !bv->GetPointer())
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(bv->GetPointer());
    *out = p[0] | (unsigned(p[1]) << 8);
    return true;
}

// The bytes of a compressed stream without the zero bytes that pad a fragment to an
// even length.
std::size_t unpadded_size(const std::string &stream)
{
    std::size_t n = stream.size();
    while (n > 0 && stream[n - 1] == '\0')
        --n;
    return n;
}

struct Layout {
    unsigned rows = 0;
    unsigned cols = 0;
    unsigned samples = 1;
    unsigned bits_allocated = 8;
    unsigned bits_stored = 8;
    unsigned high_bit = 7;
    unsigned pixel_representation = 0;
    unsigned planar = 0;
    gdcm::PhotometricInterpretation::PIType pi = gdcm::PhotometricInterpretation::UNKNOWN;
};

// Where the stream's end-of-image marker ends, or 0 when the stream has none after its
// first scan header. Entropy-coded data never holds the marker (JPEG stuffs a zero
// after every 0xFF, JPEG-LS a clear top bit), and a fragment may carry padding after
// it, so the first one found is the end.
std::size_t end_marker_end(const std::string &stream)
{
    const std::size_t scan = stream.find("\xFF\xDA", 2, 2);
    if (scan == std::string::npos)
        return 0;
    const std::size_t eoi = stream.find("\xFF\xD9", scan + 2, 2);
    return eoi == std::string::npos ? 0 : eoi + 2;
}

// The frame header of a JPEG stream (lossless, extended or JPEG-LS) describes the
// picture the DICOM header gives: same size, same number of components, no more bits
// than allocated. GDCM would write a larger picture past the end of its buffer.
bool jpeg_frame_matches(const std::string &s, const Layout &l)
{
    // GDCM's JPEG decoders stop the process on an assertion at the first warning the
    // header gives, so the whole header, up to the start of the scan, is checked
    // first: only known segments, each whole, one frame header that describes the
    // DICOM picture, and a scan header that belongs to it.
    const std::size_t end = unpadded_size(s);
    if (end < 4 || be16(s, 0) != 0xFFD8)
        return false;
    std::size_t pos = 2;
    bool frame_seen = false;
    bool lossless = false;
    bool jpeg_ls = false;
    while (pos + 4 <= end) {
        if (static_cast<unsigned char>(s[pos]) != 0xFF)
            return false;
        const unsigned marker = be16(s, pos);
        const unsigned length = be16(s, pos + 2);
        if (length < 2 || pos + 2 + length > end)
            return false;
        const std::size_t body = pos + 4;
        const bool frame
            = (marker >= 0xFFC0 && marker <= 0xFFCF && marker != 0xFFC4 && marker != 0xFFC8 && marker != 0xFFCC)
            || marker == 0xFFF7;
        if (frame) {
            if (frame_seen || length < 8)
                return false;
            const unsigned precision = static_cast<unsigned char>(s[body]);
            const unsigned height = be16(s, body + 1);
            const unsigned width = be16(s, body + 3);
            const unsigned components = static_cast<unsigned char>(s[body + 5]);
            if (precision < 2 || precision > l.bits_allocated || height != l.rows || width != l.cols
                || components != l.samples || length != 8 + 3 * components)
                return false;
            // GDCM picks its decoder by the stream's precision and asserts that an 8-bit
            // one fills 8-bit samples exactly: all 8 bits stored, and none of 16 bits
            // allocated (its output would not fill the buffer it was given).
            if ((precision <= 8) != (l.bits_allocated == 8) || (l.bits_allocated == 8 && l.bits_stored != 8))
                return false;
            for (unsigned c = 0; c < components; ++c) {
                const auto sampling = static_cast<unsigned char>(s[body + 7 + 3 * c]);
                if ((sampling >> 4) < 1 || (sampling >> 4) > 4 || (sampling & 15) < 1 || (sampling & 15) > 4)
                    return false;
            }
            frame_seen = true;
            lossless = marker == 0xFFC3 || marker == 0xFFC7 || marker == 0xFFCB || marker == 0xFFCF;
            jpeg_ls = marker == 0xFFF7; // decoded by CharLS, whose scan header differs
        } else if (marker == 0xFFDA) {
            // Start of scan: components listed once each, and spectral parameters the
            // frame's process allows (a lossless predictor 1 … 7).
            if (!frame_seen || length < 6)
                return false;
            const unsigned count = static_cast<unsigned char>(s[body]);
            if (count < 1 || count > 4 || length != 6 + 2 * count)
                return false;
            if (jpeg_ls)
                return true;
            const auto ss = static_cast<unsigned char>(s[body + 1 + 2 * count]);
            const auto se = static_cast<unsigned char>(s[body + 2 + 2 * count]);
            const auto approximation = static_cast<unsigned char>(s[body + 3 + 2 * count]);
            if (lossless)
                return ss >= 1 && ss <= 7 && se == 0 && (approximation >> 4) == 0;
            return ss == 0 && se == 63 && approximation == 0;
        } else if (marker == 0xFFE0 && length >= 7 && s.compare(body, 5, std::string("JFIF\0", 5)) == 0) {
            if (length < 16 || static_cast<unsigned char>(s[body + 5]) != 1)
                return false;
        } else if (!((marker >= 0xFFE0 && marker <= 0xFFEF) || marker == 0xFFFE || marker == 0xFFDB || marker == 0xFFC4
                       || marker == 0xFFDD || marker == 0xFFF8)) {
            return false; // APPn, COM, DQT, DHT, DRI and JPEG-LS parameters only
        }
        pos += 2 + length;
    }
    return false;
}

// Walks a JPEG 2000 codestream from its start to its end marker: the main header's
// segments, then every tile-part by its declared length, so that a stream cut short
// or with a tile-part longer than what is there is refused before the decoder (which
// would print its complaint) sees it. Sets `reversible` from the coding style: the
// 5-3 wavelet is lossless, the 9-7 one lossy.
bool j2k_stream_whole(const std::string &s, const Layout &l, bool *reversible)
{
    const std::size_t end = unpadded_size(s);
    if (end < 4 || be16(s, 0) != 0xFF4F)
        return false;
    std::size_t pos = 2;
    bool size_seen = false;
    // Main header: marker segments up to the first tile-part.
    while (true) {
        if (pos + 4 > end)
            return false;
        const unsigned marker = be16(s, pos);
        if (marker == 0xFF90) {
            if (!size_seen)
                return false;
            break;
        }
        if ((marker & 0xFF00) != 0xFF00)
            return false;
        const unsigned length = be16(s, pos + 2);
        if (length < 2 || pos + 2 + length > end)
            return false;
        if (marker == 0xFF52 && length >= 12)
            *reversible = static_cast<unsigned char>(s[pos + 2 + 11]) == 1;
        if (marker == 0xFF51) {
            // SIZ: GDCM writes the decoded picture into a buffer sized from the DICOM
            // header, so the codestream must describe exactly that picture.
            if (length < 41)
                return false;
            const std::size_t p = pos + 4;
            const std::uint32_t width = be32(s, p + 2) - be32(s, p + 10);
            const std::uint32_t height = be32(s, p + 6) - be32(s, p + 14);
            const unsigned components = be16(s, p + 34);
            if (be32(s, p + 10) > be32(s, p + 2) || be32(s, p + 14) > be32(s, p + 6) || width != l.cols
                || height != l.rows || components != l.samples || length != 38 + 3 * components)
                return false;
            for (unsigned c = 0; c < components; ++c) {
                const std::size_t at = p + 36 + 3 * c;
                const unsigned precision = (static_cast<unsigned char>(s[at]) & 0x7F) + 1u;
                if (precision > l.bits_allocated || s[at + 1] != 1 || s[at + 2] != 1)
                    return false;
            }
            size_seen = true;
        }
        pos += 2 + length;
    }
    // Tile-parts: SOT, length of the whole tile-part (0: up to the end marker).
    while (pos + 2 <= end && be16(s, pos) == 0xFF90) {
        if (pos + 12 > end)
            return false;
        const std::uint32_t psot = be32(s, pos + 6);
        if (psot == 0)
            return true; // the last tile-part runs to the end marker, which is there
        if (psot < 14 || psot > end - pos)
            return false;
        pos += psot;
    }
    // Padding may follow the end marker in the fragment.
    return pos + 2 <= end && be16(s, pos) == 0xFFD9;
}

// An RLE frame: a 64-byte header with 1 … 15 segment offsets, the first at 64, each
// after the one before and inside the fragment; one segment per sample byte, long
// enough to hold `pixels` bytes (two coded bytes give at most 128).
bool rle_stream_whole(const std::string &s, unsigned segments_expected, std::uint64_t pixels)
{
    if (s.size() < 64)
        return false;
    const auto le32 = [&s](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(s[at + std::size_t(i)]);
        return v;
    };
    const std::uint32_t count = le32(0);
    if (count != segments_expected || count < 1 || count > 15 || le32(4) != 64)
        return false;
    std::uint32_t previous = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t offset = le32(4 + 4 * i);
        if (offset < 64 || offset <= previous || offset >= s.size())
            return false;
        const std::uint64_t next = i + 1 < count ? le32(4 + 4 * (i + 1)) : s.size();
        if (next > offset && pixels > 64 * (next - offset))
            return false;
        previous = offset;
    }
    return true;
}

// Decodes an RLE frame (already checked by rle_stream_whole) into interleaved
// samples: segment k holds byte k % bytes (most significant first) of sample k / bytes
// of every pixel, PackBits-coded. GDCM's own RLE decoder mixes the bytes of 16-bit
// colour samples up, so this small one is used for every RLE frame. False when a
// segment holds fewer or more bytes than the frame needs.
bool decode_rle(const std::string &s, std::size_t pixels, unsigned samples, unsigned bytes, std::vector<char> *out)
{
    const auto le32 = [&s](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(s[at + std::size_t(i)]);
        return v;
    };
    const unsigned segments = samples * bytes;
    out->assign(pixels * segments, 0);
    for (unsigned k = 0; k < segments; ++k) {
        std::size_t pos = le32(4 + 4 * k);
        const std::size_t end = k + 1 < segments ? le32(4 + 4 * (k + 1)) : s.size();
        const unsigned sample = k / bytes;
        const unsigned byte = bytes - 1 - k % bytes; // little-endian place of this byte
        std::size_t written = 0;
        const auto put = [&](char value) {
            if (written < pixels)
                (*out)[(written * samples + sample) * bytes + byte] = value;
            ++written;
        };
        while (pos < end && written < pixels) {
            const auto n = static_cast<signed char>(s[pos++]);
            if (n >= 0) {
                const std::size_t count = std::size_t(n) + 1;
                if (count > end - pos)
                    return false;
                for (std::size_t i = 0; i < count; ++i)
                    put(s[pos + i]);
                pos += count;
            } else if (n != -128) {
                if (pos >= end)
                    return false;
                const std::size_t count = std::size_t(1 - n);
                for (std::size_t i = 0; i < count; ++i)
                    put(s[pos]);
                ++pos;
            }
        }
        if (written < pixels || written > pixels + 1)
            return false;
    }
    return true;
}

bool is_jpeg2000(const gdcm::TransferSyntax &ts)
{
    return ts == gdcm::TransferSyntax::JPEG2000Lossless || ts == gdcm::TransferSyntax::JPEG2000
        || ts == gdcm::TransferSyntax::JPEG2000Part2Lossless || ts == gdcm::TransferSyntax::JPEG2000Part2;
}

bool is_jpeg_ls(const gdcm::TransferSyntax &ts)
{
    return ts == gdcm::TransferSyntax::JPEGLSLossless || ts == gdcm::TransferSyntax::JPEGLSNearLossless;
}

bool is_ybr_full(gdcm::PhotometricInterpretation::PIType pi)
{
    return pi == gdcm::PhotometricInterpretation::YBR_FULL || pi == gdcm::PhotometricInterpretation::YBR_FULL_422;
}

// YBR_FULL samples (Y, Cb, Cr, interleaved) to RGB, with GDCM's own equations.
template <typename T> void ybr_to_rgb(cv::Mat &pixels, unsigned bits_stored)
{
    for (int r = 0; r < pixels.rows; ++r) {
        T *p = pixels.ptr<T>(r);
        for (int c = 0; c < pixels.cols; ++c, p += 3) {
            const T ybr[3] = { p[0], p[1], p[2] };
            gdcm::ImageChangePhotometricInterpretation::YBR2RGB<T>(p, ybr, static_cast<unsigned short>(bits_stored));
        }
    }
}

// Decoded samples (interleaved or planar, as `planar` says) to the OpenCV layout: grey,
// or BGR from RGB or YBR_FULL; monochrome 1 inverted; stored bits widened to the full
// sample range.
ImageRead to_picture(const char *buffer, std::size_t length, const Layout &l, bool ybr)
{
    const int depth
        = l.bits_allocated == 8 ? (l.pixel_representation ? CV_8S : CV_8U) : (l.pixel_representation ? CV_16S : CV_16U);
    const std::size_t sample = l.bits_allocated / 8;
    const std::size_t plane = std::size_t(l.rows) * l.cols * sample;
    if (length < plane * l.samples)
        return broken("the pixel data is shorter than its header says");
    const auto rows = static_cast<int>(l.rows);
    const auto cols = static_cast<int>(l.cols);
    cv::Mat out;
    if (l.samples == 1) {
        out = cv::Mat(rows, cols, CV_MAKETYPE(depth, 1));
        std::memcpy(out.data, buffer, plane);
    } else if (l.planar == 1) {
        std::vector<cv::Mat> planes;
        for (unsigned i = 0; i < 3; ++i)
            planes.emplace_back(rows, cols, CV_MAKETYPE(depth, 1), const_cast<char *>(buffer) + i * plane);
        cv::merge(planes, out);
    } else {
        out = cv::Mat(rows, cols, CV_MAKETYPE(depth, 3));
        std::memcpy(out.data, buffer, plane * 3);
    }

    if (l.bits_allocated == 16 && l.bits_stored < 16) {
        // Samples of fewer stored bits fill the whole 16-bit range, so that they show
        // and process like any 16-bit picture. Shifting drops the bits above the
        // stored ones and carries a signed sample's sign into the top bit.
        const unsigned shift = 16 - l.bits_stored;
        auto *v = reinterpret_cast<std::uint16_t *>(out.data);
        for (std::size_t i = 0, n = out.total() * out.channels(); i < n; ++i)
            v[i] = static_cast<std::uint16_t>(v[i] << shift);
    }
    if (l.pi == gdcm::PhotometricInterpretation::MONOCHROME1)
        cv::bitwise_not(out, out);
    if (l.samples == 3) {
        if (ybr) {
            if (depth == CV_8U)
                ybr_to_rgb<uchar>(out, 8);
            else if (depth == CV_16U)
                ybr_to_rgb<ushort>(out, 16);
            else
                return not_read(QStringLiteral("signed YBR colour samples"));
        }
        cv::cvtColor(out, out, cv::COLOR_RGB2BGR);
    }
    ImageRead read;
    read.image = out;
    return read;
}

// YBR_FULL_422 as stored uncompressed: Y Y Cb Cr for every two pixels of a row.
ImageRead from_ybr_422(const char *buffer, std::size_t length, const Layout &l)
{
    if (l.bits_allocated != 8 || l.cols % 2 != 0)
        return not_read(QStringLiteral("this YBR_FULL_422 layout"));
    const std::size_t needed = std::size_t(l.rows) * l.cols * 2;
    if (length < needed)
        return broken("the pixel data is shorter than its header says");
    std::vector<char> full(std::size_t(l.rows) * l.cols * 3);
    const auto *in = reinterpret_cast<const unsigned char *>(buffer);
    auto *out = reinterpret_cast<unsigned char *>(full.data());
    for (std::size_t pair = 0; pair < std::size_t(l.rows) * l.cols / 2; ++pair, in += 4, out += 6) {
        out[0] = in[0];
        out[1] = in[2];
        out[2] = in[3];
        out[3] = in[1];
        out[4] = in[2];
        out[5] = in[3];
    }
    Layout full_layout = l;
    full_layout.planar = 0;
    return to_picture(full.data(), full.size(), full_layout, true);
}

// A JPEG stream whose header makes libjpeg take its three components for R, G and B
// untransformed, as DICOM's RGB says they are: an Adobe marker with transform 0 in
// place of any JFIF or Adobe marker (libjpeg otherwise guesses YCbCr from the
// component identifiers). The stream as it was when its header is not whole.
std::string as_untransformed_rgb(const std::string &s)
{
    const std::size_t end = s.size();
    if (end < 4 || be16(s, 0) != 0xFFD8)
        return s;
    std::string out("\xFF\xD8\xFF\xEE\x00\x0E"
                    "Adobe\x00\x64\x00\x00\x00\x00\x00",
        18);
    std::size_t pos = 2;
    while (pos + 4 <= end && static_cast<unsigned char>(s[pos]) == 0xFF && be16(s, pos) != 0xFFDA) {
        const unsigned marker = be16(s, pos);
        const std::size_t length = be16(s, pos + 2);
        if (length < 2 || pos + 2 + length > end)
            return s;
        const bool jfif = marker == 0xFFE0 && length >= 7 && s.compare(pos + 4, 5, std::string("JFIF\0", 5)) == 0;
        const bool adobe = marker == 0xFFEE && length >= 7 && s.compare(pos + 4, 5, "Adobe") == 0;
        if (!jfif && !adobe)
            out.append(s, pos, 2 + length);
        pos += 2 + length;
    }
    out.append(s, pos, std::string::npos);
    return out;
}

bool is_jpeg_lossy_8bit(const gdcm::TransferSyntax &ts, const Layout &l)
{
    return l.bits_allocated == 8
        && (ts == gdcm::TransferSyntax::JPEGBaselineProcess1 || ts == gdcm::TransferSyntax::JPEGExtendedProcess2_4
            || ts == gdcm::TransferSyntax::JPEGFullProgressionProcess10_12);
}

bool is_jpeg_family(const gdcm::TransferSyntax &ts)
{
    return ts.IsEncapsulated() && !is_jpeg2000(ts) && ts != gdcm::TransferSyntax::RLELossless;
}

// The fragments that make the first frame: all of them for one frame; the first of one
// fragment per frame; or those before the second offset of the basic offset table.
bool first_frame_fragments(const gdcm::SequenceOfFragments &sf, int frames, std::vector<std::size_t> *picked)
{
    const std::size_t count = sf.GetNumberOfFragments();
    if (count == 0)
        return false;
    if (frames <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            picked->push_back(i);
        return true;
    }
    if (count == static_cast<std::size_t>(frames)) {
        picked->push_back(0);
        return true;
    }
    const gdcm::ByteValue *table = sf.GetTable().GetByteValue();
    if (!table || table->GetLength() < 8 || !table->GetPointer())
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(table->GetPointer()) + 4;
    const std::uint64_t second
        = p[0] | (unsigned(p[1]) << 8) | (std::uint64_t(p[2]) << 16) | (std::uint64_t(p[3]) << 24);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < count && offset < second; ++i) {
        picked->push_back(i);
        // Each fragment takes its 8-byte item header and its value.
        offset += 8 + sf.GetFragment(i).GetVL();
    }
    return offset == second;
}

std::string lossy_method_of(const gdcm::TransferSyntax &ts)
{
    if (is_jpeg2000(ts))
        return "ISO_15444_1";
    if (is_jpeg_ls(ts))
        return "ISO_14495_1";
    return "ISO_10918_1";
}

PictureSize picture_size(const Layout &l)
{
    return { l.cols, l.rows, static_cast<int>(l.samples), static_cast<int>(l.bits_allocated / 8) };
}

// Bytes the decoding needs besides the picture it gives, for the memory check made
// before it starts: the decoder's output, the copy it is read from and the colour
// conversion's; OpenJPEG also holds every sample as a 32-bit integer, in its picture
// and in the tile being decoded. The lossy JPEG path sizes its own decoding.
std::uint64_t working_bytes(const gdcm::TransferSyntax &ts, const Layout &l)
{
    const std::uint64_t samples = std::uint64_t(l.rows) * l.cols * l.samples;
    const std::uint64_t frame = samples * (l.bits_allocated / 8);
    if (!ts.IsEncapsulated() || ts == gdcm::TransferSyntax::RLELossless)
        return 2 * frame;
    if (is_jpeg_lossy_8bit(ts, l))
        return 0;
    if (is_jpeg2000(ts))
        return 4 * frame + 8 * samples;
    return 4 * frame;
}

// The first frame of uncompressed pixel data.
ImageRead decode_native_frame(
    const gdcm::DataElement &pixels, const Layout &l, int frames, std::uint64_t frame_bytes, DicomSource *source)
{
    const gdcm::ByteValue *bv = pixels.GetByteValue();
    if (!bv || !bv->GetPointer())
        return broken("no pixel data");
    // A count of frames the pixel data does not hold is not believed.
    const bool packed = l.pi == gdcm::PhotometricInterpretation::YBR_FULL_422;
    const std::uint64_t stored_frame = packed ? std::uint64_t(l.rows) * l.cols * 2 : frame_bytes;
    source->frames
        = static_cast<int>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(frames, bv->GetLength() / stored_frame)));
    if (packed)
        return from_ybr_422(bv->GetPointer(), bv->GetLength(), l);
    if (bv->GetLength() < frame_bytes)
        return broken("the pixel data is shorter than its header says");
    return to_picture(bv->GetPointer(), static_cast<std::size_t>(frame_bytes), l, is_ybr_full(l.pi));
}

// The first frame of encapsulated pixel data: its fragments, and their bytes end to end.
struct CompressedFrame {
    std::string stream;
    gdcm::SmartPointer<gdcm::SequenceOfFragments> fragments = new gdcm::SequenceOfFragments;
};

// Gathers the first frame's fragments into `frame` and records how many frames the
// source holds and how far the frame is compressed; the failure when the fragments
// cannot be told apart or one is empty.
std::optional<ImageRead> gather_first_frame(
    const gdcm::DataElement &pixels, int frames, std::uint64_t frame_bytes, DicomSource *source, CompressedFrame *frame)
{
    const gdcm::SequenceOfFragments *sf = pixels.GetSequenceOfFragments();
    if (sf) {
        // No more frames than the offset table, or else the fragments, can hold.
        const gdcm::ByteValue *table = sf->GetTable().GetByteValue();
        const std::size_t held = table && table->GetLength() >= 4 ? table->GetLength() / 4 : sf->GetNumberOfFragments();
        frames = static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(std::size_t(frames), held)));
        source->frames = frames;
    }
    std::vector<std::size_t> picked;
    if (!sf || !first_frame_fragments(*sf, frames, &picked))
        return broken("the compressed frames cannot be told apart");
    for (std::size_t i : picked) {
        const gdcm::Fragment &f = sf->GetFragment(i);
        const gdcm::ByteValue *bv = f.GetByteValue();
        if (!bv || !bv->GetPointer())
            return broken("an empty compressed fragment");
        frame->stream.append(bv->GetPointer(), bv->GetLength());
        frame->fragments->AddFragment(f);
    }
    if (!frame->stream.empty())
        source->compression_ratio = static_cast<double>(frame_bytes) / static_cast<double>(frame->stream.size());
    return std::nullopt;
}

// An 8-bit lossy JPEG frame, through the program's own JPEG decoding, which stops at
// the first sign of damaged data and converts YCbCr as JPEG defines it.
ImageRead decode_own_jpeg(std::string stream, const Layout &l, DicomSource *source)
{
    source->lossy_stream = true;
    source->lossy_method = "ISO_10918_1";
    if (l.pi == gdcm::PhotometricInterpretation::RGB)
        stream = as_untransformed_rgb(stream);
    const auto *jpeg_bytes = reinterpret_cast<const uchar *>(stream.data());
    if (!is_jpeg(jpeg_bytes, stream.size()))
        return broken("its compressed frame is not a JPEG stream");
    ImageRead jpeg = decode_jpeg(jpeg_bytes, stream.size());
    if (!jpeg.ok())
        return failure(jpeg.failure);
    if (jpeg.image.rows != static_cast<int>(l.rows) || jpeg.image.cols != static_cast<int>(l.cols)
        || jpeg.image.channels() != static_cast<int>(l.samples))
        return broken("the compressed frame does not match the size or colour its header gives");
    ImageRead read;
    read.image = jpeg.image;
    if (l.pi == gdcm::PhotometricInterpretation::MONOCHROME1)
        cv::bitwise_not(read.image, read.image);
    return read;
}

// An RLE frame, whose segments hold the samples one plane after the other.
ImageRead decode_rle_frame(const std::string &stream, const Layout &l)
{
    std::vector<char> samples;
    if (!rle_stream_whole(stream, l.samples * (l.bits_allocated / 8), std::uint64_t(l.rows) * l.cols)
        || !decode_rle(stream, std::size_t(l.rows) * l.cols, l.samples, l.bits_allocated / 8, &samples))
        return broken("the RLE frame is inconsistent");
    Layout interleaved = l;
    interleaved.planar = 0;
    return to_picture(samples.data(), samples.size(), interleaved, is_ybr_full(l.pi));
}

// Checks a JPEG 2000 or JPEG stream before GDCM's codecs see it (whole, and of the size
// and colour its header gives) and records whether it is lossy; the failure otherwise,
// or for a compression this program does not decode.
std::optional<ImageRead> check_codec_stream(
    const gdcm::TransferSyntax &ts, const Layout &l, std::string *stream, DicomSource *source)
{
    if (is_jpeg2000(ts)) {
        bool reversible = true;
        if (!j2k_stream_whole(*stream, l, &reversible))
            return broken("the JPEG 2000 stream is cut short or does not match the size or colour its header gives");
        if (!reversible) {
            source->lossy_stream = true;
            source->lossy_method = "ISO_15444_1";
        }
        return std::nullopt;
    }
    if (!is_jpeg_family(ts))
        return not_read(
            QStringLiteral("the compression of transfer syntax %1").arg(QString::fromLatin1(ts.GetString())));
    const std::size_t stream_end = end_marker_end(*stream);
    if (stream_end == 0)
        return broken("the compressed frame is cut short");
    stream->resize(stream_end);
    if (!jpeg_frame_matches(*stream, l))
        return broken("the compressed frame does not match the size or colour its header gives");
    // Lossless JPEG codes every sample in one bit at least.
    const bool lossless
        = ts == gdcm::TransferSyntax::JPEGLosslessProcess14 || ts == gdcm::TransferSyntax::JPEGLosslessProcess14_1;
    if (lossless && std::uint64_t(l.rows) * l.cols * l.samples > 8 * std::uint64_t(stream->size()))
        return broken("the compressed frame is too short for its picture");
    if (ts.IsLossy()) {
        source->lossy_stream = true;
        source->lossy_method = lossy_method_of(ts);
    }
    return std::nullopt;
}

// A checked JPEG 2000 or JPEG frame, decoded by GDCM's codecs.
ImageRead decode_with_gdcm(const gdcm::TransferSyntax &ts, const Layout &l, const gdcm::SequenceOfFragments &fragments,
    std::uint64_t frame_bytes)
{
    gdcm::Image image;
    image.SetNumberOfDimensions(2);
    image.SetDimension(0, l.cols);
    image.SetDimension(1, l.rows);
    image.SetPixelFormat(gdcm::PixelFormat(static_cast<unsigned short>(l.samples),
        static_cast<unsigned short>(l.bits_allocated), static_cast<unsigned short>(l.bits_stored),
        static_cast<unsigned short>(l.high_bit), static_cast<unsigned short>(l.pixel_representation)));
    image.SetPhotometricInterpretation(l.pi);
    if (l.samples == 3)
        image.SetPlanarConfiguration(l.planar);
    image.SetTransferSyntax(ts);
    gdcm::DataElement frame(pixel_data_tag);
    frame.SetValue(fragments);
    frame.SetVLToUndefined();
    frame.SetVR(gdcm::VR::OB);
    image.SetDataElement(frame);
    const unsigned long length = image.GetBufferLength();
    if (length != frame_bytes)
        return not_read(QStringLiteral("this sample layout"));
    std::vector<char> buffer(length);
    if (!image.GetBuffer(buffer.data()))
        return broken("the compressed frame could not be decoded");
    // The decoders of YBR_RCT and YBR_ICT undo the colour transform; JPEG gives
    // YBR_FULL_422 back at full size, as YBR_FULL.
    Layout decoded = l;
    decoded.planar = image.GetPlanarConfiguration();
    const auto pi_after = image.GetPhotometricInterpretation().GetType();
    const bool ybr = is_ybr_full(pi_after) && is_ybr_full(l.pi);
    return to_picture(buffer.data(), buffer.size(), decoded, ybr);
}

ImageRead decode_frame(
    const gdcm::DataSet &ds, const gdcm::TransferSyntax &ts, const Layout &l, int frames, DicomSource *source)
{
    const gdcm::DataElement &pixels = ds.GetDataElement(pixel_data_tag);
    const std::uint64_t frame_bytes = std::uint64_t(l.rows) * l.cols * l.samples * (l.bits_allocated / 8);
    if (const std::optional<ReadFailure> refused = size_refusal(picture_size(l), working_bytes(ts, l)))
        return failure(*refused);
    if (!ts.IsEncapsulated())
        return decode_native_frame(pixels, l, frames, frame_bytes, source);
    CompressedFrame frame;
    if (std::optional<ImageRead> failed = gather_first_frame(pixels, frames, frame_bytes, source, &frame))
        return std::move(*failed);
    if (is_jpeg_lossy_8bit(ts, l))
        return decode_own_jpeg(std::move(frame.stream), l, source);
    if (ts == gdcm::TransferSyntax::RLELossless)
        return decode_rle_frame(frame.stream, l);
    if (std::optional<ImageRead> failed = check_codec_stream(ts, l, &frame.stream, source))
        return std::move(*failed);
    return decode_with_gdcm(ts, l, *frame.fragments, frame_bytes);
}

ImageRead decode_parsed(const gdcm::File &file)
{
    const gdcm::DataSet &ds = file.GetDataSet();
    const gdcm::TransferSyntax ts = file.GetHeader().GetDataSetTransferSyntax();
    if (ts == gdcm::TransferSyntax::ExplicitVRBigEndian || ts == gdcm::TransferSyntax::TS_END)
        return not_read(QStringLiteral("this transfer syntax"));
    if (!ds.FindDataElement(pixel_data_tag))
        return failure(ReadFailure::Cause::no_picture);

    Layout l;
    std::string photometric = text_of(ds, gdcm::Tag(0x0028, 0x0004));
    if (!us_of(ds, gdcm::Tag(0x0028, 0x0010), &l.rows) || !us_of(ds, gdcm::Tag(0x0028, 0x0011), &l.cols)
        || !us_of(ds, gdcm::Tag(0x0028, 0x0100), &l.bits_allocated))
        return broken("its picture has no size or sample layout");
    if (!us_of(ds, gdcm::Tag(0x0028, 0x0002), &l.samples))
        l.samples = 1;
    if (!us_of(ds, gdcm::Tag(0x0028, 0x0101), &l.bits_stored))
        l.bits_stored = l.bits_allocated;
    if (!us_of(ds, gdcm::Tag(0x0028, 0x0102), &l.high_bit))
        l.high_bit = l.bits_stored - 1;
    (void)us_of(ds, gdcm::Tag(0x0028, 0x0103), &l.pixel_representation);
    (void)us_of(ds, gdcm::Tag(0x0028, 0x0006), &l.planar);
    if (l.rows == 0 || l.cols == 0)
        return failure(ReadFailure::Cause::no_size);
    if (l.bits_allocated != 8 && l.bits_allocated != 16)
        return not_read(QStringLiteral("%1-bit samples; 8-bit and 16-bit pictures can be read").arg(l.bits_allocated));
    if (l.bits_stored == 0 || l.bits_stored > l.bits_allocated || l.high_bit != l.bits_stored - 1
        || l.pixel_representation > 1 || l.planar > 1)
        return broken("its sample layout is inconsistent");
    l.pi = photometric_of(photometric);
    using PI = gdcm::PhotometricInterpretation;
    const bool grey = l.pi == PI::MONOCHROME1 || l.pi == PI::MONOCHROME2;
    const bool colour = l.pi == PI::RGB || l.pi == PI::YBR_FULL || l.pi == PI::YBR_FULL_422 || l.pi == PI::YBR_RCT
        || l.pi == PI::YBR_ICT;
    if ((grey && l.samples != 1) || (colour && l.samples != 3))
        return broken("its colour and its samples per pixel disagree");
    if (!grey && !colour)
        return not_read(photometric.empty() ? QStringLiteral("a picture that names no colour encoding")
                                            : QStringLiteral("the colour encoding %1").arg(printable(photometric)));
    if ((l.pi == PI::YBR_RCT || l.pi == PI::YBR_ICT) && !is_jpeg2000(ts))
        return broken("YBR_RCT and YBR_ICT belong to JPEG 2000");
    // JPEG, JPEG-LS and JPEG 2000 streams say themselves how their components are laid
    // out, and are decoded interleaved whatever Planar Configuration claims.
    if (ts.IsEncapsulated() && ts != gdcm::TransferSyntax::RLELossless)
        l.planar = 0;

    const int frames = std::max(1, integer_of(text_of(ds, gdcm::Tag(0x0028, 0x0008)), 1));
    auto source = std::make_shared<DicomSource>();
    source->transfer_syntax = ts;
    source->frames = frames;
    source->sop_class = text_of(ds, gdcm::Tag(0x0008, 0x0016));
    source->sop_instance = text_of(ds, gdcm::Tag(0x0008, 0x0018));

    ImageRead read = decode_frame(ds, ts, l, frames, source.get());
    if (!read.ok())
        return read;
    read.frames = source->frames;
    if (const gdcm::ByteValue *icc = bytes_of(ds, gdcm::Tag(0x0028, 0x2000)))
        read.icc_profile = QByteArray(icc->GetPointer(), static_cast<int>(icc->GetLength()));
    source->attributes = ds;
    source->attributes.Remove(pixel_data_tag);
    read.dicom = std::move(source);
    return read;
}

} // namespace

std::optional<PictureSize> dicom_size(const uchar *data, std::size_t size)
{
    const dicom::Structure structure = dicom::walk_structure(data, size);
    if (structure.problem || structure.bits_allocated == 0)
        return std::nullopt;
    return PictureSize { structure.cols, structure.rows, structure.samples == 3 ? 3 : 1,
        structure.bits_allocated > 8 ? 2 : 1 };
}

ImageRead decode_dicom(const uchar *data, std::size_t size)
{
    const dicom::Structure structure = dicom::walk_structure(data, size);
    if (structure.problem)
        return failure(*structure.problem);
    dicom::quiet_gdcm();
    // GDCM's JPEG decoders print libjpeg's warnings and errors to stderr themselves
    // (the refusal that follows says what is wrong).
    const LibraryOutputSilenced silenced;
    try {
        MemoryBuffer buffer(data, size);
        std::istream stream(&buffer);
        gdcm::Reader reader;
        reader.SetStream(stream);
        if (!reader.Read())
            return broken("its attributes cannot be read");
        return decode_parsed(reader.GetFile());
    } catch (...) {
        if (is_out_of_memory(std::current_exception()))
            return failure(out_of_memory(ReadFailure::Stage::decoding));
        return broken("");
    }
}

} // namespace funciones::reader
