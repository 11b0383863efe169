#include "compresion.h"

#include "funciones/base/recursos.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <turbojpeg.h>
#include <vector>

namespace funciones {

namespace {

// The luma weights of JPEG's colour conversion (BT.601), for B, G, R.
constexpr double luma_b = 0.114;
constexpr double luma_g = 0.587;
constexpr double luma_r = 0.299;
// With the same white noise in each channel, the luma's variance is this share of a
// channel's.
constexpr double luma_noise_share = luma_b * luma_b + luma_g * luma_g + luma_r * luma_r;

// The standard luma quantisation table, row after row (rows are vertical
// frequencies), which the common encoder scales by the quality.
constexpr std::array<int, 64> luma_table { 16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16,
    24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113,
    92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99 };

constexpr int first_quality = 50;
constexpr int last_quality = 97;
constexpr int ghost_crop = 96;
constexpr int error_crop = 128;

// A BGR (or grey) picture of 8-bit samples: BGRA loses its alpha.
cv::Mat colour_or_grey(const cv::Mat &image)
{
    if (image.channels() == 4) {
        cv::Mat bgr;
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    }
    return image;
}

double luma_at(const uchar *px, int channels)
{
    return channels == 1 ? px[0] : luma_b * px[0] + luma_g * px[1] + luma_r * px[2];
}

// The luma of row r's first samples (as many as `out` holds), in 1/256 of a grey
// level: steps are only compared with steps.
void luma_row(const cv::Mat &picture, int r, std::vector<int> &out)
{
    const int channels = picture.channels();
    const uchar *row = picture.ptr<uchar>(r);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const uchar *px = row + k * static_cast<std::size_t>(channels);
        out[k] = channels == 1 ? 256 * px[0] : 29 * px[0] + 150 * px[1] + 77 * px[2];
    }
}

// Which of the eight columns (or rows) begins a block: the one after the largest mean
// step; `contrast` is how far that step stands out from the mean of the other seven.
// Some 64 lines across the picture say it as well as all of them.
int block_phase(const cv::Mat &picture, bool along_rows, double &contrast)
{
    std::array<double, 8> step {};
    if (along_rows) {
        std::vector<int> luma(static_cast<std::size_t>(picture.cols));
        for (int r = 0; r < picture.rows; r += std::max(3, picture.rows / 64) | 1) {
            luma_row(picture, r, luma);
            std::array<std::int64_t, 8> sums {};
            for (int c = 0; c + 1 < picture.cols; ++c)
                sums[static_cast<std::size_t>(c % 8)] += std::abs(luma[c + 1] - luma[c]);
            for (std::size_t k = 0; k < 8; ++k)
                step[k] += double(sums[k]);
        }
    } else {
        // Bands of 16 rows (two blocks) spread down the picture, each read along
        // a stretch of its rows about the middle: memory read in order, every row
        // phase in each band.
        const int length = std::min(picture.cols, 1024);
        const int first_column = (picture.cols - length) / 2;
        std::vector<int> above(static_cast<std::size_t>(length));
        std::vector<int> below(above.size());
        const cv::Mat stretch = picture.colRange(first_column, first_column + length);
        const int bands = std::max(1, picture.rows / 16);
        const int band_stride = std::max(1, bands / 32);
        for (int band = 0; band < bands; band += band_stride) {
            const int r0 = band * 16;
            luma_row(stretch, r0, above);
            for (int r = r0; r + 1 < std::min(picture.rows, r0 + 17); ++r) {
                luma_row(stretch, r + 1, below);
                std::int64_t sum = 0;
                for (std::size_t k = 0; k < above.size(); ++k)
                    sum += std::abs(below[k] - above[k]);
                step[static_cast<std::size_t>(r % 8)] += double(sum);
                std::swap(above, below);
            }
        }
    }
    const auto edge = std::max_element(step.begin(), step.end());
    const double others = (std::accumulate(step.begin(), step.end(), 0.0) - *edge) / 7.0;
    contrast = others > 0.0 ? *edge / others : 1.0;
    return (static_cast<int>(edge - step.begin()) + 1) % 8;
}

// 4:2:0 colour is kept in 16 × 16 blocks: of the two phases mod 16 that agree with
// the luma's phase mod 8, the one where the colour differences step most.
int colour_block_phase(const cv::Mat &picture, bool along_rows, int phase)
{
    if (picture.channels() == 1)
        return phase;
    const auto chroma = [](const uchar *px) { return 0.5 * px[2] - 0.4187 * px[1] - 0.0813 * px[0]; };
    std::array<double, 2> step {};
    if (along_rows) {
        for (int r = 0; r < picture.rows; r += std::max(3, picture.rows / 128) | 1) {
            const uchar *row = picture.ptr<uchar>(r);
            for (int c = phase; c < picture.cols; c += 8)
                if (c > 0)
                    step[static_cast<std::size_t>(((c - phase) / 8) % 2)]
                        += std::abs(chroma(row + c * 3) - chroma(row + (c - 1) * 3));
        }
    } else {
        for (int r = std::max(phase, 1); r < picture.rows; r += 8) {
            const uchar *row = picture.ptr<uchar>(r);
            const uchar *previous = picture.ptr<uchar>(r - 1);
            for (int c = 0; c < picture.cols; c += std::max(3, picture.cols / 128) | 1)
                step[static_cast<std::size_t>(((r - phase) / 8) % 2)]
                    += std::abs(chroma(row + c * 3) - chroma(previous + c * 3));
        }
    }
    // Steps at phase, phase + 16, ... against phase + 8, phase + 24, ...
    return step[0] >= step[1] ? phase : phase + 8;
}

struct TjDeleter {
    void operator()(void *h) const { tjDestroy(static_cast<tjhandle>(h)); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// Compresses the picture at `quality` with the common encoder's settings (its tables,
// 4:2:0 colour, the accurate integer transforms) and decodes it again.
class JpegRoundTrip {
public:
    JpegRoundTrip()
        : _compress(tjInitCompress())
        , _decompress(tjInitDecompress())
    {
    }
    bool ready() const { return _compress && _decompress; }

    bool run(const cv::Mat &picture, int quality, cv::Mat &decoded) const
    {
        const bool grey = picture.channels() == 1;
        const int format = grey ? TJPF_GRAY : TJPF_BGR;
        unsigned char *bytes = nullptr;
        unsigned long size = 0;
        const int failed = tjCompress2(_compress.get(), picture.data, picture.cols, static_cast<int>(picture.step),
            picture.rows, format, &bytes, &size, grey ? TJSAMP_GRAY : TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
        const std::unique_ptr<unsigned char, decltype(&tjFree)> owned(bytes, &tjFree);
        if (failed)
            return false;
        decoded.create(picture.size(), picture.type());
        return tjDecompress2(_decompress.get(), bytes, size, decoded.data, decoded.cols, static_cast<int>(decoded.step),
                   decoded.rows, format, TJFLAG_ACCURATEDCT)
            == 0;
    }

private:
    TjHandle _compress;
    TjHandle _decompress;
};

// An L × L crop about the picture's centre whose first row and column fall on the
// given phases (mod 16); empty when the picture is too small.
cv::Mat centred_crop(const cv::Mat &picture, int wanted, int row_phase, int column_phase)
{
    const int length = std::min({ wanted, (picture.rows - 16) / 16 * 16, (picture.cols - 16) / 16 * 16 });
    if (length < 64)
        return {};
    int r0 = (picture.rows - length) / 2;
    int c0 = (picture.cols - length) / 2;
    r0 -= ((r0 - row_phase) % 16 + 16) % 16;
    c0 -= ((c0 - column_phase) % 16 + 16) % 16;
    r0 += r0 < 0 ? 16 : 0;
    c0 += c0 < 0 ? 16 : 0;
    return picture(cv::Rect(c0, r0, length, length));
}

double luma_squared_error(const cv::Mat &a, const cv::Mat &b)
{
    double sum = 0.0;
    const int channels = a.channels();
    for (int r = 0; r < a.rows; ++r) {
        const uchar *x = a.ptr<uchar>(r);
        const uchar *y = b.ptr<uchar>(r);
        for (int c = 0; c < a.cols * channels; c += channels) {
            const double d = luma_at(x + c, channels) - luma_at(y + c, channels);
            sum += d * d;
        }
    }
    return sum / (double(a.rows) * a.cols);
}

// The quality whose re-compression leaves a crop on the grid nearly as it is: the
// coefficients it holds are already multiples of that quality's steps, so they come
// back unchanged, while coarser and finer qualities round each of them again. How
// much re-compression changes a picture falls smoothly with the quality, so the
// saved one stands out far below the trend of the qualities three steps to either
// side (nearer ones may share most of its steps).
int saved_quality(const cv::Mat &picture, const JpegTraces &traces)
{
    const cv::Mat crop = centred_crop(picture, ghost_crop, traces.row_phase, traces.column_phase).clone();
    if (crop.empty())
        return 0;
    // Each quality on whichever thread takes it, with a codec of its own; a failed
    // round trip marks its quality as unknown (NaN), which never stands out.
    std::array<double, 101> change {};
    constexpr int tried_from = first_quality - 3;
    parallel_for(last_quality + 3 - tried_from + 1, [&](int begin, int end, int) {
        const JpegRoundTrip codec;
        cv::Mat decoded;
        for (int k = begin; k < end; ++k) {
            const int q = tried_from + k;
            change[static_cast<std::size_t>(q)] = codec.ready() && codec.run(crop, q, decoded)
                ? luma_squared_error(crop, decoded)
                : std::numeric_limits<double>::quiet_NaN();
        }
    });
    const auto at = [&](int k) { return change[static_cast<std::size_t>(k)]; };
    int best = 0;
    double best_ratio = 0.25;
    for (int q = first_quality; q <= last_quality; ++q) {
        const double trend = std::sqrt(at(q - 3) * at(q + 3));
        if (trend > 0.0 && at(q) < best_ratio * trend) {
            best_ratio = at(q) / trend;
            best = q;
        }
    }
    return best;
}

// The error of compressing at `quality` a crop four samples off the grid: the
// picture's own detail, rounded to the steps of that quality, as the first
// compression rounded it.
cv::Mat compression_error_power(const cv::Mat &picture, const JpegTraces &traces, const JpegRoundTrip &codec)
{
    const cv::Mat crop = centred_crop(picture, error_crop, traces.row_phase + 4, traces.column_phase + 4).clone();
    cv::Mat decoded;
    if (crop.empty() || !codec.run(crop, traces.quality, decoded))
        return {};
    cv::Mat error;
    cv::subtract(decoded, crop, error, cv::noArray(), CV_64F);
    std::vector<cv::Mat> channels;
    cv::split(error, channels);
    cv::Mat power = cv::Mat::zeros(crop.size(), CV_64F);
    const double scale = 1.0 / (double(crop.rows) * crop.cols * double(channels.size()));
    for (const cv::Mat &channel : channels) {
        cv::Mat spectrum;
        cv::dft(channel, spectrum, cv::DFT_COMPLEX_OUTPUT);
        for (int r = 0; r < power.rows; ++r) {
            const auto *z = spectrum.ptr<cv::Vec2d>(r);
            auto *p = power.ptr<double>(r);
            for (int c = 0; c < power.cols; ++c)
                p[c] += (z[c][0] * z[c][0] + z[c][1] * z[c][1]) * scale;
        }
    }
    return power;
}

// Variance of Q · round(x / Q) for x of standard deviation sd.
double quantised_variance(double sd, double step)
{
    double v = 0.0;
    for (int k = 1; k < 200; ++k) {
        const double p = 0.5 * std::erfc((k - 0.5) * step / (sd * std::sqrt(2.0)))
            - 0.5 * std::erfc((k + 0.5) * step / (sd * std::sqrt(2.0)));
        if (p < 1e-16 && k * step > 8.0 * sd)
            break;
        v += 2.0 * p * (k * step) * (k * step);
    }
    return v;
}

// The deviation whose quantisation to `step` leaves the variance `variance`.
double deviation_from_quantised(double variance, double step)
{
    double lo = 0.01;
    double hi = 64.0;
    if (quantised_variance(hi, step) < variance)
        return hi;
    for (int i = 0; i < 50; ++i) {
        const double mid = 0.5 * (lo + hi);
        (quantised_variance(mid, step) < variance ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// The orthonormal 8-point DCT that JPEG uses, row u holding frequency u.
std::array<double, 64> jpeg_dct_matrix()
{
    std::array<double, 64> dct {};
    for (int u = 0; u < 8; ++u)
        for (int i = 0; i < 8; ++i)
            dct[static_cast<std::size_t>(u * 8 + i)]
                = (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * i + 1) * u * M_PI / 16.0);
    return dct;
}

struct Position {
    int u, v;
};
// The coefficients kept of each block, in this order: those whose energy says how much
// detail the block holds, those whose spread measures the noise, and those of the highest
// frequencies, rounded to zero everywhere, which hold only the decoder's own rounding.
constexpr std::array<Position, 3> activity_positions { { { 0, 1 }, { 1, 0 }, { 1, 1 } } };
constexpr std::array<Position, 9> measured_positions { { { 0, 2 }, { 2, 0 }, { 1, 2 }, { 2, 1 }, { 2, 2 }, { 0, 3 },
    { 3, 0 }, { 1, 3 }, { 3, 1 } } };
constexpr std::array<Position, 3> rounded_positions { { { 6, 7 }, { 7, 6 }, { 7, 7 } } };
using KeptCoefficients = std::array<double, 15>;

// The kept coefficients of one 8×8 block of luma.
KeptCoefficients block_coefficients(const std::array<double, 64> &block, const std::array<double, 64> &dct)
{
    // T = C · B, then each coefficient (u, v) = row u of T times row v of C.
    std::array<double, 64> rows_done {};
    for (int u = 0; u < 8; ++u)
        for (int j = 0; j < 8; ++j) {
            double t = 0.0;
            for (int i = 0; i < 8; ++i)
                t += dct[static_cast<std::size_t>(u * 8 + i)] * block[static_cast<std::size_t>(i * 8 + j)];
            rows_done[static_cast<std::size_t>(u * 8 + j)] = t;
        }
    const auto coefficient = [&](Position p) {
        double sum = 0.0;
        for (int j = 0; j < 8; ++j)
            sum += rows_done[static_cast<std::size_t>(p.u * 8 + j)] * dct[static_cast<std::size_t>(p.v * 8 + j)];
        return sum;
    };
    KeptCoefficients kept {};
    std::size_t n = 0;
    for (const Position p : activity_positions)
        kept[n++] = coefficient(p);
    for (const Position p : measured_positions)
        kept[n++] = coefficient(p);
    for (const Position p : rounded_positions)
        kept[n++] = coefficient(p);
    return kept;
}

// Every `stride`-th block of the compression's grid: its mean luma and kept coefficients.
struct BlockSamples {
    std::vector<double> means;
    std::vector<KeptCoefficients> coefficients;
};

BlockSamples sample_blocks(
    const cv::Mat &picture, const JpegTraces &traces, int block_cols, std::size_t blocks, std::size_t stride)
{
    const std::array<double, 64> dct = jpeg_dct_matrix();
    const int channels = picture.channels();
    const int read = static_cast<int>((blocks + stride - 1) / stride);
    BlockSamples samples;
    samples.means.resize(static_cast<std::size_t>(read));
    samples.coefficients.resize(static_cast<std::size_t>(read));
    parallel_for(read, [&](int begin, int end, int) {
        std::array<double, 64> block {};
        for (int k = begin; k < end; ++k) {
            const std::size_t b = static_cast<std::size_t>(k) * stride;
            const int r0 = traces.row_phase + 8 * static_cast<int>(b / static_cast<std::size_t>(block_cols));
            const int c0 = traces.column_phase + 8 * static_cast<int>(b % static_cast<std::size_t>(block_cols));
            double mean = 0.0;
            for (int i = 0; i < 8; ++i) {
                const uchar *row = picture.ptr<uchar>(r0 + i) + c0 * channels;
                for (int j = 0; j < 8; ++j) {
                    const double y = luma_at(row + j * channels, channels);
                    block[static_cast<std::size_t>(i * 8 + j)] = y;
                    mean += y;
                }
            }
            samples.coefficients[static_cast<std::size_t>(k)] = block_coefficients(block, dct);
            samples.means[static_cast<std::size_t>(k)] = mean / 64.0;
        }
    });
    return samples;
}

// The flattest twentieth of the blocks inside the field, by their low-frequency energy;
// none when too few blocks are inside it to measure.
std::vector<std::size_t> flat_blocks_inside(const BlockSamples &samples)
{
    // Inside the field: the brighter 60 % of the blocks (a fundus photograph's dark
    // surround is clipped at black, which hides its noise).
    std::vector<double> sorted = samples.means;
    const auto cut = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 2 / 5);
    std::nth_element(sorted.begin(), cut, sorted.end());
    const double inside_from = *cut;
    std::vector<std::size_t> inside;
    std::vector<double> activities;
    for (std::size_t b = 0; b < samples.means.size(); ++b)
        if (samples.means[b] > inside_from) {
            inside.push_back(b);
            const auto &c = samples.coefficients[b];
            activities.push_back(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
        }
    if (inside.size() < 200)
        return {};
    std::vector<double> order = activities;
    const auto flat_cut = order.begin() + static_cast<std::ptrdiff_t>(order.size() / 20);
    std::nth_element(order.begin(), flat_cut, order.end());
    const double flat_below = *flat_cut;
    std::vector<std::size_t> flat;
    for (std::size_t i = 0; i < inside.size(); ++i)
        if (activities[i] <= flat_below)
            flat.push_back(inside[i]);
    return flat;
}

// The variance of kept coefficient `index` across the blocks `flat`.
double coefficient_variance(const BlockSamples &samples, const std::vector<std::size_t> &flat, std::size_t index)
{
    double sum = 0.0;
    double sum2 = 0.0;
    for (const std::size_t b : flat) {
        const double x = samples.coefficients[b][index];
        sum += x;
        sum2 += x * x;
    }
    const double n = double(flat.size());
    return sum2 / n - (sum / n) * (sum / n);
}

// The white noise under the compression. In a block without detail a coefficient of
// low frequency, where the steps are small, is the noise rounded to its step; its
// variance across the flattest blocks inside the field gives the noise back. Detail
// those blocks still hold only adds to it, so this bounds the noise from above (the
// high-frequency floor, from which compression took the noise away, bounds it from
// below). The decoder's own rounding is read where every coefficient is rounded to
// zero and taken off.
double noise_under_compression(const cv::Mat &picture, const JpegTraces &traces)
{
    constexpr std::size_t most_blocks = 10000;
    const int block_rows = (picture.rows - traces.row_phase) / 8;
    const int block_cols = (picture.cols - traces.column_phase) / 8;
    const std::size_t blocks = static_cast<std::size_t>(std::max(0, block_rows)) * std::max(0, block_cols);
    if (blocks < 200)
        return 0.0;
    const std::size_t stride = (blocks + most_blocks - 1) / most_blocks;
    const BlockSamples samples = sample_blocks(picture, traces, block_cols, blocks, stride);
    const std::vector<std::size_t> flat = flat_blocks_inside(samples);
    if (flat.empty())
        return 0.0;
    constexpr std::size_t first_measured = activity_positions.size();
    constexpr std::size_t first_rounded = first_measured + measured_positions.size();
    double decoder_rounding = 0.0;
    for (std::size_t i = 0; i < rounded_positions.size(); ++i)
        decoder_rounding += coefficient_variance(samples, flat, first_rounded + i) / double(rounded_positions.size());
    std::vector<double> deviations;
    for (std::size_t i = 0; i < measured_positions.size(); ++i) {
        const double v = coefficient_variance(samples, flat, first_measured + i) - decoder_rounding;
        if (v > 0.0)
            deviations.push_back(deviation_from_quantised(
                v, jpeg_luma_step(traces.quality, measured_positions[i].u, measured_positions[i].v)));
    }
    if (deviations.empty())
        return 0.0;
    const auto middle = deviations.begin() + static_cast<std::ptrdiff_t>(deviations.size() / 2);
    std::nth_element(deviations.begin(), middle, deviations.end());
    const double luma_deviation = *middle;
    return picture.channels() == 1 ? luma_deviation : luma_deviation / std::sqrt(luma_noise_share);
}

} // namespace

int jpeg_luma_step(int quality, int u, int v)
{
    quality = std::clamp(quality, 1, 100);
    const long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    const long step = (luma_table[static_cast<std::size_t>(u * 8 + v)] * scale + 50) / 100;
    return static_cast<int>(std::clamp(step, 1L, 255L));
}

JpegTraces read_jpeg_traces(const cv::Mat &image)
{
    JpegTraces traces;
    if (image.empty() || image.depth() != CV_8U || image.rows < 64 || image.cols < 64
        || (image.channels() != 1 && image.channels() != 3 && image.channels() != 4))
        return traces;
    const cv::Mat picture = colour_or_grey(image);
    double across_columns = 1.0;
    double across_rows = 1.0;
    traces.column_phase = block_phase(picture, true, across_columns);
    traces.row_phase = block_phase(picture, false, across_rows);
    // Block edges a fifth above the other steps are JPEG's; fainter ones (fine
    // qualities) count when re-compression finds the quality.
    const double contrast = std::max(across_columns, across_rows);
    traces.grid_found = contrast > 1.2;
    if (contrast < 1.05)
        return traces;
    traces.column_phase = colour_block_phase(picture, true, traces.column_phase);
    traces.row_phase = colour_block_phase(picture, false, traces.row_phase);
    const JpegRoundTrip codec;
    if (!codec.ready())
        return traces;
    traces.quality = saved_quality(picture, traces);
    if (traces.quality > 0)
        traces.error_power = compression_error_power(picture, traces, codec);
    if (traces.error_power.empty()) {
        traces.quality = 0;
        return traces;
    }
    traces.grid_found = true;
    traces.noise_bound = noise_under_compression(picture, traces);
    return traces;
}

} // namespace funciones
