#include "parametros_auto.h"

#include "dehaze.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

namespace funciones {

namespace {

using Complex = std::complex<double>;

// The parameter panel's grid: p = 12/50 … 22/50, q = 1/50 … 47/50 and the four values
// its K slider settles on.
constexpr int p_first = 12;
constexpr int p_last = 22;
constexpr int q_first = 1;
constexpr int q_last = 47;
constexpr std::array<double, 4> k_values { 0.01, 0.04, 0.07, 0.09 };

// The kept spectra of an image, read at signed frequencies: v along the rows, u along
// the columns, each anywhere in (-rows/2, rows/2] and (-cols/2, cols/2]. The real
// transform keeps u ≥ 0 only; the rest follows from X(-v, -u) = conj X(v, u).
class SpectrumReader {
public:
    SpectrumReader(const ImageSpectra &spectra, int rows, int cols, int channels)
        : _rows(rows)
        , _cols(cols)
    {
        for (int c = 0; c < channels; ++c)
            _planes.push_back(spectra.spectrum(c));
    }

    int channels() const { return static_cast<int>(_planes.size()); }
    int rows() const { return _rows; }
    int cols() const { return _cols; }
    int half_cols() const { return _cols / 2 + 1; }

    Complex at(int channel, int v, int u) const
    {
        const bool mirrored = u < 0;
        if (mirrored) {
            u = -u;
            v = -v;
        }
        const int i = v >= 0 ? v : _rows + v;
        const Complex z = column(channel, u)[i];
        return mirrored ? std::conj(z) : z;
    }

    // Column u ≥ 0 of the half spectrum: rows values, row frequency i (or i - rows).
    const Complex *column(int channel, int u) const
    {
        return _planes[static_cast<std::size_t>(channel)] + static_cast<std::size_t>(u) * _rows;
    }

private:
    int _rows;
    int _cols;
    std::vector<const Complex *> _planes;
};

int signed_frequency(int index, int n)
{
    return index <= n / 2 ? index : index - n;
}

double transfer(double s_to_p, double c)
{
    return std::exp(-(s_to_p * c));
}

double filter_gain(double h, double K)
{
    return h / (h * h + K / 10.0);
}

// ---------------------------------------------------------------------------------
// The dark surround. A sharp fundus photograph is dark outside its field of view; a
// blur of the model spreads the light of the field into it, the further the stronger
// the blur's long tail. Restored with the right blur, the surround is flat again;
// with too weak a blur a halo stays, with too strong a one the edge rings. Its low
// frequencies carry that, and they are read from a small picture made of the
// lowest frequencies of the whole image, under a Gaussian taper narrow enough that
// the field's sharp edge does not leak into the surround a few pixels off.

struct Surround {
    int rows = 0; // the small picture's grid
    int cols = 0;
    double full_pixels = 0.0; // rows · cols of the image, the transform's scale
    std::vector<Complex> spectrum; // mean of the channels, tapered; rows × cols, row after row
    // The filter depends on s alone: each frequency names its s among the distinct
    // values (-1 for the zero frequency and those left out), which carry the sum of
    // the squared taper over their frequencies.
    std::vector<int> s_index;
    std::vector<double> s_values;
    std::vector<double> s_taper2;
    std::vector<int> background; // pixels of the small picture far enough outside the field
};

// Margin, in pixels of the small picture, between the field and the pixels read:
// with the taper below, the sharp edge leaks less than 1e-5 of its height beyond it.
constexpr double surround_margin = 6.0;
constexpr int surround_size = 256;

int small_length(int full, double factor)
{
    const int wanted = std::max(8, static_cast<int>(full / factor) / 2 * 2);
    int n = cv::getOptimalDFTSize(wanted);
    n += n % 2;
    return std::min(n, full - full % 2);
}

cv::Mat small_picture(const std::vector<Complex> &spectrum, int rows, int cols, double scale)
{
    cv::Mat freq(rows, cols, CV_64FC2, const_cast<Complex *>(spectrum.data()));
    cv::Mat picture;
    cv::dft(freq, picture, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT);
    return picture * (1.0 / scale);
}

Surround read_surround(const SpectrumReader &x)
{
    Surround sur;
    const double factor = std::max(1.0, double(std::max(x.rows(), x.cols())) / surround_size);
    sur.rows = small_length(x.rows(), factor);
    sur.cols = small_length(x.cols(), factor);
    if (sur.rows < 8 || sur.cols < 8)
        return sur;
    sur.full_pixels = double(x.rows()) * double(x.cols());
    const std::size_t n = static_cast<std::size_t>(sur.rows) * static_cast<std::size_t>(sur.cols);
    sur.spectrum.assign(n, Complex());
    sur.s_index.assign(n, -1);
    std::vector<std::vector<Complex>> channel(static_cast<std::size_t>(x.channels()), sur.spectrum);
    std::vector<double> s_of(n, 0.0), taper2_of(n, 0.0);

    // The taper in cycles per small picture, the same along both axes.
    const double longest = std::max(sur.rows, sur.cols);
    const double sigma = longest / 8.0;
    for (int i = 0; i < sur.rows; ++i) {
        const int v = signed_frequency(i, sur.rows);
        if (2 * v == sur.rows)
            continue; // the small grid's Nyquist row holds only one sign
        for (int j = 0; j < sur.cols; ++j) {
            const int u = signed_frequency(j, sur.cols);
            if (2 * u == sur.cols)
                continue;
            const double a = u * longest / sur.cols;
            const double b = v * longest / sur.rows;
            const double t = std::exp(-(a * a + b * b) / (2.0 * sigma * sigma));
            const std::size_t at = static_cast<std::size_t>(i) * sur.cols + j;
            Complex mean;
            for (int c = 0; c < x.channels(); ++c) {
                const Complex z = x.at(c, v, u) * t;
                channel[static_cast<std::size_t>(c)][at] = z;
                mean += z;
            }
            sur.spectrum[at] = mean / double(x.channels());
            s_of[at] = double(u) * u + double(v) * v;
            taper2_of[at] = t * t;
        }
    }
    std::vector<double> distinct;
    for (std::size_t k = 0; k < n; ++k)
        if (s_of[k] > 0.0)
            distinct.push_back(s_of[k]);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    sur.s_values = distinct;
    sur.s_taper2.assign(distinct.size(), 0.0);
    for (std::size_t k = 0; k < n; ++k)
        if (s_of[k] > 0.0) {
            const auto m = std::lower_bound(distinct.begin(), distinct.end(), s_of[k]) - distinct.begin();
            sur.s_index[k] = static_cast<int>(m);
            sur.s_taper2[static_cast<std::size_t>(m)] += taper2_of[k];
        }

    // The field: brighter than a quarter of the way from the dark surround to the
    // field's typical level, in the brightest channel (the red of a fundus, which
    // stays bright where the others darken towards the edge).
    cv::Mat brightest;
    for (const auto &spectrum : channel) {
        const cv::Mat picture = small_picture(spectrum, sur.rows, sur.cols, sur.full_pixels);
        brightest = brightest.empty() ? picture : cv::max(brightest, picture);
    }
    std::vector<double> values(brightest.begin<double>(), brightest.end<double>());
    std::sort(values.begin(), values.end());
    const double dark = values[values.size() / 50];
    const double field = values[values.size() * 3 / 4];
    if (!(field > dark))
        return sur;
    const cv::Mat outside = brightest <= dark + 0.25 * (field - dark);
    cv::Mat distance;
    cv::distanceTransform(outside, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    for (int i = 0; i < sur.rows; ++i)
        for (int j = 0; j < sur.cols; ++j)
            if (distance.at<float>(i, j) >= surround_margin)
                sur.background.push_back(i * sur.cols + j);
    return sur;
}

// How far the surround of the small picture, restored assuming the blur (c, and p
// through `s_to_p`, the distinct s raised to p), is from flat: the variance over the
// background less the share that white noise of power `noise` (of the channels' mean)
// is expected to leave there.
double surround_score(const Surround &sur, const std::vector<double> &s_to_p, double c, double noise)
{
    constexpr double regularisation = 0.004; // weighs little at these low frequencies
    std::vector<double> gain(s_to_p.size());
    double noise_gain = 0.0;
    for (std::size_t m = 0; m < gain.size(); ++m) {
        const double h = transfer(s_to_p[m], c);
        gain[m] = h / (h * h + regularisation);
        noise_gain += gain[m] * gain[m] * sur.s_taper2[m];
    }
    std::vector<Complex> restored(sur.spectrum.size());
    for (std::size_t k = 0; k < restored.size(); ++k)
        if (sur.s_index[k] >= 0)
            restored[k] = sur.spectrum[k] * gain[static_cast<std::size_t>(sur.s_index[k])];
    const cv::Mat picture = small_picture(restored, sur.rows, sur.cols, sur.full_pixels);
    const double *px = picture.ptr<double>();
    double sum = 0.0;
    double sum2 = 0.0;
    for (const int at : sur.background) {
        sum += px[at];
        sum2 += px[at] * px[at];
    }
    const double n = double(sur.background.size());
    const double mean = sum / n;
    return sum2 / n - mean * mean - noise * noise_gain / sur.full_pixels;
}

struct Blur {
    double p = 0.0;
    double c = 0.0;
    bool found = false;
};

// The smallest score over log c, by golden section between lo and hi.
double best_coefficient(const Surround &sur, double p, double noise, double lo, double hi, double &score)
{
    constexpr double golden = 0.6180339887498949;
    std::vector<double> s_to_p(sur.s_values.size());
    for (std::size_t m = 0; m < s_to_p.size(); ++m)
        s_to_p[m] = std::pow(sur.s_values[m], p);
    double a = lo;
    double b = hi;
    double x1 = b - golden * (b - a);
    double x2 = a + golden * (b - a);
    double f1 = surround_score(sur, s_to_p, std::exp(x1), noise);
    double f2 = surround_score(sur, s_to_p, std::exp(x2), noise);
    while (b - a > 0.02) {
        if (f1 <= f2) {
            b = x2;
            x2 = x1;
            f2 = f1;
            x1 = b - golden * (b - a);
            f1 = surround_score(sur, s_to_p, std::exp(x1), noise);
        } else {
            a = x1;
            x1 = x2;
            f1 = f2;
            x2 = a + golden * (b - a);
            f2 = surround_score(sur, s_to_p, std::exp(x2), noise);
        }
    }
    score = std::min(f1, f2);
    return std::exp(f1 <= f2 ? x1 : x2);
}

Blur estimate_blur(const Surround &sur, double noise)
{
    Blur blur;
    if (sur.background.size() < std::max<std::size_t>(200, sur.spectrum.size() / 50))
        return blur;
    const double unblurred = surround_score(sur, std::vector<double>(sur.s_values.size(), 1.0), 0.0, noise);
    double best = unblurred;
    const auto try_p = [&](double p) {
        double score = 0.0;
        const double c = best_coefficient(sur, p, noise, std::log(1e-4), std::log(5.0), score);
        if (score < best) {
            best = score;
            blur.p = p;
            blur.c = c;
        }
    };
    for (int step = 0; step <= 10; ++step)
        try_p(0.20 + 0.03 * step);
    if (blur.c > 0.0) {
        const double centre = blur.p;
        for (const double d : { -0.02, -0.01, 0.01, 0.02 })
            if (centre + d >= 0.2 - 1e-9 && centre + d <= 0.5 + 1e-9)
                try_p(centre + d);
    }
    // A blur counts when restoring it takes away at least half of what the surround
    // holds beyond flat.
    blur.found = blur.c > 0.0 && best < 0.5 * unblurred;
    if (!blur.found)
        blur = Blur();
    return blur;
}

// ---------------------------------------------------------------------------------
// The power spectrum, in rings of the image's own frequencies: what the restoration
// does to each ring depends on s alone.

struct Rings {
    std::vector<double> s; // mean s of the ring
    std::vector<double> count; // frequencies of the whole plane in it
    std::vector<double> power; // mean over the channels of |X|² / (rows · cols)
    double noise = 0.0; // floor of `power` (white noise power per channel)
    double mean_noise = 0.0; // floor of the channels' mean
};

constexpr double ring_ratio = 1.06;

// The median of a set of positive values, from a histogram of their logarithms
// (about 0.2 % steps), so the many values of a large image need no sorting.
class LogMedian {
public:
    void add(double value)
    {
        if (!(value > 0.0))
            value = std::numeric_limits<double>::min();
        const double at = std::log2(value) * steps_per_octave - low;
        const auto bin = static_cast<std::size_t>(std::clamp(at, 0.0, double(_bins.size() - 1)));
        ++_bins[bin];
        ++_count;
    }
    double median() const
    {
        std::uint64_t seen = 0;
        for (std::size_t b = 0; b < _bins.size(); ++b) {
            seen += _bins[b];
            if (2 * seen >= _count)
                return std::exp2((double(b) + 0.5 + low) / steps_per_octave);
        }
        return 0.0;
    }

private:
    static constexpr double steps_per_octave = 256.0;
    static constexpr double low = -80.0 * steps_per_octave;
    std::vector<std::uint64_t> _bins = std::vector<std::uint64_t>(160 * 256, 0);
    std::uint64_t _count = 0;
};

Rings read_rings(const SpectrumReader &x)
{
    Rings rings;
    const int rows = x.rows();
    const int cols = x.cols();
    const double half_r = rows / 2;
    const double half_c = cols / 2;
    const double s_max = half_r * half_r + half_c * half_c;
    const double k_max = std::sqrt(s_max);
    const int ring_count = 2 + static_cast<int>(std::log(std::max(1.0, k_max)) / std::log(ring_ratio));
    std::vector<double> s_sum(static_cast<std::size_t>(ring_count), 0.0);
    std::vector<double> count(s_sum), power(s_sum);
    // The ring of each k, looked up in steps of 1/8.
    std::vector<int> ring_of(static_cast<std::size_t>(8.0 * k_max) + 2);
    for (std::size_t i = 0; i < ring_of.size(); ++i) {
        const double k = std::max(1.0, i / 8.0);
        ring_of[i] = std::min(ring_count - 1, static_cast<int>(std::log(k) / std::log(ring_ratio)));
    }
    std::vector<LogMedian> floors(static_cast<std::size_t>(x.channels()));
    LogMedian mean_floor;

    // Every column of a small image; of a large one enough columns, evenly spread, for
    // some million frequencies a channel.
    const int half = x.half_cols();
    const int stride = std::max(1, static_cast<int>(double(rows) * half / 2.0e6));
    const double scale = 1.0 / (double(rows) * double(cols));
    const double n_channels = x.channels();
    for (int u = 0; u < half; u += stride) {
        // The half spectrum holds ±u once, except its first and (even width) last column.
        const double weight = (u == 0 || 2 * u == cols) ? 1.0 : 2.0;
        for (int i = 0; i < rows; ++i) {
            const int v = signed_frequency(i, rows);
            const double s = double(u) * u + double(v) * v;
            if (s == 0.0)
                continue;
            double p = 0.0;
            Complex mean;
            for (int c = 0; c < x.channels(); ++c) {
                const Complex z = x.column(c, u)[i];
                p += std::norm(z);
                mean += z;
            }
            p *= scale / n_channels;
            const int r = ring_of[static_cast<std::size_t>(std::sqrt(s) * 8.0)];
            s_sum[static_cast<std::size_t>(r)] += weight * s;
            count[static_cast<std::size_t>(r)] += weight;
            power[static_cast<std::size_t>(r)] += weight * p;
            if (s >= 0.6 * s_max) {
                for (int c = 0; c < x.channels(); ++c)
                    floors[static_cast<std::size_t>(c)].add(std::norm(x.column(c, u)[i]) * scale);
                mean_floor.add(std::norm(mean / n_channels) * scale);
            }
        }
    }
    for (int r = 0; r < ring_count; ++r)
        if (count[static_cast<std::size_t>(r)] > 0.0) {
            const double n = count[static_cast<std::size_t>(r)];
            rings.s.push_back(s_sum[static_cast<std::size_t>(r)] / n);
            rings.count.push_back(n);
            rings.power.push_back(power[static_cast<std::size_t>(r)] / n);
        }
    // |X|² of white noise is exponentially distributed: its mean is the median / ln 2.
    for (const auto &f : floors)
        rings.noise += f.median() / std::log(2.0) / n_channels;
    rings.mean_noise = mean_floor.median() / std::log(2.0);
    return rings;
}

// ---------------------------------------------------------------------------------
// The choice. For a blur H0 and white noise of power N, the restoration W of a ring
// of observed power P leaves the expected squared error W² P - 2 W X + S, with S the
// sharp picture's power, S = (P - N) / H0², and X = S · H0. S is read from the rings
// where the picture stands clear of the noise and extended by a power law beyond.
// With no blur found the error is taken against the picture itself (N = 0, H0 = 1):
// the setting that changes it least.

struct Choice {
    double p = 0.34;
    double q = 0.6;
    double K = 0.07;
    double error = 0.0;
    double identity_error = 0.0;
};

Choice choose(const Rings &rings, const Blur &blur)
{
    const std::size_t n = rings.s.size();
    const double noise = blur.found ? rings.noise : 0.0;
    std::vector<double> h0(n, 1.0), sharp(n, 0.0), cross(n, 0.0);
    for (std::size_t b = 0; b < n; ++b)
        if (blur.found)
            h0[b] = transfer(std::pow(rings.s[b], blur.p), blur.c);

    // A power law S = e^a · k^-g through the rings well above the noise.
    double sw = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (std::size_t b = 0; b < n; ++b) {
        if (!(rings.power[b] > 3.0 * noise) || rings.s[b] < 36.0)
            continue;
        const double x = 0.5 * std::log(rings.s[b]);
        const double y = std::log((rings.power[b] - noise) / (h0[b] * h0[b]));
        sw += 1.0;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double det = sw * sxx - sx * sx;
    const bool law = sw >= 4.0 && det > 0.0;
    const double slope = law ? (sw * sxy - sx * sy) / det : 0.0;
    const double intercept = law ? (sy - slope * sx) / sw : 0.0;
    for (std::size_t b = 0; b < n; ++b) {
        const double seen = std::max(0.0, rings.power[b] - noise) / (h0[b] * h0[b]);
        double s = seen;
        if (!(rings.power[b] > 3.0 * noise))
            s = law ? std::min(seen, std::exp(intercept + slope * 0.5 * std::log(rings.s[b]))) : seen;
        sharp[b] = s;
        cross[b] = s * h0[b];
    }

    Choice best;
    best.error = std::numeric_limits<double>::infinity();
    for (std::size_t b = 0; b < n; ++b)
        best.identity_error += rings.count[b] * (rings.power[b] - 2.0 * cross[b] + sharp[b]);
    std::vector<double> s_to_p(n), h(n);
    for (int ip = p_first; ip <= p_last; ++ip) {
        const double p = ip / 50.0;
        for (std::size_t b = 0; b < n; ++b)
            s_to_p[b] = std::pow(rings.s[b], p);
        for (int iq = q_first; iq <= q_last; ++iq) {
            const double q = iq / 50.0;
            const double c = transfer_coefficient(p, q);
            for (std::size_t b = 0; b < n; ++b)
                h[b] = transfer(s_to_p[b], c);
            for (const double K : k_values) {
                double error = 0.0;
                for (std::size_t b = 0; b < n; ++b) {
                    const double w = filter_gain(h[b], K);
                    error += rings.count[b] * (w * w * rings.power[b] - 2.0 * w * cross[b] + sharp[b]);
                }
                if (error < best.error) {
                    best.error = error;
                    best.p = p;
                    best.q = q;
                    best.K = K;
                }
            }
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------
// JPEG's 8 × 8 blocks: their high-frequency DCT coefficients are quantised away, so
// taken on the block grid they hold far less than taken across it.

bool has_jpeg_block_grid(const cv::Mat &image)
{
    if (image.depth() != CV_8U || image.rows < 64 || image.cols < 64)
        return false;
    cv::Mat luma;
    if (image.channels() == 3)
        cv::cvtColor(image, luma, cv::COLOR_BGR2GRAY);
    else if (image.channels() == 4)
        cv::cvtColor(image, luma, cv::COLOR_BGRA2GRAY);
    else
        luma = image;
    // Blocks spread over the picture, some thousands of them.
    const int step = std::max(1, static_cast<int>(std::sqrt(double(image.rows) * image.cols / 64.0 / 4000.0)));
    double on_grid = 0.0;
    double across = 0.0;
    cv::Mat block(8, 8, CV_32F);
    cv::Mat coefficients;
    const auto high_energy = [&](int r0, int c0) {
        luma(cv::Rect(c0, r0, 8, 8)).convertTo(block, CV_32F);
        cv::dct(block, coefficients);
        double e = 0.0;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
                if (i + j >= 7)
                    e += double(coefficients.at<float>(i, j)) * coefficients.at<float>(i, j);
        return e;
    };
    for (int br = 0; br + 2 < image.rows / 8; br += step)
        for (int bc = 0; bc + 2 < image.cols / 8; bc += step) {
            on_grid += high_energy(8 * br, 8 * bc);
            across += high_energy(8 * br + 4, 8 * bc + 4);
        }
    return across > 0.0 && on_grid < 0.5 * across;
}

ParameterSuggestion suggest_from(const cv::Mat &image, const ImageSpectra &spectra)
{
    ParameterSuggestion out;
    const SpectrumReader reader(spectra, image.rows, image.cols, image.channels());
    const Rings rings = read_rings(reader);
    const Surround surround = read_surround(reader);
    const Blur blur = estimate_blur(surround, rings.mean_noise);
    const Choice choice = choose(rings, blur);
    out.p = choice.p;
    out.q = choice.q;
    out.K = choice.K;
    out.estimates.blur_found = blur.found;
    out.estimates.blur_p = blur.p;
    out.estimates.blur_c = blur.c;
    out.estimates.noise = std::sqrt(rings.noise);
    out.estimates.compressed = has_jpeg_block_grid(image);
    out.estimates.predicted_error_ratio = choice.identity_error > 0.0 ? choice.error / choice.identity_error : 1.0;
    out.estimates.field_edge_found = !surround.background.empty();
    return out;
}

} // namespace

ParameterSuggestion suggest_parameters(const cv::Mat &image, const ImageSpectra &spectra)
{
    if (!spectra.holds(image))
        return suggest_parameters(image);
    if (image.empty())
        return {};
    return suggest_from(image, spectra);
}

ParameterSuggestion suggest_parameters(const cv::Mat &image)
{
    if (image.empty())
        return {};
    // Pixels the image does not own cannot be tied to kept spectra.
    const cv::Mat owned = image.u ? image : image.clone();
    ImageSpectra spectra;
    compute_image_spectra(owned, spectra);
    return suggest_from(owned, spectra);
}

} // namespace funciones
