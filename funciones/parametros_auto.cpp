#include "parametros_auto.h"

#include "compresion.h"
#include "dehaze.h"
#include "recursos.h"
#include "transferencia.h"

#include <opencv2/imgproc.hpp>

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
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

struct FftwFree {
    void operator()(void *p) const { fftw_free(p); }
};
template <typename T> using FftwBuffer = std::unique_ptr<T[], FftwFree>;

template <typename T> FftwBuffer<T> fftw_buffer(std::size_t count)
{
    auto *p = static_cast<T *>(fftw_malloc(std::max<std::size_t>(count, 1) * sizeof(T)));
    if (!p)
        throw std::bad_alloc();
    return FftwBuffer<T>(p);
}

// The small picture's inverse real transform: rows × (cols / 2 + 1) coefficients to
// rows × cols samples, unnormalised, on one thread. Planned under the process's
// planner lock with FFTW_ESTIMATE, which picks the same algorithm every time, and run
// on buffers from fftw_buffer, aligned as the planned ones.
class SmallInverse {
public:
    SmallInverse(int rows, int cols)
    {
        auto in = fftw_buffer<Complex>(static_cast<std::size_t>(rows) * (cols / 2 + 1));
        auto out = fftw_buffer<double>(static_cast<std::size_t>(rows) * cols);
        const std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        prepare_fftw_planner(1);
        _plan = fftw_plan_dft_c2r_2d(
            rows, cols, reinterpret_cast<fftw_complex *>(in.get()), out.get(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        _forward = fftw_plan_dft_r2c_2d(
            rows, cols, out.get(), reinterpret_cast<fftw_complex *>(in.get()), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        if (!_plan || !_forward)
            throw std::runtime_error("No se pudo preparar la transformada de Fourier");
    }
    ~SmallInverse()
    {
        const std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        fftw_destroy_plan(_plan);
        if (_forward)
            fftw_destroy_plan(_forward);
    }
    SmallInverse(const SmallInverse &) = delete;
    SmallInverse &operator=(const SmallInverse &) = delete;

    // Overwrites `in`.
    void run(Complex *in, double *out) const { fftw_execute_dft_c2r(_plan, reinterpret_cast<fftw_complex *>(in), out); }

    void forward(double *in, Complex *out) const
    {
        fftw_execute_dft_r2c(_forward, in, reinterpret_cast<fftw_complex *>(out));
    }

private:
    fftw_plan _plan = nullptr;
    fftw_plan _forward = nullptr;
};

// The weights of the picture read for the surround: the luma of JPEG (and of
// BT.601) for a BGR picture, whose colour differences JPEG keeps at half resolution
// and quantises more coarsely; the mean of the channels otherwise.
double luma_weight(int channel, int channels)
{
    if (channels != 3)
        return 1.0 / channels;
    constexpr double bgr[] = { 0.114, 0.587, 0.299 };
    return bgr[channel];
}

struct Surround {
    int rows = 0; // the small picture's grid
    int cols = 0;
    int half = 0; // cols / 2 + 1 coefficients a row
    double full_pixels = 0.0; // rows · cols of the image, the transform's scale
    FftwBuffer<Complex> spectrum; // mean of the channels, tapered; rows × half, row after row
    // The filter depends on s alone: each coefficient names its s among the distinct
    // values (-1 for the zero frequency and those left out).
    std::vector<int> s_index;
    std::vector<double> s_values;
    std::vector<int> background; // pixels of the small picture far enough outside the field
    // Share of the picture inside the field, and each channel's mean there (NaN when
    // the field was not found).
    double field_fraction = 1.0;
    std::vector<double> field_means;
    std::vector<double> observed; // the small picture itself, times full_pixels
    std::unique_ptr<SmallInverse> inverse;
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

Surround read_surround(const SpectrumReader &x)
{
    Surround sur;
    const double factor = std::max(1.0, double(std::max(x.rows(), x.cols())) / surround_size);
    sur.rows = small_length(x.rows(), factor);
    sur.cols = small_length(x.cols(), factor);
    if (sur.rows < 8 || sur.cols < 8)
        return sur;
    sur.half = sur.cols / 2 + 1;
    sur.full_pixels = double(x.rows()) * double(x.cols());
    const std::size_t n = static_cast<std::size_t>(sur.rows) * static_cast<std::size_t>(sur.half);
    sur.spectrum = fftw_buffer<Complex>(n);
    sur.s_index.assign(n, -1);
    std::vector<FftwBuffer<Complex>> channel;
    for (int c = 0; c < x.channels(); ++c)
        channel.push_back(fftw_buffer<Complex>(n));
    std::vector<double> s_of(n, 0.0);

    // The taper in cycles per small picture, the same along both axes.
    const double longest = std::max(sur.rows, sur.cols);
    const double sigma = longest / 8.0;
    for (int i = 0; i < sur.rows; ++i) {
        const int v = signed_frequency(i, sur.rows);
        for (int u = 0; u < sur.half; ++u) {
            const std::size_t at = static_cast<std::size_t>(i) * sur.half + u;
            // The small grid's Nyquist row and column hold one sign only: left out.
            const bool kept = 2 * v != sur.rows && 2 * u != sur.cols;
            const double a = u * longest / sur.cols;
            const double b = v * longest / sur.rows;
            const double t = kept ? std::exp(-(a * a + b * b) / (2.0 * sigma * sigma)) : 0.0;
            Complex mean;
            for (int c = 0; c < x.channels(); ++c) {
                const Complex z = kept ? x.at(c, v, u) * t : Complex();
                channel[static_cast<std::size_t>(c)][at] = z;
                mean += z * luma_weight(c, x.channels());
            }
            sur.spectrum[at] = mean;
            if (kept)
                s_of[at] = double(u) * u + double(v) * v;
        }
    }
    std::vector<double> distinct;
    for (std::size_t k = 0; k < n; ++k)
        if (s_of[k] > 0.0)
            distinct.push_back(s_of[k]);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    sur.s_values = distinct;
    for (std::size_t k = 0; k < n; ++k)
        if (s_of[k] > 0.0) {
            const auto m = std::lower_bound(distinct.begin(), distinct.end(), s_of[k]) - distinct.begin();
            sur.s_index[k] = static_cast<int>(m);
        }
    sur.inverse = std::make_unique<SmallInverse>(sur.rows, sur.cols);

    // The field: brighter than a tenth of the way from the dark surround to the
    // field's typical level, in the brightest channel (the red of a fundus, which
    // stays bright where the others darken towards the edge). A photograph darkened
    // towards its rim (vignetting) keeps a rim far below the typical level, and a
    // rim counted as surround is a picture that no blur made, which the fit would
    // take for one.
    const std::size_t pixels = static_cast<std::size_t>(sur.rows) * sur.cols;
    auto picture = fftw_buffer<double>(pixels);
    std::vector<double> brightest(pixels, -std::numeric_limits<double>::infinity());
    std::vector<std::vector<double>> pictures;
    for (auto &spectrum : channel) {
        sur.inverse->run(spectrum.get(), picture.get());
        pictures.emplace_back(picture.get(), picture.get() + pixels);
        for (std::size_t k = 0; k < pixels; ++k)
            brightest[k] = std::max(brightest[k], picture[k]);
    }
    auto observed = fftw_buffer<Complex>(n);
    std::copy(sur.spectrum.get(), sur.spectrum.get() + n, observed.get());
    sur.inverse->run(observed.get(), picture.get());
    sur.observed.assign(picture.get(), picture.get() + pixels);
    std::vector<double> values = brightest;
    std::sort(values.begin(), values.end());
    const double dark = values[values.size() / 50];
    const double field = values[values.size() * 3 / 4];
    if (!(field > dark))
        return sur;
    cv::Mat outside(sur.rows, sur.cols, CV_8U);
    for (std::size_t k = 0; k < pixels; ++k)
        outside.data[k] = brightest[k] <= dark + 0.1 * (field - dark) ? 255 : 0;
    const double inside = double(pixels - static_cast<std::size_t>(cv::countNonZero(outside)));
    sur.field_fraction = inside / double(pixels);
    for (const auto &pic : pictures) {
        double sum = 0.0;
        for (std::size_t k = 0; k < pixels; ++k)
            if (!outside.data[k])
                sum += pic[k];
        sur.field_means.push_back(sum / sur.full_pixels / std::max(1.0, inside));
    }
    cv::Mat distance;
    cv::distanceTransform(outside, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    for (int i = 0; i < sur.rows; ++i)
        for (int j = 0; j < sur.cols; ++j)
            if (distance.at<float>(i, j) >= surround_margin)
                sur.background.push_back(i * sur.cols + j);
    return sur;
}

// Scratch buffers for scoring, one set for each thread.
struct Scratch {
    explicit Scratch(const Surround &sur)
        : in(fftw_buffer<Complex>(static_cast<std::size_t>(sur.rows) * sur.half))
        , out(fftw_buffer<double>(static_cast<std::size_t>(sur.rows) * sur.cols))
        , gain(sur.s_values.size())
        , blur(sur.s_values.size())
    {
    }
    FftwBuffer<Complex> in;
    FftwBuffer<double> out;
    std::vector<double> gain; // the restoration's filter at each distinct s
    std::vector<double> blur; // the blur's transfer function there
};

// How well the blur (c, and p through `s_to_p`, the distinct s raised to p) explains
// the surround: the small picture is restored with it, its surround set dark (as a
// sharp photograph's is), blurred again, and compared with the observed surround.
// Returns the variance of the difference there (its mean is the surround's own dark
// level, which is not known). With the right blur little is left; too weak a one
// leaves the halo unexplained, too strong a one moves light where there was none.
// Comparing blurred pictures, not restored ones, keeps noise and compression
// artefacts at the size they have in the picture instead of amplified by the
// restoration (which would favour blurs that amplify less).
double surround_score(const Surround &sur, const std::vector<double> &s_to_p, double c, Scratch &scratch)
{
    constexpr double regularisation = 0.004; // weighs little at these low frequencies
    for (std::size_t m = 0; m < s_to_p.size(); ++m) {
        const double h = transfer(s_to_p[m], c);
        scratch.blur[m] = h;
        scratch.gain[m] = h / (h * h + regularisation);
    }
    const std::size_t n = sur.s_index.size();
    const auto at_s = [&](const std::vector<double> &by_s, std::size_t k, double at_zero) {
        const int m = sur.s_index[k];
        return m >= 0 ? by_s[static_cast<std::size_t>(m)] : (k == 0 ? at_zero : 0.0);
    };
    for (std::size_t k = 0; k < n; ++k)
        scratch.in[k] = sur.spectrum[k] * at_s(scratch.gain, k, 1.0 / (1.0 + regularisation));
    sur.inverse->run(scratch.in.get(), scratch.out.get());
    for (const int at : sur.background)
        scratch.out[static_cast<std::size_t>(at)] = 0.0;
    sur.inverse->forward(scratch.out.get(), scratch.in.get());
    const double small_pixels = double(sur.rows) * double(sur.cols);
    for (std::size_t k = 0; k < n; ++k)
        scratch.in[k] *= at_s(scratch.blur, k, 1.0) / small_pixels;
    sur.inverse->run(scratch.in.get(), scratch.out.get());
    double sum = 0.0;
    double sum2 = 0.0;
    for (const int at : sur.background) {
        const double d = (sur.observed[static_cast<std::size_t>(at)] - scratch.out[static_cast<std::size_t>(at)])
            / sur.full_pixels;
        sum += d;
        sum2 += d * d;
    }
    const double count = double(sur.background.size());
    const double mean = sum / count;
    return sum2 / count - mean * mean;
}

struct Blur {
    double p = 0.0;
    double c = 0.0;
    bool found = false;
};

struct Fit {
    double c = 0.0;
    double score = std::numeric_limits<double>::infinity();
};

// The coefficient c with the flattest surround for the exponent p: golden section
// over log c in [centre - reach, centre + reach], after a coarse look over the whole
// range of c when no centre is given.
Fit fit_coefficient(const Surround &sur, double p, Scratch &scratch, const Fit *near = nullptr)
{
    std::vector<double> s_to_p(sur.s_values.size());
    for (std::size_t m = 0; m < s_to_p.size(); ++m)
        s_to_p[m] = std::pow(sur.s_values[m], p);
    const auto score = [&](double log_c) { return surround_score(sur, s_to_p, std::exp(log_c), scratch); };

    double centre = 0.0;
    double reach = 0.6;
    Fit coarse_best;
    if (near) {
        centre = std::log(near->c);
    } else {
        // c from 1e-4 (no visible blur) to about 5 (far beyond the panel's strongest).
        constexpr double lo = -9.2;
        constexpr double hi = 1.6;
        reach = 1.2;
        for (double x = lo; x <= hi + 1e-9; x += reach) {
            const double f = score(x);
            if (f < coarse_best.score) {
                coarse_best.score = f;
                centre = x;
            }
        }
    }
    constexpr double golden = 0.6180339887498949;
    double a = centre - reach;
    double b = centre + reach;
    double x1 = b - golden * (b - a);
    double x2 = a + golden * (b - a);
    double f1 = score(x1);
    double f2 = score(x2);
    while (b - a > 0.06) {
        if (f1 <= f2) {
            b = x2;
            x2 = x1;
            f2 = f1;
            x1 = b - golden * (b - a);
            f1 = score(x1);
        } else {
            a = x1;
            x1 = x2;
            f1 = f2;
            x2 = a + golden * (b - a);
            f2 = score(x2);
        }
    }
    Fit fit;
    fit.score = f1 <= f2 ? f1 : f2;
    fit.c = std::exp(f1 <= f2 ? x1 : x2);
    if (coarse_best.score < fit.score)
        fit = Fit { std::exp(centre), coarse_best.score };
    return fit;
}

Blur estimate_blur(const Surround &sur)
{
    Blur blur;
    if (sur.background.size() < std::max<std::size_t>(200, static_cast<std::size_t>(sur.rows) * sur.cols / 50))
        return blur;
    Scratch first(sur);
    const double unblurred = surround_score(sur, std::vector<double>(sur.s_values.size(), 1.0), 0.0, first);

    // Exponents 0.20 … 0.48 in steps of 0.04, each on a thread of its own where there
    // are several (the same arithmetic whichever takes it), then the best one's
    // neighbours in steps of 0.01.
    const auto fit_all = [&](const std::vector<double> &ps, std::vector<Fit> &fits, const Fit *near) {
        fits.assign(ps.size(), Fit());
        parallel_for(static_cast<int>(ps.size()), [&](int begin, int end, int) {
            Scratch scratch(sur);
            for (int i = begin; i < end; ++i)
                fits[static_cast<std::size_t>(i)]
                    = fit_coefficient(sur, ps[static_cast<std::size_t>(i)], scratch, near);
        });
    };
    std::vector<double> ps;
    for (int step = 0; step <= 7; ++step)
        ps.push_back(0.20 + 0.04 * step);
    std::vector<Fit> fits;
    fit_all(ps, fits, nullptr);
    std::size_t best = 0;
    for (std::size_t i = 1; i < fits.size(); ++i)
        if (fits[i].score < fits[best].score)
            best = i;
    std::vector<double> near;
    for (const double d : { -0.03, -0.02, -0.01, 0.01, 0.02, 0.03 })
        if (ps[best] + d >= 0.2 - 1e-9 && ps[best] + d <= 0.5 + 1e-9)
            near.push_back(ps[best] + d);
    std::vector<Fit> near_fits;
    fit_all(near, near_fits, &fits[best]);
    double best_p = ps[best];
    Fit best_fit = fits[best];
    for (std::size_t i = 0; i < near.size(); ++i)
        if (near_fits[i].score < best_fit.score) {
            best_fit = near_fits[i];
            best_p = near[i];
        }
    // A blur counts when restoring it takes away at least half of what the surround
    // holds beyond flat.
    if (best_fit.score < 0.5 * unblurred) {
        blur.p = best_p;
        blur.c = best_fit.c;
        blur.found = true;
    }
    return blur;
}

// ---------------------------------------------------------------------------------
// The power spectrum, in rings of the image's own frequencies: what the restoration
// does to each ring depends on s alone.

struct Rings {
    std::vector<double> s; // mean s of the ring
    std::vector<double> count; // frequencies of the whole plane in it
    std::vector<double> power; // mean over the channels of |X|² / (rows · cols)
    double noise = 0.0; // floor of `power`: white noise power per channel
    double pixels = 0.0; // rows · cols
    // Mean power of the error JPEG compression adds, at the ring's frequencies
    // (empty when no quality was found).
    std::vector<double> compression_error;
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

// `error_power`, when not empty, is the compression error of JpegTraces: each
// frequency of the image (u, v) reads it at (v, u) · L / (rows, cols), the same
// cycles per pixel.
Rings read_rings(const SpectrumReader &x, const cv::Mat &error_power)
{
    Rings rings;
    const int rows = x.rows();
    const int cols = x.cols();
    const double half_r = rows / 2;
    const double half_c = cols / 2;
    const double s_max = half_r * half_r + half_c * half_c;
    const double k_max = std::sqrt(s_max);
    // Ring 0 holds the zero frequency alone: the picture's mean, which K scales.
    const int ring_count = 3 + static_cast<int>(std::log(std::max(1.0, k_max)) / std::log(ring_ratio));
    std::vector<double> s_sum(static_cast<std::size_t>(ring_count), 0.0);
    std::vector<double> count(s_sum), power(s_sum), error(s_sum);
    const bool with_error = !error_power.empty();
    const int error_length = with_error ? error_power.rows : 0;
    const auto error_index = [&](int frequency, int n) {
        const int k = static_cast<int>(std::lround(double(frequency) * error_length / n));
        return ((k % error_length) + error_length) % error_length;
    };
    // The ring of each k, looked up in steps of 1/8.
    std::vector<int> ring_of(static_cast<std::size_t>(8.0 * k_max) + 2);
    for (std::size_t i = 0; i < ring_of.size(); ++i) {
        const double k = std::max(1.0, i / 8.0);
        ring_of[i] = std::min(ring_count - 1, 1 + static_cast<int>(std::log(k) / std::log(ring_ratio)));
    }
    std::vector<LogMedian> floors(static_cast<std::size_t>(x.channels()));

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
            double p = 0.0;
            for (int c = 0; c < x.channels(); ++c)
                p += std::norm(x.column(c, u)[i]);
            p *= scale / n_channels;
            const int r = s == 0.0 ? 0 : ring_of[static_cast<std::size_t>(std::sqrt(s) * 8.0)];
            s_sum[static_cast<std::size_t>(r)] += weight * s;
            count[static_cast<std::size_t>(r)] += weight;
            power[static_cast<std::size_t>(r)] += weight * p;
            if (with_error)
                error[static_cast<std::size_t>(r)]
                    += weight * error_power.at<double>(error_index(v, rows), error_index(u, cols));
            if (s >= 0.6 * s_max) {
                for (int c = 0; c < x.channels(); ++c)
                    floors[static_cast<std::size_t>(c)].add(std::norm(x.column(c, u)[i]) * scale);
            }
        }
    }
    for (int r = 0; r < ring_count; ++r)
        if (count[static_cast<std::size_t>(r)] > 0.0) {
            const double n = count[static_cast<std::size_t>(r)];
            rings.s.push_back(s_sum[static_cast<std::size_t>(r)] / n);
            rings.count.push_back(n);
            rings.power.push_back(power[static_cast<std::size_t>(r)] / n);
            if (with_error)
                rings.compression_error.push_back(error[static_cast<std::size_t>(r)] / n);
        }
    // |X|² of white noise is exponentially distributed: its mean is the median / ln 2.
    for (const auto &f : floors)
        rings.noise += f.median() / std::log(2.0) / n_channels;
    rings.pixels = double(rows) * double(cols);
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

// Where the error is counted: the field of view, a share `fraction` of the picture
// with these channel means, in a picture whose restored samples are truncated to
// integers (which lowers them by half a step on average, on top of K's scaling of
// the mean).
struct Field {
    double fraction = 1.0;
    std::vector<double> means;
    bool integer_samples = true;
};

// The noise the restoration will meet at each ring: the white noise of the
// spectrum's floor. A JPEG picture's floor reads far less than there is: its
// quantisation takes away the fine detail that a blur left faint together with the
// noise on it, and leaves its own errors, which restoring such a ring would amplify.
// Where the quality it was saved at is known, a ring's noise is the error that
// compression adds to this picture's detail and the white noise under it (bounded
// from above), but never more than the ring holds. Otherwise, where the blur
// attenuates more than tenfold, all that such a picture holds is taken as noise.
std::vector<double> ring_noise(const Rings &rings, const JpegTraces &compression, const Blur &blur)
{
    std::vector<double> noise(rings.s.size(), rings.noise);
    if (!compression.grid_found || !blur.found)
        return noise;
    if (!rings.compression_error.empty()) {
        const double white = std::max(rings.noise, compression.noise_bound * compression.noise_bound);
        for (std::size_t b = 1; b < noise.size(); ++b)
            noise[b] = std::min(rings.power[b], rings.compression_error[b] + white);
        return noise;
    }
    for (std::size_t b = 1; b < noise.size(); ++b)
        if (transfer(std::pow(rings.s[b], blur.p), blur.c) < 0.1)
            noise[b] = std::max(noise[b], rings.power[b]);
    return noise;
}

Choice choose(const Rings &rings, const Blur &blur, const Field &field, const JpegTraces &compression)
{
    const std::size_t n = rings.s.size();
    std::vector<double> noise = ring_noise(rings, compression, blur);
    if (!blur.found)
        noise.assign(n, 0.0);
    std::vector<double> h0(n, 1.0), sharp(n, 0.0), cross(n, 0.0);
    for (std::size_t b = 0; b < n; ++b)
        if (blur.found)
            h0[b] = transfer(std::pow(rings.s[b], blur.p), blur.c);

    // S where the picture stands clear of the noise (by more than a ring's own
    // scatter and a small share of the noise, which its estimate may miss). Beyond, a
    // little excess divided by a small H0² would make a great deal of signal where
    // there is little: S is held under the last clear ring's, falling at least as
    // 1 / k², as a photograph's spectrum does.
    double anchor_s = 0.0;
    double anchor_value = 0.0;
    for (std::size_t b = 0; b < n; ++b) {
        const double excess = rings.power[b] - noise[b];
        const double doubt = noise[b] * (2.0 / std::sqrt(std::max(1.0, rings.count[b])) + 0.03);
        double s = std::max(0.0, excess) / (h0[b] * h0[b]);
        if (excess > doubt || anchor_s == 0.0) {
            anchor_s = std::max(rings.s[b], 1.0);
            anchor_value = s;
        } else {
            s = std::min(s, anchor_value * anchor_s / rings.s[b]);
        }
        sharp[b] = s;
        cross[b] = s * h0[b];
    }

    // The error per sample inside the field: the rings' error over the whole picture,
    // which the field holds nearly all of, spread over the field's samples; the mean
    // (ring 0) apart, as the field's own mean and the truncation shift it.
    const double per_sample = 1.0 / (rings.pixels * std::max(0.05, field.fraction));
    const double truncation = field.integer_samples ? 0.5 : 0.0;
    const auto mean_error = [&](double K) {
        double e = 0.0;
        for (const double m : field.means) {
            const double shift = (filter_gain(1.0, K) - 1.0) * m - truncation;
            e += shift * shift;
        }
        return field.means.empty() ? 0.0 : e / double(field.means.size());
    };
    Choice best;
    best.error = std::numeric_limits<double>::infinity();
    for (std::size_t b = 1; b < n; ++b)
        best.identity_error += rings.count[b] * (rings.power[b] - 2.0 * cross[b] + sharp[b]);
    best.identity_error *= per_sample;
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
                for (std::size_t b = 1; b < n; ++b) {
                    const double w = filter_gain(h[b], K);
                    error += rings.count[b] * (w * w * rings.power[b] - 2.0 * w * cross[b] + sharp[b]);
                }
                error = error * per_sample + mean_error(K);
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

ParameterSuggestion suggest_from(const cv::Mat &image, const ImageSpectra &spectra)
{
    ParameterSuggestion out;
    const SpectrumReader reader(spectra, image.rows, image.cols, image.channels());
    const JpegTraces compression = read_jpeg_traces(image);
    const Rings rings = read_rings(reader, compression.error_power);
    const Surround surround = read_surround(reader);
    const Blur blur = estimate_blur(surround);
    Field field;
    field.integer_samples = image.depth() != CV_32F && image.depth() != CV_64F;
    if (!surround.field_means.empty()) {
        field.fraction = surround.field_fraction;
        field.means = surround.field_means;
    } else {
        for (int c = 0; c < reader.channels(); ++c)
            field.means.push_back(reader.at(c, 0, 0).real() / rings.pixels);
    }
    const Choice choice = choose(rings, blur, field, compression);
    out.p = choice.p;
    out.q = choice.q;
    out.K = choice.K;
    out.estimates.blur_found = blur.found;
    out.estimates.blur_p = blur.p;
    out.estimates.blur_c = blur.c;
    out.estimates.noise = std::sqrt(rings.noise);
    if (compression.quality > 0)
        out.estimates.noise = std::max(out.estimates.noise, compression.noise_bound);
    out.estimates.compressed = compression.grid_found;
    out.estimates.jpeg_quality = compression.quality;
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
