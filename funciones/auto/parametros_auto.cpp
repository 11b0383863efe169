#include "parametros_auto.h"

#include "compresion.h"
#include "funciones/base/campo_vision.h"
#include "funciones/base/motivos.h"
#include "funciones/base/parametros.h"
#include "funciones/base/recursos.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/restauracion/transferencia.h"

#include <opencv2/imgproc.hpp>

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

namespace funciones {

namespace {

using Complex = std::complex<double>;

// An image's spectra, kept whole or some columns of them, read at signed
// frequencies: v along the rows, u along the columns, each anywhere in
// (-rows/2, rows/2] and (-cols/2, cols/2]. The real transform keeps u ≥ 0 only; the
// rest follows from X(-v, -u) = conj X(v, u). Only the columns that were computed
// may be read.
class SpectrumReader {
public:
    SpectrumReader(const ImageSpectra &spectra, int rows, int cols, int channels)
        : SpectrumReader(rows, cols, channels, [&](int c, int u) {
            return spectra.spectrum(c) + static_cast<std::size_t>(u) * static_cast<std::size_t>(rows);
        })
    {
    }
    SpectrumReader(const SpectrumColumns &columns, int rows, int cols, int channels)
        : SpectrumReader(rows, cols, channels, [&](int c, int u) { return columns.column(c, u); })
    {
    }

    int channels() const { return static_cast<int>(_columns.size()); }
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
        return _columns[static_cast<std::size_t>(channel)][static_cast<std::size_t>(u)];
    }

private:
    template <typename Column>
    SpectrumReader(int rows, int cols, int channels, const Column &column)
        : _rows(rows)
        , _cols(cols)
        , _columns(static_cast<std::size_t>(channels))
    {
        for (int c = 0; c < channels; ++c)
            for (int u = 0; u <= cols / 2; ++u)
                _columns[static_cast<std::size_t>(c)].push_back(column(c, u));
    }

    int _rows;
    int _cols;
    std::vector<std::vector<const Complex *>> _columns;
};

int signed_frequency(int index, int n)
{
    return index <= n / 2 ? index : index - n;
}

// ---------------------------------------------------------------------------------
// The dark surround. A sharp fundus photograph is dark outside its field of view; a
// blur of the model spreads the light of the field into it, the further the stronger
// the blur's long tail. Restored with the right blur, the surround is flat again;
// with too weak a blur a halo stays, with too strong a one the edge rings. Its low
// frequencies carry that, and they are read from a small picture made of the
// lowest frequencies of the whole image, under a Gaussian taper narrow enough that
// the field's sharp edge does not leak into the surround a few pixels off.

// The small picture's transforms, rows × (cols / 2 + 1) coefficients to rows × cols
// samples and back, unnormalised, on one thread. Planned under the process's planner
// lock with FFTW_ESTIMATE, which picks the same algorithm every time, and run on
// buffers from fftwf_buffer, aligned as the planned ones. In single precision: the
// trials of the blur fit, a few hundred of them, each three transforms, dominate a
// suggestion's time, and single precision halves it; they compare differences of
// a few grey levels, which its seven digits keep many times over.
struct FftwfFree {
    void operator()(void *p) const { fftwf_free(p); }
};
template <typename T> using FftwfBuffer = std::unique_ptr<T[], FftwfFree>;
using ComplexF = std::complex<float>;

template <typename T> FftwfBuffer<T> fftwf_buffer(std::size_t count)
{
    auto *p = static_cast<T *>(fftwf_malloc(std::max<std::size_t>(count, 1) * sizeof(T)));
    if (!p)
        throw std::bad_alloc();
    return FftwfBuffer<T>(p);
}

class SmallTransformsF {
public:
    SmallTransformsF(int rows, int cols)
    {
        auto in = fftwf_buffer<ComplexF>(static_cast<std::size_t>(rows) * (cols / 2 + 1));
        auto out = fftwf_buffer<float>(static_cast<std::size_t>(rows) * cols);
        const std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        _inverse = fftwf_plan_dft_c2r_2d(
            rows, cols, reinterpret_cast<fftwf_complex *>(in.get()), out.get(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        _forward = fftwf_plan_dft_r2c_2d(
            rows, cols, out.get(), reinterpret_cast<fftwf_complex *>(in.get()), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        if (!_inverse || !_forward) {
            if (_inverse)
                fftwf_destroy_plan(_inverse);
            if (_forward)
                fftwf_destroy_plan(_forward);
            throw ProcessingError(ProcessingError::Kind::transform_unavailable);
        }
    }
    ~SmallTransformsF()
    {
        const std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        fftwf_destroy_plan(_inverse);
        fftwf_destroy_plan(_forward);
    }
    SmallTransformsF(const SmallTransformsF &) = delete;
    SmallTransformsF &operator=(const SmallTransformsF &) = delete;

    // Both overwrite their input.
    void inverse(ComplexF *in, float *out) const
    {
        fftwf_execute_dft_c2r(_inverse, reinterpret_cast<fftwf_complex *>(in), out);
    }
    void forward(float *in, ComplexF *out) const
    {
        fftwf_execute_dft_r2c(_forward, in, reinterpret_cast<fftwf_complex *>(out));
    }

private:
    fftwf_plan _inverse = nullptr;
    fftwf_plan _forward = nullptr;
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
    // The luma of the image's lowest frequencies, tapered, divided by rows · cols of
    // the image (so that the small picture is in its sample units); rows × half, row
    // after row.
    FftwfBuffer<ComplexF> spectrum;
    // The filter depends on s alone: each coefficient names its s among the distinct
    // values (-1 for the zero frequency and those left out).
    std::vector<int> s_index;
    std::vector<double> s_values;
    std::vector<int> background; // pixels of the small picture far enough outside the field
    // Share of the picture inside the field, and each channel's mean there (NaN when
    // the field was not found).
    double field_fraction = 1.0;
    std::vector<double> field_means;
    std::vector<double> observed; // the small picture itself
    std::unique_ptr<SmallTransformsF> transforms;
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

// The grid of the small picture of an image, at most `size` samples along its longer
// side: {rows, cols}.
std::pair<int, int> small_grid(int rows, int cols, int size)
{
    const double factor = std::max(1.0, double(std::max(rows, cols)) / size);
    return { small_length(rows, factor), small_length(cols, factor) };
}

// The small picture of at most `size` samples along its longer side.
Surround read_surround(const SpectrumReader &x, int size)
{
    Surround sur;
    std::tie(sur.rows, sur.cols) = small_grid(x.rows(), x.cols(), size);
    if (sur.rows < 8 || sur.cols < 8)
        return sur;
    sur.half = sur.cols / 2 + 1;
    const double full_pixels = double(x.rows()) * double(x.cols());
    const std::size_t n = static_cast<std::size_t>(sur.rows) * static_cast<std::size_t>(sur.half);
    sur.spectrum = fftwf_buffer<ComplexF>(n);
    sur.s_index.assign(n, -1);
    std::vector<FftwfBuffer<ComplexF>> channel;
    for (int c = 0; c < x.channels(); ++c)
        channel.push_back(fftwf_buffer<ComplexF>(n));
    // The filter depends on s = u² + v² alone, an integer: the distinct values in
    // increasing order, found by marking which occur.
    const int largest_s = (sur.rows / 2) * (sur.rows / 2) + (sur.half - 1) * (sur.half - 1);
    std::vector<int> index_of_s(static_cast<std::size_t>(largest_s) + 1, -1);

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
            const double t = kept ? std::exp(-(a * a + b * b) / (2.0 * sigma * sigma)) / full_pixels : 0.0;
            Complex mean;
            for (int c = 0; c < x.channels(); ++c) {
                const Complex z = kept ? x.at(c, v, u) * t : Complex();
                channel[static_cast<std::size_t>(c)][at] = ComplexF(z);
                mean += z * luma_weight(c, x.channels());
            }
            sur.spectrum[at] = ComplexF(mean);
            const int s = u * u + v * v;
            if (kept && s > 0) {
                sur.s_index[at] = s;
                index_of_s[static_cast<std::size_t>(s)] = 0;
            }
        }
    }
    for (int s = 1; s <= largest_s; ++s)
        if (index_of_s[static_cast<std::size_t>(s)] == 0) {
            index_of_s[static_cast<std::size_t>(s)] = static_cast<int>(sur.s_values.size());
            sur.s_values.push_back(s);
        }
    for (int &m : sur.s_index)
        if (m > 0)
            m = index_of_s[static_cast<std::size_t>(m)];
    sur.transforms = std::make_unique<SmallTransformsF>(sur.rows, sur.cols);

    // The field of view (campo_vision.h), on the small picture of each channel. A
    // photograph darkened towards its rim (vignetting) keeps a rim far below the
    // typical level, and a rim counted as surround is a picture that no blur made,
    // which the fit would take for one. Any surround darker than the field serves
    // here, with no test of how dark or how large: the blur is read only from pixels
    // well outside the field (surround_margin), and whether there are enough of them
    // is judged where they are used.
    const std::size_t pixels = static_cast<std::size_t>(sur.rows) * sur.cols;
    auto picture = fftwf_buffer<float>(pixels);
    std::vector<std::vector<double>> pictures;
    pictures.reserve(channel.size()); // the planes below point into them
    std::vector<cv::Mat> planes;
    for (auto &spectrum : channel) {
        sur.transforms->inverse(spectrum.get(), picture.get());
        pictures.emplace_back(picture.get(), picture.get() + pixels);
        planes.emplace_back(sur.rows, sur.cols, CV_64F, pictures.back().data());
    }
    const cv::Mat brightest = brightest_channel(planes);
    auto observed = fftwf_buffer<ComplexF>(n);
    std::copy(sur.spectrum.get(), sur.spectrum.get() + n, observed.get());
    sur.transforms->inverse(observed.get(), picture.get());
    sur.observed.assign(picture.get(), picture.get() + pixels);
    std::vector<double> values(brightest.begin<double>(), brightest.end<double>());
    const FieldLevels levels = field_levels(values);
    if (!levels.contrast())
        return sur;
    cv::Mat outside;
    cv::bitwise_not(field_mask(brightest, levels.threshold()), outside);
    const double inside = double(pixels - static_cast<std::size_t>(cv::countNonZero(outside)));
    sur.field_fraction = inside / double(pixels);
    for (const auto &pic : pictures) {
        double sum = 0.0;
        for (std::size_t k = 0; k < pixels; ++k)
            if (!outside.data[k])
                sum += pic[k];
        sur.field_means.push_back(sum / std::max(1.0, inside));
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
        : in(fftwf_buffer<ComplexF>(static_cast<std::size_t>(sur.rows) * sur.half))
        , out(fftwf_buffer<float>(static_cast<std::size_t>(sur.rows) * sur.cols))
        , gain(sur.s_values.size())
        , blur(sur.s_values.size())
    {
    }
    FftwfBuffer<ComplexF> in;
    FftwfBuffer<float> out;
    std::vector<float> gain; // the restoration's filter at each distinct s
    std::vector<float> blur; // the blur's transfer function there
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
        const double h = transfer_at(s_to_p[m], c);
        scratch.blur[m] = static_cast<float>(h);
        scratch.gain[m] = static_cast<float>(filter_gain(h, regularisation));
    }
    const std::size_t n = sur.s_index.size();
    const auto at_s = [&](const std::vector<float> &by_s, std::size_t k, float at_zero) {
        const int m = sur.s_index[k];
        return m >= 0 ? by_s[static_cast<std::size_t>(m)] : (k == 0 ? at_zero : 0.0f);
    };
    for (std::size_t k = 0; k < n; ++k)
        scratch.in[k] = sur.spectrum[k] * at_s(scratch.gain, k, static_cast<float>(1.0 / (1.0 + regularisation)));
    sur.transforms->inverse(scratch.in.get(), scratch.out.get());
    for (const int at : sur.background)
        scratch.out[static_cast<std::size_t>(at)] = 0.0f;
    sur.transforms->forward(scratch.out.get(), scratch.in.get());
    const float small_pixels = static_cast<float>(double(sur.rows) * double(sur.cols));
    for (std::size_t k = 0; k < n; ++k)
        scratch.in[k] *= at_s(scratch.blur, k, 1.0f) / small_pixels;
    sur.transforms->inverse(scratch.in.get(), scratch.out.get());
    double sum = 0.0;
    double sum2 = 0.0;
    for (const int at : sur.background) {
        const double d = sur.observed[static_cast<std::size_t>(at)] - double(scratch.out[static_cast<std::size_t>(at)]);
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
// over log c in [centre - reach, centre + reach] down to `tolerance`, after a coarse
// look over the whole range of c when no centre is given. With a centre and a
// tolerance of 0, one parabolic step instead: three trials a reach apart and one at
// the least of the parabola through them (the surround's fit is smooth there), going
// on by golden section only when the least lies beyond them.
Fit fit_coefficient(
    const Surround &sur, double p, Scratch &scratch, const double *centre_log_c, double reach, double tolerance)
{
    std::vector<double> s_to_p(sur.s_values.size());
    for (std::size_t m = 0; m < s_to_p.size(); ++m)
        s_to_p[m] = std::pow(sur.s_values[m], p);
    const auto score = [&](double log_c) { return surround_score(sur, s_to_p, std::exp(log_c), scratch); };

    double centre = 0.0;
    Fit coarse_best;
    if (centre_log_c) {
        centre = *centre_log_c;
    } else {
        // c from 1e-4 (no visible blur) to 1.5 (three times the panel's strongest, 0.55
        // at p 0.44 and q 0.02).
        constexpr double lo = -9.2;
        constexpr double hi = 0.4;
        constexpr double step = 1.2;
        reach = step;
        for (double x = lo; x <= hi + 1e-9; x += step) {
            const double f = score(x);
            if (f < coarse_best.score) {
                coarse_best.score = f;
                centre = x;
            }
        }
    }
    if (centre_log_c && tolerance <= 0.0) {
        // Three trials a reach apart and the least of the parabola through them, where
        // that lies between the outer two; golden section when the least is at an end.
        const double f_left = score(centre - reach);
        const double f_mid = score(centre);
        const double f_right = score(centre + reach);
        const double curvature = f_left - 2.0 * f_mid + f_right;
        Fit fit { std::exp(centre), f_mid };
        if (f_left < fit.score)
            fit = Fit { std::exp(centre - reach), f_left };
        if (f_right < fit.score)
            fit = Fit { std::exp(centre + reach), f_right };
        if (curvature > 0.0 && f_mid <= f_left && f_mid <= f_right) {
            const double x = centre + 0.5 * reach * (f_left - f_right) / curvature;
            const double f = score(x);
            if (f < fit.score)
                fit = Fit { std::exp(x), f };
            return fit;
        }
        const double edge = f_left < f_right ? centre - reach : centre + reach;
        const Fit further = fit_coefficient(sur, p, scratch, &edge, reach, 0.06);
        return further.score < fit.score ? further : fit;
    }
    constexpr double golden = 0.6180339887498949;
    double a = centre - reach;
    double b = centre + reach;
    double x1 = b - golden * (b - a);
    double x2 = a + golden * (b - a);
    double f1 = score(x1);
    double f2 = score(x2);
    while (b - a > tolerance) {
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

// Each exponent's best coefficient, the exponents shared among the threads (the same
// arithmetic whichever takes one). `centres` gives each exponent's starting log c,
// or none for a look over the whole range.
std::vector<Fit> fit_exponents(const Surround &sur, const std::vector<double> &ps, const std::vector<double> *centres,
    double reach, double tolerance)
{
    std::vector<Fit> fits(ps.size());
    parallel_for(static_cast<int>(ps.size()), [&](int begin, int end, int) {
        Scratch scratch(sur);
        for (int i = begin; i < end; ++i) {
            const auto at = static_cast<std::size_t>(i);
            fits[at] = fit_coefficient(sur, ps[at], scratch, centres ? &(*centres)[at] : nullptr, reach, tolerance);
        }
    });
    return fits;
}

// The first of the fits with the least score (the first of several, as a scan in order
// finds it).
std::size_t least_score(const std::vector<Fit> &fits)
{
    const auto least
        = std::min_element(fits.begin(), fits.end(), [](const Fit &a, const Fit &b) { return a.score < b.score; });
    return static_cast<std::size_t>(least - fits.begin());
}

// The blur read from the surround. The fine picture tells the exponents apart, but
// a trial costs four times a coarse one's; so the coarse picture finds, for each
// exponent 0.20 … 0.48 (steps of 0.04), where its coefficient lies, and the fine one
// only refines it there, then tries the exponent (in steps of 0.01) where a parabola
// through the best and its neighbours is least.
Blur estimate_blur(const Surround &coarse, const Surround &fine)
{
    Blur blur;
    const auto enough = [](const Surround &sur) {
        return sur.background.size() >= std::max<std::size_t>(200, static_cast<std::size_t>(sur.rows) * sur.cols / 50);
    };
    if (!enough(fine))
        return blur;
    const Surround &first = enough(coarse) ? coarse : fine;
    // On the coarse picture, the coefficient at three exponents over its whole range;
    // between and beyond them log c is carried on in straight lines, which starts the
    // coarse fit of every exponent 0.20 … 0.48 (steps of 0.04), over a reach wide
    // enough to leave a start that fell short.
    const std::vector<double> anchors { 0.20, 0.32, 0.44 };
    const std::vector<Fit> anchor_fits = fit_exponents(first, anchors, nullptr, 0.0, 0.3);
    std::vector<double> fine_ps;
    std::vector<double> centres;
    for (int step = 0; step <= 7; ++step) {
        const double p = 0.20 + 0.04 * step;
        const std::size_t left = p < anchors[1] ? 0 : 1;
        const double t = (p - anchors[left]) / (anchors[left + 1] - anchors[left]);
        fine_ps.push_back(p);
        centres.push_back((1.0 - t) * std::log(anchor_fits[left].c) + t * std::log(anchor_fits[left + 1].c));
    }
    const std::vector<Fit> coarse_fits = fit_exponents(first, fine_ps, &centres, 1.2, 0.15);

    // Then on the fine picture, each from its coarse coefficient, by parabolic steps in
    // log c (tolerance 0) a reach of 0.25 either side.
    constexpr double reach = 0.25;
    constexpr double tolerance = 0.0;
    // Exponents whose coarse fit is far worse than the best one's are not tried again,
    // but for the best one's neighbours; where no blur takes away even a tenth of what
    // the coarse surround holds beyond flat, none is tried again (a blur counts when it
    // takes away half, below).
    const std::size_t coarse_best = least_score(coarse_fits);
    const double coarse_least = coarse_fits[coarse_best].score;
    {
        Scratch scratch(first);
        const double flat = surround_score(first, std::vector<double>(first.s_values.size(), 1.0), 0.0, scratch);
        if (!(coarse_least < 0.9 * flat))
            return blur;
    }
    std::vector<double> kept_ps;
    centres.clear();
    for (std::size_t i = 0; i < coarse_fits.size(); ++i)
        if (coarse_fits[i].score <= 2.0 * coarse_least || i + 1 == coarse_best || i == coarse_best + 1) {
            kept_ps.push_back(fine_ps[i]);
            centres.push_back(std::log(coarse_fits[i].c));
        }
    fine_ps = kept_ps;
    std::vector<Fit> fits = fit_exponents(fine, fine_ps, &centres, reach, tolerance);
    std::size_t chosen = least_score(fits);
    // The least of the parabola through the best and its two neighbours, in steps of
    // 0.01.
    if (chosen > 0 && chosen + 1 < fits.size() && std::abs(fine_ps[chosen + 1] - fine_ps[chosen - 1] - 0.08) < 1e-9) {
        const double f0 = fits[chosen - 1].score, f1 = fits[chosen].score, f2 = fits[chosen + 1].score;
        const double curvature = f0 - 2.0 * f1 + f2;
        const double vertex = curvature > 0.0 ? std::clamp(0.5 * (f0 - f2) / curvature, -0.5, 0.5) : 0.0;
        const double p_star = std::round((fine_ps[chosen] + 0.04 * vertex) * 100.0) / 100.0;
        if (std::abs(p_star - fine_ps[chosen]) > 1e-9) {
            const std::vector<double> one { p_star };
            const std::vector<double> start { std::log(fits[chosen].c) };
            const Fit extra = fit_exponents(fine, one, &start, reach, tolerance).front();
            if (extra.score < fits[chosen].score) {
                fine_ps.push_back(p_star);
                fits.push_back(extra);
                chosen = fits.size() - 1;
            }
        }
    }

    // A blur counts when restoring it takes away at least half of what the surround
    // holds beyond flat.
    Scratch scratch(fine);
    const double unblurred = surround_score(fine, std::vector<double>(fine.s_values.size(), 1.0), 0.0, scratch);
    if (fits[chosen].score < 0.5 * unblurred) {
        blur.p = fine_ps[chosen];
        blur.c = fits[chosen].c;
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

// The median of a set of positive values, from a histogram of their binary
// exponents and the leading part of their mantissas (steps of 1/256 to 1/128 of
// their size), so the many values of a large image need neither sorting nor a
// logarithm each. Histograms of parts of the values add up to that of the whole.
class LogMedian {
public:
    void add(double value)
    {
        if (!(value > 0.0))
            value = std::numeric_limits<double>::min();
        int exponent = 0;
        const double mantissa = std::frexp(value, &exponent); // in [0.5, 1)
        const int step = std::min(steps - 1, static_cast<int>((mantissa - 0.5) * (2 * steps)));
        const int bin = std::clamp((exponent - lowest_exponent) * steps + step, 0, bins - 1);
        ++_bins[static_cast<std::size_t>(bin)];
        ++_count;
    }
    void add(const LogMedian &other)
    {
        for (std::size_t b = 0; b < _bins.size(); ++b)
            _bins[b] += other._bins[b];
        _count += other._count;
    }
    double median() const
    {
        std::uint64_t seen = 0;
        for (int b = 0; b < bins; ++b) {
            seen += _bins[static_cast<std::size_t>(b)];
            if (2 * seen >= _count) {
                const int exponent = b / steps + lowest_exponent;
                return std::ldexp(0.5 + (b % steps + 0.5) / (2.0 * steps), exponent);
            }
        }
        return 0.0;
    }

private:
    static constexpr int steps = 128;
    static constexpr int lowest_exponent = -80;
    static constexpr int bins = 160 * steps;
    std::vector<std::uint64_t> _bins = std::vector<std::uint64_t>(bins, 0);
    std::uint64_t _count = 0;
};

// The bands of columns the rings read: every band of a small image; of a large one
// every few bands, evenly spread, for about half a million frequencies a
// channel (the rings' means and the floor's median are then as steady as the
// picture allows).
std::vector<int> ring_bands(int rows, int cols)
{
    const int half = cols / 2 + 1;
    const int band_count = (half + spectrum_column_band - 1) / spectrum_column_band;
    const int stride = std::max(1, static_cast<int>(double(rows) * half / 5.0e5));
    std::vector<int> bands;
    for (int b = 0; b < band_count; b += stride)
        bands.push_back(b);
    return bands;
}

// What one piece of the rings' columns adds up, summed in a fixed order afterwards
// so that the sums do not depend on which thread took which piece.
struct RingSums {
    explicit RingSums(int ring_count, int channels)
        : s(static_cast<std::size_t>(ring_count), 0.0)
        , count(s)
        , power(s)
        , error(s)
        , floors(static_cast<std::size_t>(channels))
    {
    }
    std::vector<double> s, count, power, error;
    std::vector<LogMedian> floors;
};

// `error_power`, when not empty, is the compression error of JpegTraces: each
// frequency of the image (u, v) reads it at (v, u) · L / (rows, cols), the same
// cycles per pixel.
Rings read_rings(const SpectrumReader &x, const cv::Mat &error_power)
{
    Rings rings;
    const int rows = x.rows();
    const int cols = x.cols();
    const int channels = x.channels();
    const double half_r = rows / 2;
    const double half_c = cols / 2;
    const double s_max = half_r * half_r + half_c * half_c;
    const double k_max = std::sqrt(s_max);
    // Ring 0 holds the zero frequency alone: the picture's mean, which K scales.
    const int ring_count = 3 + static_cast<int>(std::log(std::max(1.0, k_max)) / std::log(ring_ratio));
    // The ring of each k, looked up in steps of 1/8.
    std::vector<int> ring_of(static_cast<std::size_t>(8.0 * k_max) + 2);
    for (std::size_t i = 0; i < ring_of.size(); ++i) {
        const double k = std::max(1.0, i / 8.0);
        ring_of[i] = std::min(ring_count - 1, 1 + static_cast<int>(std::log(k) / std::log(ring_ratio)));
    }
    const bool with_error = !error_power.empty();
    const int error_length = with_error ? error_power.rows : 1;
    const auto error_index = [&](int frequency, int n) {
        const int k = static_cast<int>(std::lround(double(frequency) * error_length / n));
        return ((k % error_length) + error_length) % error_length;
    };
    std::vector<int> error_row(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i)
        error_row[static_cast<std::size_t>(i)] = error_index(signed_frequency(i, rows), rows);

    std::vector<int> columns;
    const int half = x.half_cols();
    for (const int band : ring_bands(rows, cols))
        for (int u = band * spectrum_column_band; u < std::min(half, (band + 1) * spectrum_column_band); ++u)
            columns.push_back(u);
    const int pieces = std::min<int>(16, static_cast<int>(columns.size()));
    std::vector<RingSums> sums(static_cast<std::size_t>(pieces), RingSums(ring_count, channels));
    const double scale = 1.0 / (double(rows) * double(cols));
    parallel_for(pieces, [&](int begin, int end, int) {
        for (int piece = begin; piece < end; ++piece) {
            RingSums &out = sums[static_cast<std::size_t>(piece)];
            const std::size_t first = columns.size() * static_cast<std::size_t>(piece) / pieces;
            const std::size_t last = columns.size() * static_cast<std::size_t>(piece + 1) / pieces;
            for (std::size_t at = first; at < last; ++at) {
                const int u = columns[at];
                // The half spectrum holds ±u once, except its first and (even width) last column.
                const double weight = (u == 0 || 2 * u == cols) ? 1.0 : 2.0;
                const double *error_column = with_error ? error_power.ptr<double>(0) + error_index(u, cols) : nullptr;
                for (int i = 0; i < rows; ++i) {
                    const int v = signed_frequency(i, rows);
                    const double s = double(u) * u + double(v) * v;
                    const int r = s == 0.0 ? 0 : ring_of[static_cast<std::size_t>(std::sqrt(s) * 8.0)];
                    const bool floor = s >= 0.6 * s_max;
                    double p = 0.0;
                    for (int c = 0; c < channels; ++c) {
                        const double norm = std::norm(x.column(c, u)[i]) * scale;
                        p += norm;
                        if (floor)
                            out.floors[static_cast<std::size_t>(c)].add(norm);
                    }
                    const auto ring = static_cast<std::size_t>(r);
                    out.s[ring] += weight * s;
                    out.count[ring] += weight;
                    out.power[ring] += weight * p / channels;
                    if (with_error)
                        out.error[ring] += weight
                            * error_column[static_cast<std::size_t>(error_row[static_cast<std::size_t>(i)])
                                * error_length];
                }
            }
        }
    });
    RingSums total(ring_count, channels);
    for (const RingSums &piece : sums) {
        for (std::size_t r = 0; r < total.s.size(); ++r) {
            total.s[r] += piece.s[r];
            total.count[r] += piece.count[r];
            total.power[r] += piece.power[r];
            total.error[r] += piece.error[r];
        }
        for (int c = 0; c < channels; ++c)
            total.floors[static_cast<std::size_t>(c)].add(piece.floors[static_cast<std::size_t>(c)]);
    }
    for (std::size_t r = 0; r < total.s.size(); ++r)
        if (total.count[r] > 0.0) {
            const double n = total.count[r];
            rings.s.push_back(total.s[r] / n);
            rings.count.push_back(n);
            rings.power.push_back(total.power[r] / n);
            if (with_error)
                rings.compression_error.push_back(total.error[r] / n);
        }
    // |X|² of white noise is exponentially distributed: its mean is the median / ln 2.
    for (const auto &f : total.floors)
        rings.noise += f.median() / std::log(2.0) / channels;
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
    FilterParams filter;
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
        if (transfer_at(std::pow(rings.s[b], blur.p), blur.c) < 0.1)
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
            h0[b] = transfer_at(std::pow(rings.s[b], blur.p), blur.c);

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
            const double shift = (filter_gain(1.0, filter_regularisation(K)) - 1.0) * m - truncation;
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
    // The panel's grid (parametros.h), every setting its sliders settle on.
    const std::vector<double> k_values = k_grid.values();
    for (const double p : p_grid.values()) {
        for (std::size_t b = 0; b < n; ++b)
            s_to_p[b] = std::pow(rings.s[b], p);
        for (const double q : q_grid.values()) {
            const double c = transfer_coefficient(p, q);
            for (std::size_t b = 0; b < n; ++b)
                h[b] = transfer_at(s_to_p[b], c);
            for (const double K : k_values) {
                double error = 0.0;
                for (std::size_t b = 1; b < n; ++b) {
                    const double w = filter_gain(h[b], filter_regularisation(K));
                    error += rings.count[b] * (w * w * rings.power[b] - 2.0 * w * cross[b] + sharp[b]);
                }
                error = error * per_sample + mean_error(K);
                if (error < best.error) {
                    best.error = error;
                    best.filter = { p, q, K };
                }
            }
        }
    }
    return best;
}

// The bands of columns a suggestion reads: the rings' and those that hold the fine
// surround picture's frequencies.
std::vector<int> bands_read(int rows, int cols)
{
    std::vector<int> bands = ring_bands(rows, cols);
    const int band_count = (cols / 2 + 1 + spectrum_column_band - 1) / spectrum_column_band;
    const int surround_half = small_grid(rows, cols, surround_size).second / 2;
    for (int b = 0; b * spectrum_column_band <= surround_half && b < band_count; ++b)
        bands.push_back(b);
    std::sort(bands.begin(), bands.end());
    bands.erase(std::unique(bands.begin(), bands.end()), bands.end());
    return bands;
}

ParameterSuggestion suggest_from(const cv::Mat &image, const SpectrumReader &reader)
{
    ParameterSuggestion out;
    const JpegTraces compression = read_jpeg_traces(image);
    const Rings rings = read_rings(reader, compression.error_power);
    const Surround surround = read_surround(reader, surround_size);
    const Surround coarse = read_surround(reader, surround_size / 2);
    const Blur blur = estimate_blur(coarse, surround);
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
    out.filter = choice.filter;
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
    // The surround the blur was read from is the field's own: found there, at no cost
    // beside the spectrum's small picture.
    out.estimates.field_found = out.estimates.field_edge_found;
    // A blur read from the surround blurred the rim too: the whole frame was blurred,
    // as the plain filter assumes, and it restores that best.
    if (!blur.found || !(out.estimates.predicted_error_ratio < 1.0))
        out.mode = AutoMode::none;
    else
        out.mode = AutoMode::plain;
    return out;
}

} // namespace

const char *auto_mode_name(AutoMode mode)
{
    switch (mode) {
    case AutoMode::none:
        return "none";
    case AutoMode::plain:
        return "plain";
    case AutoMode::field:
        return "field";
    }
    return "plain";
}

std::string no_restoration_reason(const ParameterSuggestion &s)
{
    if (s.mode != AutoMode::none)
        return {};
    if (!s.estimates.blur_found)
        return "no blur found";
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", s.estimates.predicted_error_ratio);
    return std::string("no setting expected to improve it (predicted error ratio ") + ratio + ")";
}

ParameterSuggestion suggest_parameters(const cv::Mat &image, const ImageSpectra &spectra)
{
    if (!spectra.holds(image))
        return suggest_parameters(image);
    if (image.empty())
        return {};
    return suggest_from(image, SpectrumReader(spectra, image.rows, image.cols, image.channels()));
}

ParameterSuggestion suggest_parameters(const cv::Mat &image)
{
    if (image.empty())
        return {};
    // Only the columns it reads are transformed, each to the very values the whole
    // transform keeps, so the suggestion is the same as from kept spectra.
    SpectrumColumns columns;
    compute_spectrum_columns(image, bands_read(image.rows, image.cols), columns);
    return suggest_from(image, SpectrumReader(columns, image.rows, image.cols, image.channels()));
}

} // namespace funciones
