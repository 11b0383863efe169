#include "dicom.h"

#include "lectura.h"
#include "memoria.h"

#include <QDateTime>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmFileExplicitFilter.h>
#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmImageChangePhotometricInterpretation.h>
#include <gdcmItem.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmPixelFormat.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>
#include <istream>
#include <limits>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>

namespace funciones {

struct DicomSource {
    gdcm::DataSet attributes; // pixel data and file meta information excluded
    gdcm::TransferSyntax transfer_syntax;
    std::string sop_class;
    std::string sop_instance;
    int frames = 1;
    bool lossy_stream = false; // the pixels came through a lossy compression
    std::string lossy_method; // of that compression, when the file does not say
    double compression_ratio = 0; // uncompressed over compressed size of the first frame
};

namespace {

// Standard SOP classes this module names.
constexpr char op8_class[] = "1.2.840.10008.5.1.4.1.1.77.1.5.1";
constexpr char op16_class[] = "1.2.840.10008.5.1.4.1.1.77.1.5.2";
constexpr char secondary_capture_class[] = "1.2.840.10008.5.1.4.1.1.7";

const gdcm::Tag pixel_data_tag(0x7fe0, 0x0010);

// GDCM reports through its trace streams (std::cerr by default): silenced once, for
// the whole process, before the first file is parsed.
void silence_gdcm()
{
    static const bool silenced = [] {
        gdcm::Trace::SetDebug(false);
        gdcm::Trace::SetWarning(false);
        gdcm::Trace::SetError(false);
        return true;
    }();
    (void)silenced;
}

// A read-only, seekable stream over bytes held elsewhere, so parsing copies nothing.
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

DicomRead refused(const QString &why)
{
    DicomRead read;
    read.error = why;
    return read;
}

// Gives null for a missing element, for an empty one and for a value that is not plain bytes, such
// as a sequence. The pointer belongs to the data set's element and must not outlive it.
const gdcm::ByteValue *bytes_of(const gdcm::DataSet &ds, const gdcm::Tag &tag)
{
    if (!ds.FindDataElement(tag))
        return nullptr;
    const gdcm::DataElement &de = ds.GetDataElement(tag);
    return de.IsEmpty() ? nullptr : de.GetByteValue();
}

// A text value without its padding (spaces, NULs).
std::string text_of(const gdcm::DataSet &ds, const gdcm::Tag &tag)
{
    const gdcm::ByteValue *bv = bytes_of(ds, tag);
    if (!bv || !bv->GetPointer())
        return {};
    std::string s(bv->GetPointer(), bv->GetLength());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    const std::size_t start = s.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : s.substr(start);
}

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

// Accepts decimal digits with an optional leading plus and returns the fallback for anything else:
// "+12" gives 12, while "-5", "+", "3.0" and "1\2" give the fallback.
int integer_of(const std::string &text, int fallback)
{
    // Nine characters reach at most 999999999, which fits a 32-bit int, so the accumulation below
    // cannot overflow.
    if (text.empty() || text.size() > 9)
        return fallback;
    int value = 0;
    std::size_t i = text.front() == '+' ? 1 : 0;
    if (i == text.size())
        return fallback;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return fallback;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

QString memory_refusal(std::uint64_t width, std::uint64_t height, std::uint64_t bytes)
{
    const std::size_t available = available_memory_bytes();
    if (bytes <= available)
        return {};
    return QStringLiteral("the picture is %1 x %2 pixels; decoding it needs %3 of memory, but only %4 is available")
        .arg(width)
        .arg(height)
        .arg(format_bytes(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX))), format_bytes(available));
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

bool ends_with_end_marker(const std::string &stream)
{
    const std::size_t n = unpadded_size(stream);
    return n >= 4 && static_cast<unsigned char>(stream[n - 2]) == 0xFF
        && static_cast<unsigned char>(stream[n - 1]) == 0xD9;
}

unsigned be16(const std::string &s, std::size_t at);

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

unsigned be16(const std::string &s, std::size_t at)
{
    return (unsigned(static_cast<unsigned char>(s[at])) << 8) | static_cast<unsigned char>(s[at + 1]);
}

std::uint32_t be32(const std::string &s, std::size_t at)
{
    return (std::uint32_t(be16(s, at)) << 16) | be16(s, at + 2);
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
    return pos + 2 == end && be16(s, pos) == 0xFFD9;
}

// An RLE frame: a 64-byte header with 1 … 15 segment offsets, the first at 64, each
// after the one before and inside the fragment; one segment per sample byte.
bool rle_stream_whole(const std::string &s, unsigned segments_expected)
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
DicomRead to_picture(const char *buffer, std::size_t length, const Layout &l, bool ybr)
{
    const int depth
        = l.bits_allocated == 8 ? (l.pixel_representation ? CV_8S : CV_8U) : (l.pixel_representation ? CV_16S : CV_16U);
    const std::size_t sample = l.bits_allocated / 8;
    const std::size_t plane = std::size_t(l.rows) * l.cols * sample;
    if (length < plane * l.samples)
        return refused(QStringLiteral("the file is damaged or incomplete (DICOM: the pixel data is shorter than "
                                      "its header says)"));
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
                return refused(QStringLiteral("its colour samples are signed, which YBR colour does not allow"));
        }
        cv::cvtColor(out, out, cv::COLOR_RGB2BGR);
    }
    DicomRead read;
    read.image = out;
    return read;
}

// YBR_FULL_422 as stored uncompressed: Y Y Cb Cr for every two pixels of a row.
DicomRead from_ybr_422(const char *buffer, std::size_t length, const Layout &l)
{
    if (l.bits_allocated != 8 || l.cols % 2 != 0)
        return refused(QStringLiteral("its YBR_FULL_422 layout is not one this program reads"));
    const std::size_t needed = std::size_t(l.rows) * l.cols * 2;
    if (length < needed)
        return refused(QStringLiteral("the file is damaged or incomplete (DICOM: the pixel data is shorter than "
                                      "its header says)"));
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

DicomRead decode_frame(
    const gdcm::DataSet &ds, const gdcm::TransferSyntax &ts, const Layout &l, int frames, DicomSource *source)
{
    const gdcm::DataElement &pixels = ds.GetDataElement(pixel_data_tag);
    const std::uint64_t frame_bytes = std::uint64_t(l.rows) * l.cols * l.samples * (l.bits_allocated / 8);
    // The decoder's output and the picture made from it exist side by side.
    const QString memory = memory_refusal(l.cols, l.rows, 2 * frame_bytes + 2 * std::uint64_t(l.rows) * l.cols * 3 * 2);
    if (!memory.isNull())
        return refused(memory);

    if (!ts.IsEncapsulated()) {
        const gdcm::ByteValue *bv = pixels.GetByteValue();
        if (!bv || !bv->GetPointer())
            return refused(QStringLiteral("the file is damaged or incomplete (DICOM: no pixel data)"));
        if (l.pi == gdcm::PhotometricInterpretation::YBR_FULL_422)
            return from_ybr_422(bv->GetPointer(), bv->GetLength(), l);
        if (bv->GetLength() < frame_bytes)
            return refused(QStringLiteral("the file is damaged or incomplete (DICOM: the pixel data is shorter "
                                          "than its header says)"));
        return to_picture(bv->GetPointer(), static_cast<std::size_t>(frame_bytes), l, is_ybr_full(l.pi));
    }

    const gdcm::SequenceOfFragments *sf = pixels.GetSequenceOfFragments();
    std::vector<std::size_t> picked;
    if (!sf || !first_frame_fragments(*sf, frames, &picked))
        return refused(QStringLiteral("the file is damaged or incomplete (DICOM: the compressed frames cannot be "
                                      "told apart)"));
    std::string stream;
    gdcm::SmartPointer<gdcm::SequenceOfFragments> first = new gdcm::SequenceOfFragments;
    for (std::size_t i : picked) {
        const gdcm::Fragment &f = sf->GetFragment(i);
        const gdcm::ByteValue *bv = f.GetByteValue();
        if (!bv || !bv->GetPointer())
            return refused(QStringLiteral("the file is damaged or incomplete (DICOM: an empty compressed fragment)"));
        stream.append(bv->GetPointer(), bv->GetLength());
        first->AddFragment(f);
    }
    if (!stream.empty())
        source->compression_ratio = static_cast<double>(frame_bytes) / static_cast<double>(stream.size());

    if (is_jpeg_lossy_8bit(ts, l)) {
        // The program's own JPEG decoding, which stops at the first sign of damaged
        // data and converts YCbCr as JPEG defines it.
        source->lossy_stream = true;
        source->lossy_method = "ISO_10918_1";
        ImageRead jpeg = decode_image(reinterpret_cast<const uchar *>(stream.data()), stream.size());
        if (!jpeg.ok())
            return refused(jpeg.error);
        if (jpeg.image.rows != static_cast<int>(l.rows) || jpeg.image.cols != static_cast<int>(l.cols)
            || jpeg.image.channels() != static_cast<int>(l.samples))
            return refused(QStringLiteral("the file is damaged (DICOM: the compressed frame does not match the "
                                          "size or colour its header gives)"));
        DicomRead read;
        read.image = jpeg.image;
        if (l.pi == gdcm::PhotometricInterpretation::MONOCHROME1)
            cv::bitwise_not(read.image, read.image);
        return read;
    }

    bool reversible = true;
    if (is_jpeg2000(ts)) {
        if (!j2k_stream_whole(stream, l, &reversible))
            return refused(QStringLiteral("the file is damaged or incomplete (DICOM: the JPEG 2000 stream is cut "
                                          "short or does not match the size or colour its header gives)"));
        if (!reversible) {
            source->lossy_stream = true;
            source->lossy_method = "ISO_15444_1";
        }
    } else if (ts == gdcm::TransferSyntax::RLELossless) {
        std::vector<char> samples;
        if (!rle_stream_whole(stream, l.samples * (l.bits_allocated / 8))
            || !decode_rle(stream, std::size_t(l.rows) * l.cols, l.samples, l.bits_allocated / 8, &samples))
            return refused(QStringLiteral("the file is damaged or incomplete (DICOM: the RLE frame is inconsistent)"));
        Layout interleaved = l;
        interleaved.planar = 0;
        return to_picture(samples.data(), samples.size(), interleaved, is_ybr_full(l.pi));
    } else if (is_jpeg_family(ts)) {
        if (!ends_with_end_marker(stream))
            return refused(QStringLiteral("the file is damaged or incomplete (DICOM: the compressed frame is cut "
                                          "short)"));
        if (!jpeg_frame_matches(stream, l))
            return refused(QStringLiteral("the file is damaged (DICOM: the compressed frame does not match the "
                                          "size or colour its header gives)"));
        if (ts.IsLossy()) {
            source->lossy_stream = true;
            source->lossy_method = lossy_method_of(ts);
        }
    } else {
        return refused(QStringLiteral("its compression (transfer syntax %1) is not one this program reads")
                           .arg(QString::fromLatin1(ts.GetString())));
    }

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
    frame.SetValue(*first);
    frame.SetVLToUndefined();
    frame.SetVR(gdcm::VR::OB);
    image.SetDataElement(frame);
    const unsigned long length = image.GetBufferLength();
    if (length != frame_bytes)
        return refused(QStringLiteral("the picture's layout is not one this program reads"));
    std::vector<char> buffer(length);
    if (!image.GetBuffer(buffer.data()))
        return refused(QStringLiteral("the file is damaged or incomplete (DICOM: the compressed frame could not be "
                                      "decoded)"));
    // The decoders of YBR_RCT and YBR_ICT undo the colour transform; JPEG gives
    // YBR_FULL_422 back at full size, as YBR_FULL.
    Layout decoded = l;
    decoded.planar = image.GetPlanarConfiguration();
    const auto pi_after = image.GetPhotometricInterpretation().GetType();
    const bool ybr = is_ybr_full(pi_after) && is_ybr_full(l.pi);
    return to_picture(buffer.data(), buffer.size(), decoded, ybr);
}

DicomRead decode_parsed(const gdcm::File &file)
{
    const gdcm::DataSet &ds = file.GetDataSet();
    const gdcm::TransferSyntax ts = file.GetHeader().GetDataSetTransferSyntax();
    if (ts == gdcm::TransferSyntax::ExplicitVRBigEndian || ts == gdcm::TransferSyntax::TS_END)
        return refused(QStringLiteral("its transfer syntax is not one this program reads"));
    if (!ds.FindDataElement(pixel_data_tag))
        return refused(QStringLiteral("it holds no picture (a DICOM file without pixel data)"));

    Layout l;
    std::string photometric = text_of(ds, gdcm::Tag(0x0028, 0x0004));
    if (!us_of(ds, gdcm::Tag(0x0028, 0x0010), &l.rows) || !us_of(ds, gdcm::Tag(0x0028, 0x0011), &l.cols)
        || !us_of(ds, gdcm::Tag(0x0028, 0x0100), &l.bits_allocated))
        return refused(QStringLiteral("the file is damaged (DICOM: its picture has no size or sample layout)"));
    if (!us_of(ds, gdcm::Tag(0x0028, 0x0002), &l.samples))
        l.samples = 1;
    if (!us_of(ds, gdcm::Tag(0x0028, 0x0101), &l.bits_stored))
        l.bits_stored = l.bits_allocated;
    if (!us_of(ds, gdcm::Tag(0x0028, 0x0102), &l.high_bit))
        l.high_bit = l.bits_stored - 1;
    (void)us_of(ds, gdcm::Tag(0x0028, 0x0103), &l.pixel_representation);
    (void)us_of(ds, gdcm::Tag(0x0028, 0x0006), &l.planar);
    if (l.rows == 0 || l.cols == 0)
        return refused(QStringLiteral("the header gives the picture no size"));
    if (l.bits_allocated != 8 && l.bits_allocated != 16)
        return refused(
            QStringLiteral("its samples are %1-bit; 8-bit and 16-bit pictures can be read").arg(l.bits_allocated));
    if (l.bits_stored == 0 || l.bits_stored > l.bits_allocated || l.high_bit != l.bits_stored - 1
        || l.pixel_representation > 1 || l.planar > 1)
        return refused(QStringLiteral("the file is damaged (DICOM: its sample layout is inconsistent)"));
    l.pi = gdcm::PhotometricInterpretation::GetPIType(photometric.c_str());
    using PI = gdcm::PhotometricInterpretation;
    const bool grey = l.pi == PI::MONOCHROME1 || l.pi == PI::MONOCHROME2;
    const bool colour = l.pi == PI::RGB || l.pi == PI::YBR_FULL || l.pi == PI::YBR_FULL_422 || l.pi == PI::YBR_RCT
        || l.pi == PI::YBR_ICT;
    if ((grey && l.samples != 1) || (colour && l.samples != 3))
        return refused(QStringLiteral("the file is damaged (DICOM: its colour and its samples per pixel disagree)"));
    if (!grey && !colour)
        return refused(QStringLiteral("its colour encoding (%1) is not one this program reads")
                           .arg(QString::fromLatin1(photometric.c_str()).left(16)));
    if ((l.pi == PI::YBR_RCT || l.pi == PI::YBR_ICT) && !is_jpeg2000(ts))
        return refused(QStringLiteral("the file is damaged (DICOM: YBR_RCT and YBR_ICT belong to JPEG 2000)"));

    const int frames = std::max(1, integer_of(text_of(ds, gdcm::Tag(0x0028, 0x0008)), 1));
    auto source = std::make_shared<DicomSource>();
    source->transfer_syntax = ts;
    source->frames = frames;
    source->sop_class = text_of(ds, gdcm::Tag(0x0008, 0x0016));
    source->sop_instance = text_of(ds, gdcm::Tag(0x0008, 0x0018));

    DicomRead read = decode_frame(ds, ts, l, frames, source.get());
    if (!read.ok())
        return read;
    read.frames = frames;
    if (const gdcm::ByteValue *icc = bytes_of(ds, gdcm::Tag(0x0028, 0x2000)))
        read.icc_profile = QByteArray(icc->GetPointer(), static_cast<int>(icc->GetLength()));
    source->attributes = ds;
    source->attributes.Remove(pixel_data_tag);
    read.source = std::move(source);
    return read;
}

// ---------------------------------------------------------------------------
// GDCM trusts the lengths a file states (and, as Debian builds it, stops the whole
// process on an assertion when they lie), so the structure is walked first: every
// element, item and fragment must lie inside the file, nested no deeper than a
// real file nests, and the file must end where its last element ends.

class StructureWalk {
public:
    StructureWalk(const uchar *data, std::size_t size)
        : _data(data)
        , _size(size)
    {
    }

    // Null when the structure holds; otherwise what is wrong.
    QString check()
    {
        std::size_t pos = 132;
        // File meta information: explicit VR little endian, group 0002.
        bool explicit_vr = true;
        std::string transfer_syntax;
        std::size_t group_end = 0; // where the group length says the group ends
        while (pos + 8 <= _size && le16(pos) == 0x0002) {
            Element e;
            if (!header(pos, true, &e))
                return damaged("its file meta information is malformed");
            if (e.length == undefined || e.value + e.length > _size)
                return damaged("its file meta information is cut short");
            if (e.element == 0x0000 && e.length == 4)
                group_end = e.value + 4 + le32(e.value);
            if (e.element == 0x0010)
                transfer_syntax.assign(reinterpret_cast<const char *>(_data + e.value), e.length);
            pos = e.value + e.length;
        }
        // GDCM reads the group as long as its length says, and asserts past the end.
        if (group_end != 0 && group_end != pos)
            return damaged("its file meta information has the wrong length");
        if (pos >= _size)
            return QStringLiteral("it holds no picture (a DICOM file without pixel data)");
        while (!transfer_syntax.empty() && (transfer_syntax.back() == '\0' || transfer_syntax.back() == ' '))
            transfer_syntax.pop_back();
        if (transfer_syntax.empty())
            return damaged("it names no transfer syntax");
        if (transfer_syntax == "1.2.840.10008.1.2.1.99")
            return QStringLiteral("its transfer syntax (deflated) is not one this program reads");
        if (transfer_syntax == "1.2.840.10008.1.2.2")
            return QStringLiteral("its transfer syntax (big endian) is not one this program reads");
        explicit_vr = transfer_syntax != "1.2.840.10008.1.2";
        _explicit = explicit_vr;
        if (!dataset(pos, _size, 0, &pos) || pos != _size)
            return damaged(_problem.empty() ? "an element runs past the end of the file" : _problem.c_str());
        return {};
    }

private:
    static constexpr std::uint32_t undefined = 0xFFFFFFFFu;
    struct Element {
        std::uint16_t group = 0;
        std::uint16_t element = 0;
        char vr[2] = { 0, 0 };
        std::uint32_t length = 0;
        std::size_t value = 0; // where the value starts
    };

    const uchar *_data;
    std::size_t _size;
    bool _explicit = true;
    std::string _problem;
    std::size_t _elements = 0;

    static QString damaged(const char *what)
    {
        return QStringLiteral("the file is damaged or incomplete (DICOM: %1)").arg(QLatin1String(what));
    }

    std::uint16_t le16(std::size_t at) const { return static_cast<std::uint16_t>(_data[at] | (_data[at + 1] << 8)); }
    std::uint32_t le32(std::size_t at) const { return std::uint32_t(le16(at)) | (std::uint32_t(le16(at + 2)) << 16); }

    bool header(std::size_t pos, bool explicit_vr, Element *e) const
    {
        if (pos + 8 > _size)
            return false;
        e->group = le16(pos);
        e->element = le16(pos + 2);
        if (e->group == 0xFFFE) { // item and delimiters: never with a VR
            e->length = le32(pos + 4);
            e->value = pos + 8;
            return true;
        }
        if (!explicit_vr) {
            e->length = le32(pos + 4);
            e->value = pos + 8;
            return true;
        }
        e->vr[0] = static_cast<char>(_data[pos + 4]);
        e->vr[1] = static_cast<char>(_data[pos + 5]);
        // Only the standard's value representations: GDCM asserts on any other.
        static const char known[] = "AEASATCSDADSDTFLFDISLOLTOBODOFOLOVOWPNSHSLSQSSSTSVTMUCUIULUNURUSUTUV";
        bool listed = false;
        for (std::size_t i = 0; i + 1 < sizeof known; i += 2)
            listed = listed || (known[i] == e->vr[0] && known[i + 1] == e->vr[1]);
        if (!listed)
            return false;
        static const char *const long_form[]
            = { "OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV" };
        const bool long_length = std::any_of(std::begin(long_form), std::end(long_form),
            [e](const char *vr) { return vr[0] == e->vr[0] && vr[1] == e->vr[1]; });
        if (long_length) {
            if (pos + 12 > _size)
                return false;
            e->length = le32(pos + 8);
            e->value = pos + 12;
        } else {
            e->length = le16(pos + 6);
            e->value = pos + 8;
        }
        return true;
    }

    bool fail(const char *what)
    {
        if (_problem.empty())
            _problem = what;
        return false;
    }

    // Elements from `pos` up to `end` (a defined length), or up to an item delimiter
    // (`end` == _size and `in_item`); `next` gets the position after them.
    bool dataset(std::size_t pos, std::size_t end, int depth, std::size_t *next, bool in_item = false)
    {
        if (depth > 16)
            return fail("its sequences nest too deep");
        while (pos < end) {
            if (++_elements > 1000000)
                return fail("it holds too many elements");
            Element e;
            if (!header(pos, _explicit, &e) || e.value > end)
                return fail("an element header is cut short");
            if (e.group == 0xFFFE) {
                if (in_item && e.element == 0xE00D && e.length == 0) {
                    *next = e.value;
                    return true;
                }
                return fail("an item delimiter stands outside an item");
            }
            const bool pixel_data = e.group == 0x7FE0 && e.element == 0x0010;
            const bool sq = _explicit && e.vr[0] == 'S' && e.vr[1] == 'Q';
            const bool un = _explicit && e.vr[0] == 'U' && e.vr[1] == 'N';
            // Undefined lengths belong to sequences (an unknown one among them) and to
            // compressed pixel data only.
            if (e.length == undefined && _explicit && !sq && !un && !pixel_data)
                return fail("an element of undefined length is not a sequence");
            const bool sequence = sq || (e.length == undefined && !pixel_data);
            if (pixel_data && e.length == undefined) {
                if (!fragments(e.value, end, &pos))
                    return false;
                continue;
            }
            if (sequence) {
                if (!items(e.value, e.length, end, depth + 1, &pos))
                    return false;
                continue;
            }
            if (e.length == undefined || e.length > end - e.value)
                return fail("an element runs past the end of the file");
            pos = e.value + e.length;
        }
        if (in_item && end == _size)
            return fail("an item has no end");
        *next = pos;
        return pos == end || end == _size;
    }

    bool items(std::size_t pos, std::uint32_t length, std::size_t end, int depth, std::size_t *next)
    {
        const std::size_t stop = length == undefined ? end : pos + length;
        if (length != undefined && length > end - pos)
            return fail("a sequence runs past the end of the file");
        while (pos < stop) {
            Element e;
            if (!header(pos, false, &e) || e.group != 0xFFFE)
                return fail("a sequence holds something other than items");
            if (e.element == 0xE0DD) { // sequence delimiter
                if (length != undefined || e.length != 0)
                    return fail("a sequence delimiter is misplaced");
                *next = e.value;
                return true;
            }
            if (e.element != 0xE000)
                return fail("a sequence holds something other than items");
            if (e.length == undefined) {
                if (!dataset(e.value, _size, depth + 1, &pos, true))
                    return false;
            } else {
                if (e.length > stop - e.value)
                    return fail("an item runs past the end of its sequence");
                std::size_t after = 0;
                if (!dataset(e.value, e.value + e.length, depth + 1, &after))
                    return false;
                pos = e.value + e.length;
            }
        }
        if (length == undefined)
            return fail("a sequence has no end");
        *next = stop;
        return true;
    }

    bool fragments(std::size_t pos, std::size_t end, std::size_t *next)
    {
        while (pos < end) {
            Element e;
            if (!header(pos, false, &e) || e.group != 0xFFFE)
                return fail("the compressed pixel data holds something other than fragments");
            if (e.element == 0xE0DD) {
                *next = e.value;
                return true;
            }
            if (e.element != 0xE000 || e.length == undefined || e.length > end - e.value)
                return fail("a compressed fragment runs past the end of the file");
            pos = e.value + e.length;
        }
        return fail("the compressed pixel data has no end");
    }
};

} // namespace

// A DICOM file has a 128-byte preamble followed by the four marker letters, hence the minimum of
// 132 bytes, tested before the comparison reads them. The preamble's content is not looked at, and
// null data gives false.
bool is_dicom(const uchar *data, std::size_t size)
{
    return data && size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0;
}

DicomRead decode_dicom(const uchar *data, std::size_t size)
{
    if (!is_dicom(data, size))
        return refused(QStringLiteral("not a DICOM file"));
    const QString structure = StructureWalk(data, size).check();
    if (!structure.isNull())
        return refused(structure);
    silence_gdcm();
    try {
        MemoryBuffer buffer(data, size);
        std::istream stream(&buffer);
        gdcm::Reader reader;
        reader.SetStream(stream);
        if (!reader.Read())
            return refused(QStringLiteral("the file is damaged or incomplete (DICOM: its attributes cannot be read)"));
        return decode_parsed(reader.GetFile());
    } catch (const std::bad_alloc &) {
        return refused(QStringLiteral("not enough memory to decode the picture"));
    } catch (const cv::Exception &e) {
        if (e.code == cv::Error::StsNoMem)
            return refused(QStringLiteral("not enough memory to decode the picture"));
        return refused(QStringLiteral("the file is damaged (DICOM)"));
    } catch (...) {
        return refused(QStringLiteral("the file is damaged (DICOM)"));
    }
}

QString dicom_source_instance_uid(const DicomSource &source)
{
    return QString::fromStdString(source.sop_instance);
}

namespace {

// Writes a text element, replacing one with the same tag. Values must have an even length, so an
// odd one gets one more byte: a NUL for UIDs, a space for other text, as in "RGB" stored as "RGB
// ".
void put(gdcm::DataSet &ds, const gdcm::Tag &tag, gdcm::VR vr, std::string value)
{
    if (value.size() % 2 != 0)
        value += vr == gdcm::VR::UI ? '\0' : ' ';
    gdcm::DataElement de(tag);
    de.SetVR(vr);
    de.SetByteValue(value.data(), static_cast<std::uint32_t>(value.size()));
    ds.Replace(de);
}

void put_us(gdcm::DataSet &ds, const gdcm::Tag &tag, unsigned value)
{
    // Low byte first, to match the little-endian syntax the file is written in, whatever the
    // host's order: 512 becomes the bytes 00 02.
    const char bytes[2] = { static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF) };
    gdcm::DataElement de(tag);
    de.SetVR(gdcm::VR::US);
    de.SetByteValue(bytes, 2);
    ds.Replace(de);
}

// Builds one coded entry: the code, the scheme that defines it and its readable meaning. The
// undefined length means the item ends with a delimiter, so no byte count has to be kept in step
// with its contents.
gdcm::Item code_item(const char *value, const char *scheme, const char *meaning)
{
    gdcm::Item item;
    item.SetVLToUndefined();
    gdcm::DataSet &nested = item.GetNestedDataSet();
    put(nested, gdcm::Tag(0x0008, 0x0100), gdcm::VR::SH, value);
    put(nested, gdcm::Tag(0x0008, 0x0102), gdcm::VR::SH, scheme);
    put(nested, gdcm::Tag(0x0008, 0x0104), gdcm::VR::LO, meaning);
    return item;
}

// Wraps the items in a sequence of undefined length and replaces the one under the tag. The items
// are copied in, so each must be filled before the call.
void put_sequence(gdcm::DataSet &ds, const gdcm::Tag &tag, const std::vector<gdcm::Item> &items)
{
    gdcm::SmartPointer<gdcm::SequenceOfItems> sq = new gdcm::SequenceOfItems;
    sq->SetLengthToUndefined();
    for (const gdcm::Item &item : items)
        sq->AddItem(item);
    gdcm::DataElement de(tag);
    de.SetVR(gdcm::VR::SQ);
    de.SetValue(*sq);
    de.SetVLToUndefined();
    ds.Replace(de);
}

// Makes free text fit a DICOM text element: each character outside printable ASCII, line breaks
// included, becomes a space. The backslash goes too, since it separates values in multi-valued
// elements. With one byte per character left, cutting by characters also bounds the bytes.
std::string ascii(const QString &text, int max_length)
{
    QString clean;
    for (const QChar c : text)
        clean += (c.unicode() >= 0x20 && c.unicode() < 0x7F && c != QLatin1Char('\\')) ? c : QLatin1Char(' ');
    return clean.left(max_length).toStdString();
}

} // namespace

std::vector<uchar> encode_derived_dicom(const DicomSource &source, const cv::Mat &image,
    const QString &series_description, const QString &derivation, bool restored, QString *error)
{
    QString ignored;
    QString &why = error ? *error : ignored;
    why.clear();
    const int channels = image.channels();
    const int depth = image.depth();
    if (image.empty() || (channels != 1 && channels != 3) || (depth != CV_8U && depth != CV_16U)) {
        why = QStringLiteral("DICOM output takes 8-bit or 16-bit grey or colour pictures");
        return {};
    }
    silence_gdcm();
    try {
        // GDCM's writer and filters keep a counted reference to the file they are given
        // and delete it with the last one, so the file lives on the heap.
        const gdcm::SmartPointer<gdcm::File> file = new gdcm::File;
        gdcm::DataSet &ds = file->GetDataSet();
        ds = source.attributes;
        // Private attributes may describe the source's pixels, which are not these.
        std::vector<gdcm::Tag> drop;
        for (const gdcm::DataElement &de : ds.GetDES())
            if (de.GetTag().IsPrivate() || de.GetTag().GetGroup() == 0x0002)
                drop.push_back(de.GetTag());
        // What described the source's pixels and no longer holds for the result.
        for (const auto &[group, element] : std::initializer_list<std::pair<uint16_t, uint16_t>> { { 0x0028, 0x0106 },
                 { 0x0028, 0x0107 }, { 0x0028, 0x0120 }, { 0x0028, 0x1050 }, { 0x0028, 0x1051 }, { 0x0028, 0x1052 },
                 { 0x0028, 0x1053 }, { 0x0028, 0x1054 }, { 0x0028, 0x1055 }, { 0x0028, 0x3010 }, { 0x0028, 0x1101 },
                 { 0x0028, 0x1102 }, { 0x0028, 0x1103 }, { 0x0028, 0x1201 }, { 0x0028, 0x1202 }, { 0x0028, 0x1203 },
                 { 0x0028, 0x0006 }, { 0x0088, 0x0200 }, { 0x2050, 0x0020 }, { 0x0018, 0x1065 }, { 0x0008, 0x2112 },
                 { 0x0008, 0x9215 }, { 0x0008, 0x2111 } })
            drop.emplace_back(group, element);
        for (const gdcm::Tag &tag : drop)
            ds.Remove(tag);

        const bool ophthalmic = source.sop_class == op8_class || source.sop_class == op16_class;
        const bool sixteen = depth == CV_16U;
        const std::string sop_class = ophthalmic ? (sixteen ? op16_class : op8_class) : secondary_capture_class;
        gdcm::UIDGenerator uids;
        const std::string instance = uids.Generate();
        const std::string series = uids.Generate();
        const QDateTime now = QDateTime::currentDateTime();
        const std::string date = now.toString(QStringLiteral("yyyyMMdd")).toStdString();
        const std::string time = now.toString(QStringLiteral("HHmmss")).toStdString();

        put(ds, gdcm::Tag(0x0008, 0x0016), gdcm::VR::UI, sop_class);
        put(ds, gdcm::Tag(0x0008, 0x0018), gdcm::VR::UI, instance);
        put(ds, gdcm::Tag(0x0020, 0x000e), gdcm::VR::UI, series);
        put(ds, gdcm::Tag(0x0008, 0x0012), gdcm::VR::DA, date);
        put(ds, gdcm::Tag(0x0008, 0x0013), gdcm::VR::TM, time);
        put(ds, gdcm::Tag(0x0008, 0x0021), gdcm::VR::DA, date);
        put(ds, gdcm::Tag(0x0008, 0x0031), gdcm::VR::TM, time);
        put(ds, gdcm::Tag(0x0008, 0x0023), gdcm::VR::DA, date);
        put(ds, gdcm::Tag(0x0008, 0x0033), gdcm::VR::TM, time);
        put(ds, gdcm::Tag(0x0008, 0x103e), gdcm::VR::LO, ascii(series_description, 64));
        // A series of its own beside the source's: its number is the source's moved by
        // 1000, so viewers list it after it.
        const int source_series = integer_of(text_of(source.attributes, gdcm::Tag(0x0020, 0x0011)), -1);
        put(ds, gdcm::Tag(0x0020, 0x0011), gdcm::VR::IS,
            source_series >= 0 && source_series < 99999000 ? std::to_string(source_series + 1000) : std::string());
        put(ds, gdcm::Tag(0x0020, 0x0013), gdcm::VR::IS, "1");
        if (!ds.FindDataElement(gdcm::Tag(0x0020, 0x0020)))
            put(ds, gdcm::Tag(0x0020, 0x0020), gdcm::VR::CS, std::string());

        // Image Type: value 1 DERIVED; the ophthalmic photograph keeps value 2 PRIMARY
        // (the only value its module allows) and, being derived, must say how in value
        // 3; the secondary capture says SECONDARY.
        const std::string how = restored ? "RESTORED" : "ENHANCED";
        put(ds, gdcm::Tag(0x0008, 0x0008), gdcm::VR::CS,
            ophthalmic ? "DERIVED\\PRIMARY\\" + how : "DERIVED\\SECONDARY\\" + how);
        if (!ophthalmic) {
            put(ds, gdcm::Tag(0x0008, 0x0064), gdcm::VR::CS, "WSD");
            ds.Remove(gdcm::Tag(0x0028, 0x0008));
            ds.Remove(gdcm::Tag(0x0028, 0x0009));
        } else {
            put(ds, gdcm::Tag(0x0028, 0x0008), gdcm::VR::IS, "1");
            if (!ds.FindDataElement(gdcm::Tag(0x0028, 0x0009))) {
                // One frame: the increment points at Frame Time, as a camera writes it.
                const char pointer[4] = { 0x18, 0x00, 0x63, 0x10 };
                gdcm::DataElement de(gdcm::Tag(0x0028, 0x0009));
                de.SetVR(gdcm::VR::AT);
                de.SetByteValue(pointer, 4);
                ds.Replace(de);
            }
            if (!ds.FindDataElement(gdcm::Tag(0x0018, 0x1063)))
                put(ds, gdcm::Tag(0x0018, 0x1063), gdcm::VR::DS, "0");
        }

        put(ds, gdcm::Tag(0x0008, 0x2111), gdcm::VR::ST, ascii(derivation, 1024));
        if (restored)
            put_sequence(ds, gdcm::Tag(0x0008, 0x9215), { code_item("113086", "DCM", "Edge enhancement") });
        if (!source.sop_class.empty() && !source.sop_instance.empty()) {
            gdcm::Item reference;
            reference.SetVLToUndefined();
            gdcm::DataSet &nested = reference.GetNestedDataSet();
            put(nested, gdcm::Tag(0x0008, 0x1150), gdcm::VR::UI, source.sop_class);
            put(nested, gdcm::Tag(0x0008, 0x1155), gdcm::VR::UI, source.sop_instance);
            if (source.frames > 1)
                put(nested, gdcm::Tag(0x0008, 0x1160), gdcm::VR::IS, "1");
            put_sequence(nested, gdcm::Tag(0x0040, 0xa170),
                { code_item("121322", "DCM", "Source image for image processing operation") });
            put_sequence(ds, gdcm::Tag(0x0008, 0x2112), { reference });
        }

        // Once lossy, always lossy: the history of the source's pixels goes with them.
        const std::string lossy = text_of(source.attributes, gdcm::Tag(0x0028, 0x2110));
        if (lossy == "01") {
            // Ratio and method as the source recorded them (kept from its attributes).
        } else if (source.lossy_stream) {
            put(ds, gdcm::Tag(0x0028, 0x2110), gdcm::VR::CS, "01");
            std::ostringstream ratio;
            ratio.precision(6);
            ratio << source.compression_ratio;
            put(ds, gdcm::Tag(0x0028, 0x2112), gdcm::VR::DS, ratio.str().substr(0, 16));
            put(ds, gdcm::Tag(0x0028, 0x2114), gdcm::VR::CS, source.lossy_method);
        } else {
            put(ds, gdcm::Tag(0x0028, 0x2110), gdcm::VR::CS, "00");
        }

        // The pixels: uncompressed, interleaved RGB or MONOCHROME2.
        cv::Mat samples;
        if (channels == 3)
            cv::cvtColor(image, samples, cv::COLOR_BGR2RGB);
        else
            samples = image.isContinuous() ? image : image.clone();
        const unsigned bits = sixteen ? 16 : 8;
        put_us(ds, gdcm::Tag(0x0028, 0x0002), static_cast<unsigned>(channels));
        put(ds, gdcm::Tag(0x0028, 0x0004), gdcm::VR::CS, channels == 3 ? "RGB" : "MONOCHROME2");
        if (ophthalmic && channels == 1) // the ophthalmic photograph says how grey is shown
            put(ds, gdcm::Tag(0x2050, 0x0020), gdcm::VR::CS, "IDENTITY");
        if (channels == 3)
            put_us(ds, gdcm::Tag(0x0028, 0x0006), 0);
        put_us(ds, gdcm::Tag(0x0028, 0x0010), static_cast<unsigned>(image.rows));
        put_us(ds, gdcm::Tag(0x0028, 0x0011), static_cast<unsigned>(image.cols));
        put_us(ds, gdcm::Tag(0x0028, 0x0100), bits);
        put_us(ds, gdcm::Tag(0x0028, 0x0101), bits);
        put_us(ds, gdcm::Tag(0x0028, 0x0102), bits - 1);
        put_us(ds, gdcm::Tag(0x0028, 0x0103), 0);
        const std::size_t length = samples.total() * samples.elemSize();
        if (length > std::numeric_limits<std::uint32_t>::max() - 1) {
            why = QStringLiteral("the picture is too large for a DICOM file");
            return {};
        }
        gdcm::DataElement pixels(pixel_data_tag);
        pixels.SetVR(sixteen ? gdcm::VR::OW : gdcm::VR::OB);
        std::vector<char> bytes(
            reinterpret_cast<const char *>(samples.data), reinterpret_cast<const char *>(samples.data) + length);
        if (bytes.size() % 2 != 0)
            bytes.push_back('\0');
        pixels.SetByteValue(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        ds.Replace(pixels);

        file->GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
        if (!source.transfer_syntax.IsExplicit()) {
            // Attributes read without their value representations get them from the
            // dictionary, as the explicit encoding needs.
            gdcm::FileExplicitFilter explicit_filter;
            explicit_filter.SetFile(*file);
            if (!explicit_filter.Change()) {
                why = QStringLiteral("the source's attributes cannot be written again");
                return {};
            }
        }
        std::ostringstream out;
        gdcm::Writer writer;
        writer.SetFile(*file);
        writer.SetStream(out);
        writer.SetCheckFileMetaInformation(true);
        if (!writer.Write()) {
            why = QStringLiteral("the DICOM file could not be encoded");
            return {};
        }
        const std::string encoded = out.str();
        return std::vector<uchar>(encoded.begin(), encoded.end());
    } catch (const std::bad_alloc &) {
        why = QStringLiteral("not enough memory");
    } catch (...) {
        why = QStringLiteral("the DICOM file could not be encoded");
    }
    return {};
}

} // namespace funciones
