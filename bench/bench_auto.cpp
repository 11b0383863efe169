// Measures the suggested parameters against known answers: sharp photographs (the
// test photographs, downscaled so that their own blur is small) blurred with the
// restoration's transfer function at known (p0, q0), with Gaussian noise and, some of
// them, JPEG re-compression; and the photographs undegraded. For each case it prints
// the PSNR inside the field of view of the degraded input, of the default parameters,
// of the suggestion and of the best point of the panel's grid, and the captured gain
// (suggestion - degraded) / (best - degraded); then the targets.
//
//   bench_auto [--only NAME] [--cases N] [--check-search N]
//   bench_auto --retina [--profiles] [--only NAME] [--cases N]
//   bench_auto --timing [--runs N] [--image FILE]
//
// The best grid point is found by search: every grid point is ranked by its squared
// error over the whole image, computed from the two spectra without restoring; the
// 40 best are restored and measured inside the field of view, and the best of them is
// improved by steps to neighbouring grid points while that helps. --check-search N
// measures every grid point of the first N cases instead and says where the search
// missed. --timing times a suggestion beside a first restoration at 2848 × 4288:
// from kept spectra, as the window does, and from the pixels, as `lumora-cli suggest`
// does, beside the forward transforms alone; once as scaled and once saved as JPEG.

#include "bench/degradation.h"
#include "funciones/auto/parametros_auto.h"
#include "funciones/base/parametros.h"
#include "funciones/base/recursos.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/restauracion/transferencia.h"
#include "timing.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using bench::Clock;
using bench::load_average;
using bench::median;
using bench::seconds_since;

namespace {

const std::vector<double> k_values = funciones::k_grid.values();

// A setting of the panel: p and q in the panel's units, K by its place among k_values.
struct GridPoint {
    int p = 17; // p = p / 50
    int q = 30; // q = q / 50
    int k = 2; // index into k_values
    double pv() const { return funciones::p_grid.value(p); }
    double qv() const { return funciones::q_grid.value(q); }
    double kv() const { return k_values[static_cast<std::size_t>(k)]; }
    bool operator<(const GridPoint &o) const { return std::tie(p, q, k) < std::tie(o.p, o.q, o.k); }
    bool on_panel() const
    {
        return p >= funciones::p_grid.first && p <= funciones::p_grid.last && q >= funciones::q_grid.first
            && q <= funciones::q_grid.last && k >= 0 && k < static_cast<int>(k_values.size());
    }
};

std::vector<GridPoint> panel_grid()
{
    std::vector<GridPoint> grid;
    for (int p = funciones::p_grid.first; p <= funciones::p_grid.last; p += funciones::p_grid.step)
        for (int q = funciones::q_grid.first; q <= funciones::q_grid.last; q += funciones::q_grid.step)
            for (int k = 0; k < static_cast<int>(k_values.size()); ++k)
                grid.push_back({ p, q, k });
    return grid;
}

// From `best`, steps to the neighbouring setting that `psnr` measures best while one
// beats it; returns where that ends.
template <typename Measure> std::pair<GridPoint, double> climb(GridPoint best, double best_psnr, Measure &&psnr)
{
    for (bool moved = true; moved;) {
        moved = false;
        const GridPoint centre = best;
        for (int dp = -1; dp <= 1; ++dp)
            for (int dq = -2; dq <= 2; ++dq)
                for (int dk = -1; dk <= 1; ++dk) {
                    const GridPoint n { centre.p + dp, centre.q + dq, centre.k + dk };
                    if (!n.on_panel())
                        continue;
                    const double v = psnr(n);
                    if (v > best_psnr) {
                        best_psnr = v;
                        best = n;
                        moved = true;
                    }
                }
    }
    return { best, best_psnr };
}

// One degraded picture and what measures it.
class Case {
public:
    // The mask is taken from the member _sharp, because the parameter has already been moved from.
    // That relies on _sharp being declared before _mask. The spectra of the degraded picture are
    // computed once here, for the restorations and the ranking to share.
    Case(cv::Mat sharp, cv::Mat degraded)
        : _sharp(std::move(sharp))
        , _degraded(std::move(degraded))
        , _mask(degradation::field_of_view(_sharp))
    {
        funciones::compute_image_spectra(_degraded, _spectra);
    }

    const cv::Mat &degraded() const { return _degraded; }

    double psnr_degraded() const { return degradation::psnr_inside(_degraded, _sharp, _mask); }

    // Takes arbitrary parameters, which need not lie on the grid, and does not remember the
    // result. Passing _spectra hands the restoration the transforms made in the constructor.
    double psnr(double p, double q, double K)
    {
        const cv::Mat restored = funciones::restore_image_keeping_spectra(_degraded, p, q, K, _spectra, true);
        return degradation::psnr_inside(restored, _sharp, _mask);
    }

    double psnr_field(double p, double q, double K) const
    {
        return degradation::psnr_inside(funciones::restore_image_field_aware(_degraded, p, q, K), _sharp, _mask);
    }

    // Remembers each measured point, because the ranking, the neighbour steps and the exhaustive
    // check meet the same points again and a restoration is the costly part.
    double psnr(const GridPoint &g)
    {
        const auto found = _measured.find(g);
        if (found != _measured.end())
            return found->second;
        const double value = psnr(g.pv(), g.qv(), g.kv());
        _measured[g] = value;
        return value;
    }

    // Whole-image squared error of each grid point from the spectra, without restoring.
    std::vector<double> spectral_errors(const std::vector<GridPoint> &grid) const
    {
        funciones::ImageSpectra sharp_spectra;
        funciones::compute_image_spectra(_sharp, sharp_spectra);
        const int rows = _sharp.rows;
        const int cols = _sharp.cols;
        const int half = cols / 2 + 1;
        // Frequencies grouped by s in narrow logarithmic bins.
        const double s_max = double(rows / 2) * (rows / 2) + double(cols / 2) * (cols / 2);
        constexpr int bins = 4000;
        std::vector<double> s_sum(bins + 1, 0.0), count(s_sum), gg(s_sum), gf(s_sum), ff(s_sum);
        for (int ch = 0; ch < _sharp.channels(); ++ch) {
            const std::complex<double> *g = _spectra.spectrum(ch);
            const std::complex<double> *f = sharp_spectra.spectrum(ch);
            for (int j = 0; j < half; ++j) {
                const double weight = (j == 0 || 2 * j == cols) ? 1.0 : 2.0;
                for (int i = 0; i < rows; ++i) {
                    const double v = i <= rows / 2 ? i : i - rows;
                    const double s = double(j) * j + v * v;
                    const int b = static_cast<int>(std::lround(std::log1p(s) / std::log1p(s_max) * bins));
                    const std::size_t at = static_cast<std::size_t>(j) * rows + i;
                    gg[b] += weight * std::norm(g[at]);
                    gf[b] += weight * (g[at] * std::conj(f[at])).real();
                    ff[b] += weight * std::norm(f[at]);
                    if (ch == 0) {
                        s_sum[b] += weight * s;
                        count[b] += weight;
                    }
                }
            }
        }
        std::vector<double> errors;
        for (const GridPoint &pt : grid) {
            const double c = funciones::transfer_coefficient(pt.pv(), pt.qv());
            double e = 0.0;
            for (int b = 0; b <= bins; ++b) {
                if (count[b] == 0.0)
                    continue;
                const double h = funciones::transfer_at(std::pow(s_sum[b] / count[b], pt.pv()), c);
                const double w = funciones::filter_gain(h, funciones::filter_regularisation(pt.kv()));
                e += w * w * gg[b] - 2.0 * w * gf[b] + ff[b];
            }
            errors.push_back(e);
        }
        return errors;
    }

    // The best grid point: the 40 best by spectral error measured, then steps to
    // neighbours while one is better.
    std::pair<GridPoint, double> best_by_search()
    {
        const std::vector<GridPoint> grid = panel_grid();
        const std::vector<double> errors = spectral_errors(grid);
        std::vector<std::size_t> order(grid.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return errors[a] < errors[b]; });
        GridPoint best = grid[order[0]];
        double best_psnr = psnr(best);
        for (std::size_t i = 1; i < 40; ++i) {
            const double v = psnr(grid[order[i]]);
            if (v > best_psnr) {
                best_psnr = v;
                best = grid[order[i]];
            }
        }
        return climb(best, best_psnr, [this](const GridPoint &g) { return psnr(g); });
    }

    std::pair<GridPoint, double> best_by_measuring_all()
    {
        GridPoint best;
        // Starting at minus infinity lets the first finite value replace the initial point. On a
        // tie the earlier grid point stays.
        double best_psnr = -INFINITY;
        for (const GridPoint &g : panel_grid()) {
            const double v = psnr(g);
            if (v > best_psnr) {
                best_psnr = v;
                best = g;
            }
        }
        return { best, best_psnr };
    }

private:
    cv::Mat _sharp;
    cv::Mat _degraded;
    cv::Mat _mask;
    funciones::ImageSpectra _spectra;
    std::map<GridPoint, double> _measured;
};

struct Source {
    // Name relative to LUMORA_FUNDUS_DIR.
    const char *file;
    // Divides both width and height, rounding down.
    int factor;
};

// Sharp photographs of the test set, each downscaled so that its own blur is small.
const Source sources[] = {
    { "hrf_06_dr.jpg", 3 },
    { "hrf_03_g.jpg", 4 },
    { "wikimedia_retina_1411.jpg", 2 },
    { "hrf_01_h_1051x701.jpg", 2 },
    { "chasedb1_08L.png", 2 },
};

// The source photograph, downscaled by area; empty (and said on stderr) when it
// cannot be read.
cv::Mat sharp_source(const Source &src)
{
    const cv::Mat photo = funciones::cv_imread_unicode(
        QString::fromUtf8(LUMORA_FUNDUS_DIR "/") + QString::fromUtf8(src.file), cv::IMREAD_COLOR);
    cv::Mat sharp;
    if (photo.empty())
        std::fprintf(stderr, "cannot read %s\n", src.file);
    else
        cv::resize(photo, sharp, cv::Size(photo.cols / src.factor, photo.rows / src.factor), 0, 0, cv::INTER_AREA);
    return sharp;
}

// Blurs spread over the panel's range, off its grid.
const double blurs[][2] = {
    { 0.25, 0.87 },
    { 0.27, 0.15 },
    { 0.29, 0.55 },
    { 0.31, 0.33 },
    { 0.33, 0.73 },
    { 0.35, 0.09 },
    { 0.37, 0.43 },
    { 0.39, 0.91 },
    { 0.41, 0.25 },
    { 0.43, 0.63 },
};

// Standard deviations of the added noise, dealt out in turn by run_quality.
const double noises[] = { 0.5, 1.0, 2.0 };

// Cuts at the second underscore: "hrf_06_dr.jpg" becomes "hrf_06". With fewer than two the search
// finds nothing and the whole name is returned, as for "chasedb1_08L.png".
std::string short_name(const char *file)
{
    std::string s(file);
    return s.substr(0, s.find('_', s.find('_') + 1));
}

int run_quality(const std::string &only, int max_cases, int check_search, bool estimates_only)
{
    std::printf("load average %s\n", load_average().c_str());
    std::printf("%-14s %9s %5s %5s %4s %4s | %7s %7s %7s %7s | %-5s %-15s %-15s | %6s | %s\n", "photograph", "size",
        "p0", "q0", "sd", "jpeg", "degr.", "default", "auto", "best", "mode", "suggested", "best point", "gain",
        "estimates");
    std::vector<double> gains;
    int blurred = 0, beats_default = 0, undegraded = 0, undegraded_close = 0, cases = 0, search_misses = 0;
    double worst_undegraded = 0.0;
    for (std::size_t si = 0; si < std::size(sources); ++si) {
        const Source &src = sources[si];
        if (!only.empty() && std::string(src.file).find(only) == std::string::npos)
            continue;
        const cv::Mat sharp = sharp_source(src);
        if (sharp.empty())
            return 1;
        for (int bi = -1; bi < static_cast<int>(std::size(blurs)); ++bi) {
            if (max_cases > 0 && cases >= max_cases)
                break;
            ++cases;
            const bool degraded_case = bi >= 0;
            const double p0 = degraded_case ? blurs[bi][0] : 0.0;
            const double q0 = degraded_case ? blurs[bi][1] : 1.0;
            const double sigma = degraded_case ? noises[(bi + si) % 3] : 0.0;
            const int jpeg = degraded_case && (bi + 2 * static_cast<int>(si)) % 3 == 0 ? 90 : 0;
            Case c(sharp, degradation::degrade(sharp, p0, q0, sigma, jpeg, 1000 * si + bi + 1));

            const auto start = Clock::now();
            const funciones::ParameterSuggestion s = funciones::suggest_parameters(c.degraded());
            const double suggest_seconds = seconds_since(start);
            if (estimates_only) {
                const auto &e = s.estimates;
                std::printf(
                    "%-14s %5.2f %5.2f %4.1f %4s | %.2f %.2f %.2f | blur %s p %.2f c %.4f (true %.4f) noise %.2f%s\n",
                    short_name(src.file).c_str(), p0, q0, sigma, jpeg ? "90" : "-", s.filter.p, s.filter.q, s.filter.K,
                    e.blur_found ? "found" : "none", e.blur_p, e.blur_c,
                    degraded_case ? funciones::transfer_coefficient(p0, q0) : 0.0, e.noise,
                    e.compressed ? " JPEG" : "");
                continue;
            }
            const double psnr_degraded = c.psnr_degraded();
            const double psnr_default = c.psnr(funciones::default_p, funciones::default_q, funciones::default_k);
            // Auto's result as the front ends make it: in its mode, or the picture left as it is.
            double psnr_suggested = psnr_degraded;
            if (s.mode == funciones::AutoMode::plain)
                psnr_suggested = c.psnr(s.filter.p, s.filter.q, s.filter.K);
            else if (s.mode == funciones::AutoMode::field)
                psnr_suggested = c.psnr_field(s.filter.p, s.filter.q, s.filter.K);
            auto [best, psnr_best] = c.best_by_search();
            if (cases <= check_search) {
                const auto [all_best, all_psnr] = c.best_by_measuring_all();
                if (all_psnr > psnr_best + 1e-9) {
                    ++search_misses;
                    std::printf("  search missed: p %.2f q %.2f K %.2f gives %.2f dB\n", all_best.pv(), all_best.qv(),
                        all_best.kv(), all_psnr);
                }
                best = all_best;
                psnr_best = all_psnr;
            }
            double gain = NAN;
            if (degraded_case) {
                ++blurred;
                gain = (psnr_suggested - psnr_degraded) / (psnr_best - psnr_degraded);
                gains.push_back(gain);
                beats_default += psnr_suggested > psnr_default;
            } else {
                ++undegraded;
                const double miss = psnr_best - psnr_suggested;
                worst_undegraded = std::max(worst_undegraded, miss);
                undegraded_close += miss <= 0.3;
            }
            char params[64], best_params[64];
            std::snprintf(params, sizeof params, "%.2f %.2f %.2f", s.filter.p, s.filter.q, s.filter.K);
            std::snprintf(best_params, sizeof best_params, "%.2f %.2f %.2f", best.pv(), best.qv(), best.kv());
            std::printf("%-14s %4dx%-4d %5s %5s %4.1f %4s | %7.2f %7.2f %7.2f %7.2f | %-5s %-15s %-15s | %6s | ",
                short_name(src.file).c_str(), sharp.cols, sharp.rows,
                degraded_case ? std::to_string(p0).substr(0, 4).c_str() : "-",
                degraded_case ? std::to_string(q0).substr(0, 4).c_str() : "-", sigma, jpeg ? "90" : "-", psnr_degraded,
                psnr_default, psnr_suggested, psnr_best, funciones::auto_mode_name(s.mode), params, best_params,
                degraded_case ? std::to_string(gain).substr(0, 5).c_str() : "-");
            const auto &e = s.estimates;
            std::printf("blur %s p %.2f c %.4f (true %.4f), ratio %.3f, noise %.2f (true %.2f)%s, %.0f ms\n",
                e.blur_found ? "found" : "none", e.blur_p, e.blur_c,
                degraded_case ? funciones::transfer_coefficient(p0, q0) : 0.0, e.predicted_error_ratio, e.noise, sigma,
                e.compressed ? (", JPEG grid, quality " + std::to_string(e.jpeg_quality)).c_str() : "",
                suggest_seconds * 1e3);
            std::fflush(stdout);
        }
    }
    std::printf("\n");
    if (!gains.empty()) {
        const double med = median(gains);
        const double worst = *std::min_element(gains.begin(), gains.end());
        std::printf("captured gain over %d blurred cases: median %.3f (target >= 0.9: %s), lowest %.3f (target >= 0.6: "
                    "%s)\n",
            blurred, med, med >= 0.9 ? "met" : "MISSED", worst, worst >= 0.6 ? "met" : "MISSED");
        const double share = 100.0 * beats_default / blurred;
        std::printf(
            "suggestion beats the default parameters in %d of %d blurred cases, %.0f %% (target >= 90 %%: %s)\n",
            beats_default, blurred, share, share >= 90.0 ? "met" : "MISSED");
    }
    if (undegraded > 0)
        std::printf("undegraded: %d of %d within 0.3 dB of the best grid point, worst %.2f dB below it (%s)\n",
            undegraded_close, undegraded, worst_undegraded, undegraded_close == undegraded ? "met" : "MISSED");
    if (check_search > 0)
        std::printf("search checked against every grid point on %d cases: %d missed\n", std::min(check_search, cases),
            search_misses);
    std::printf("load average %s\n", load_average().c_str());
    return 0;
}

void time_one(const char *what, const cv::Mat &image, int runs)
{
    std::vector<double> first, from_kept, from_pixels, forward;
    funciones::ImageSpectra spectra;
    (void)funciones::restore_image_keeping_spectra(
        image, funciones::default_p, funciones::default_q, funciones::default_k, spectra, true); // warm-up
    for (int r = 0; r < runs; ++r) {
        // The window: the first restoration keeps the spectra, the suggestion reads them.
        spectra.clear();
        auto start = Clock::now();
        (void)funciones::restore_image_keeping_spectra(
            image, funciones::default_p, funciones::default_q, funciones::default_k, spectra, true);
        first.push_back(seconds_since(start));
        start = Clock::now();
        (void)funciones::suggest_parameters(image, spectra);
        from_kept.push_back(seconds_since(start));
        spectra.clear();

        // The command line: from the pixels, beside the forward transforms alone.
        start = Clock::now();
        (void)funciones::suggest_parameters(image);
        from_pixels.push_back(seconds_since(start));
        funciones::ImageSpectra alone;
        start = Clock::now();
        funciones::compute_image_spectra(image, alone);
        forward.push_back(seconds_since(start));
    }
    // The field-aware restoration beside the plain one, each from the pixels.
    std::vector<double> plain_times, field_times;
    for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        (void)funciones::restore_image_frequency_domain(
            image, funciones::default_p, funciones::default_q, funciones::default_k);
        plain_times.push_back(seconds_since(start));
        start = Clock::now();
        (void)funciones::restore_image_field_aware(
            image, funciones::default_p, funciones::default_q, funciones::default_k);
        field_times.push_back(seconds_since(start));
    }
    const double f = median(first), k = median(from_kept), p = median(from_pixels), t = median(forward);
    const double plain_s = median(plain_times), field_s = median(field_times);
    std::printf("%s:\n", what);
    std::printf("  restoration %.3f s plain, %.3f s field-aware = %.3f x (target <= 1.15)\n", plain_s, field_s,
        field_s / plain_s);
    std::printf(
        "  first restoration keeping spectra %.3f s; suggestion from them %.4f s = %.1f %% of it (target <= 5 %%)\n", f,
        k, 100.0 * k / f);
    std::printf("  suggestion from the pixels %.3f s; forward transforms alone %.3f s; ratio %.2f (target <= 1)\n", p,
        t, p / t);
}

int run_timing(int runs, const std::string &image_path)
{
    const cv::Mat photo = funciones::cv_imread_unicode(QString::fromStdString(image_path), cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(stderr, "cannot read %s\n", image_path.c_str());
        return 1;
    }
    cv::Mat image;
    cv::resize(photo, image, cv::Size(4288, 2848), 0, 0, cv::INTER_AREA);
    std::printf("2848x4288 from %s; %d threads; median of %d runs; load average %s\n", image_path.c_str(),
        funciones::thread_count(), runs, load_average().c_str());
    time_one("as scaled (no JPEG grid, no blur)", image, runs);
    time_one(
        "blurred (p 0.33, q 0.73, 1 grey level of noise)", degradation::degrade(image, 0.33, 0.73, 1.0, 0, 1), runs);
    // A camera's JPEG: the suggestion then also finds its quality and reads its traces.
    time_one("saved as JPEG quality 90", degradation::saved_as_jpeg(image, 90), runs);
    std::printf("load average %s\n", load_average().c_str());
    return 0;
}

// ---------------------------------------------------------------------------------
// Retina-only cases, made the way a camera makes them: the sharp photograph's retina
// continued past its rim, degraded, then cropped again by the original rim, so that
// the rim stays as sharp as taken.

struct RetinaCase {
    const char *what;
    degradation::RetinaBlur blur;
    double p0, q0, sigma_blur;
};

const RetinaCase retina_cases[] = {
    { "family", degradation::RetinaBlur::family, 0.29, 0.55, 0.0 },
    { "family", degradation::RetinaBlur::family, 0.31, 0.33, 0.0 },
    { "family", degradation::RetinaBlur::family, 0.35, 0.09, 0.0 },
    { "family", degradation::RetinaBlur::family, 0.41, 0.25, 0.0 },
    { "gauss", degradation::RetinaBlur::gaussian, 0.0, 0.0, 1.5 },
    { "gauss", degradation::RetinaBlur::gaussian, 0.0, 0.0, 2.5 },
    { "gauss", degradation::RetinaBlur::gaussian, 0.0, 0.0, 4.0 },
    { "none", degradation::RetinaBlur::none, 0.0, 0.0, 0.0 },
};

// One mode's restorations of a retina-only case, measured inside the sharp field.
class ModeCase {
public:
    ModeCase(const cv::Mat &sharp, const cv::Mat &degraded, const cv::Mat &mask, funciones::RestorationMode mode)
        : _sharp(sharp)
        , _degraded(degraded)
        , _mask(mask)
        , _mode(mode)
    {
    }

    double psnr(const GridPoint &g)
    {
        const auto found = _measured.find(g);
        if (found != _measured.end())
            return found->second;
        const cv::Mat restored
            = funciones::restore_image_keeping_spectra(_degraded, g.pv(), g.qv(), g.kv(), _spectra, true, _mode);
        const double value = degradation::psnr_inside(restored, _sharp, _mask);
        _measured[g] = value;
        return value;
    }

    // A coarse look over the grid, then steps to neighbours while one is better.
    std::pair<GridPoint, double> best()
    {
        GridPoint best;
        double best_psnr = -INFINITY;
        for (int p = funciones::p_grid.first; p <= funciones::p_grid.last; p += 3)
            for (int q = funciones::q_grid.first; q <= funciones::q_grid.last; q += 4)
                for (int k = 0; k < static_cast<int>(k_values.size()); ++k) {
                    const GridPoint g { p, q, k };
                    const double v = psnr(g);
                    if (v > best_psnr) {
                        best_psnr = v;
                        best = g;
                    }
                }
        return climb(best, best_psnr, [this](const GridPoint &g) { return psnr(g); });
    }

private:
    const cv::Mat &_sharp;
    const cv::Mat &_degraded;
    const cv::Mat &_mask;
    funciones::RestorationMode _mode;
    funciones::ImageSpectra _spectra;
    std::map<GridPoint, double> _measured;
};

// The retina's power spectrum as any reader of the picture sees it: the mean power of
// Hann-windowed 128 × 128 tiles wholly inside `mask` (each channel, its mean taken
// away), in bands of cycles per field diameter (`profile_edges`), in dB against the
// field's mean luma squared so that photographs of other exposures compare.
const double profile_edges[] = { 4.0, 6.3, 10.0, 15.8, 25.1, 39.8, 63.1, 100.0, 158.5, 251.2, 398.1, 631.0, 1000.0 };
constexpr std::size_t profile_bands = std::size(profile_edges) - 1;

struct RetinaProfile {
    std::array<double, profile_bands> db {}; // NaN where the band holds too few frequencies
    double floor_db = 0.0; // the added noise's power, on the same scale
};

RetinaProfile retina_profile(const cv::Mat &picture, const cv::Mat &mask, double noise_sigma)
{
    constexpr int tile = 128;
    cv::Mat window;
    cv::createHanningWindow(window, { tile, tile }, CV_64F);
    const double window_power = cv::sum(window.mul(window))[0];
    cv::Mat luma;
    cv::transform(picture, luma, cv::Matx13f(0.114f, 0.587f, 0.299f));
    const double mean_luma = cv::mean(luma, mask)[0];
    const double diameter = 2.0 * std::sqrt(cv::countNonZero(mask) / M_PI);
    std::vector<cv::Mat> channels;
    cv::split(picture, channels);
    cv::Mat power = cv::Mat::zeros(tile, tile, CV_64F);
    int tiles = 0;
    for (int r = 0; r + tile <= picture.rows; r += tile / 2)
        for (int c = 0; c + tile <= picture.cols; c += tile / 2) {
            const cv::Rect at(c, r, tile, tile);
            double lowest = 0.0;
            cv::minMaxLoc(mask(at), &lowest);
            if (lowest == 0.0)
                continue;
            for (const cv::Mat &channel : channels) {
                cv::Mat t;
                channel(at).convertTo(t, CV_64F);
                t -= cv::mean(t)[0];
                cv::Mat spectrum;
                cv::dft(t.mul(window), spectrum, cv::DFT_COMPLEX_OUTPUT);
                std::vector<cv::Mat> re_im;
                cv::split(spectrum, re_im);
                power += re_im[0].mul(re_im[0]) + re_im[1].mul(re_im[1]);
                ++tiles;
            }
        }
    RetinaProfile out;
    std::array<double, profile_bands> sum {}, count {};
    for (int i = 0; i < tile; ++i)
        for (int j = 0; j < tile; ++j) {
            const double fi = (i <= tile / 2 ? i : i - tile) / double(tile);
            const double fj = (j <= tile / 2 ? j : j - tile) / double(tile);
            const double radius = std::hypot(fi, fj) * diameter;
            for (std::size_t b = 0; b < profile_bands; ++b)
                if (radius >= profile_edges[b] && radius < profile_edges[b + 1]) {
                    sum[b] += power.at<double>(i, j);
                    count[b] += 1.0;
                }
        }
    const double scale = 1.0 / (std::max(1, tiles) * window_power * mean_luma * mean_luma);
    for (std::size_t b = 0; b < profile_bands; ++b)
        out.db[b] = count[b] >= 4.0 && tiles > 0 ? 10.0 * std::log10(sum[b] / count[b] * scale) : NAN;
    out.floor_db = 10.0 * std::log10(std::max(1e-12, noise_sigma * noise_sigma) / (mean_luma * mean_luma));
    return out;
}

// A band both profiles see clear of their noise: 6 dB above each floor.
bool both_clear(const RetinaProfile &a, const RetinaProfile &b, std::size_t band)
{
    return std::isfinite(a.db[band]) && std::isfinite(b.db[band]) && a.db[band] > a.floor_db + 6.0
        && b.db[band] > b.floor_db + 6.0;
}

// The largest difference between two profiles over the bands both see clearly.
double profile_distance(const RetinaProfile &a, const RetinaProfile &b)
{
    double largest = 0.0;
    for (std::size_t band = 0; band < profile_bands; ++band)
        if (both_clear(a, b, band))
            largest = std::max(largest, std::abs(a.db[band] - b.db[band]));
    return largest;
}

// One retina-only case as measured, for the profile comparison after the table.
struct RetinaResult {
    std::string name;
    const RetinaCase *what;
    std::size_t source;
    RetinaProfile profile;
    double degraded, field_best;
};

// What a reader of the retina's spectrum has to go on: each family case beside the
// undegraded photograph (another source's) whose profile is nearest to it. Where the
// two differ less than the sharp photographs differ among themselves, no reading of
// the power spectrum can restore the one and leave the other.
void print_profile_comparison(const std::vector<RetinaResult> &results)
{
    std::vector<const RetinaResult *> undegraded;
    for (const RetinaResult &r : results)
        if (r.what->blur == degradation::RetinaBlur::none)
            undegraded.push_back(&r);
    if (undegraded.size() < 2)
        return;
    std::printf(
        "\nthe retina's power spectrum (dB against the mean luma squared; bands of cycles per field diameter)\n");
    std::printf("%-14s %-6s %5s %5s |", "photograph", "blur", "p0/s", "q0");
    for (std::size_t b = 0; b < profile_bands; ++b)
        std::printf(" %5.0f", std::sqrt(profile_edges[b] * profile_edges[b + 1]));
    std::printf(" | floor\n");
    for (const RetinaResult &r : results) {
        std::printf("%-14s %-6s %5.2f %5.2f |", r.name.c_str(), r.what->what,
            r.what->blur == degradation::RetinaBlur::gaussian ? r.what->sigma_blur : r.what->p0, r.what->q0);
        for (const double v : r.profile.db)
            std::printf(" %5.1f", v);
        std::printf(" | %5.1f\n", r.profile.floor_db);
    }
    // How far apart the undegraded photographs are from one another: the nearest and
    // the farthest pair.
    double nearest_pair = INFINITY;
    double farthest_pair = 0.0;
    for (std::size_t i = 0; i < undegraded.size(); ++i)
        for (std::size_t j = i + 1; j < undegraded.size(); ++j) {
            const double d = profile_distance(undegraded[i]->profile, undegraded[j]->profile);
            nearest_pair = std::min(nearest_pair, d);
            farthest_pair = std::max(farthest_pair, d);
        }
    std::printf("\ntwo undegraded photographs differ by %.1f to %.1f dB (largest band difference)\n", nearest_pair,
        farthest_pair);
    std::printf("\n%-16s %-9s | %-10s | %-18s | %5s | %s\n", "family case", "p0 q0", "field best", "nearest undegraded",
        "apart", "its field best");
    int within = 0;
    for (const RetinaResult &r : results) {
        if (r.what->blur != degradation::RetinaBlur::family)
            continue;
        const RetinaResult *nearest = nullptr;
        double distance = INFINITY;
        for (const RetinaResult *u : undegraded) {
            if (u->source == r.source)
                continue;
            const double d = profile_distance(r.profile, u->profile);
            if (d < distance) {
                distance = d;
                nearest = u;
            }
        }
        if (!nearest)
            continue;
        within += distance < farthest_pair;
        std::printf("%-16s %.2f %.2f | %+7.2f dB | %-18s | %5.1f | %+7.2f dB\n", r.name.c_str(), r.what->p0, r.what->q0,
            r.field_best - r.degraded, nearest->name.c_str(), distance, nearest->field_best - nearest->degraded);
    }
    std::printf("%d family cases lie nearer an undegraded photograph than the farthest two undegraded ones (%.1f dB)\n",
        within, farthest_pair);
}

int run_retina(const std::string &only, int max_cases, bool profiles)
{
    std::printf("retina-only cases; load average %s\n", load_average().c_str());
    std::printf("%-14s %-6s %5s %5s %4s %4s | %7s %7s %7s %7s | %-6s %-15s %-15s | %6s %6s\n", "photograph", "blur",
        "p0/s", "q0", "sd", "jpeg", "degr.", "plain", "field", "auto", "mode", "auto point", "field best", "f-p",
        "capt.");
    std::vector<double> family_advantage, family_captured;
    double worst_below = -INFINITY;
    int cases = 0;
    std::vector<RetinaResult> results;
    for (std::size_t si = 0; si < std::size(sources); ++si) {
        const Source &src = sources[si];
        if (!only.empty() && std::string(src.file).find(only) == std::string::npos)
            continue;
        const cv::Mat sharp = sharp_source(src);
        if (sharp.empty())
            return 1;
        const cv::Mat mask = degradation::retina_score_mask(sharp);
        for (std::size_t ci = 0; ci < std::size(retina_cases); ++ci) {
            if (max_cases > 0 && cases >= max_cases)
                break;
            ++cases;
            const RetinaCase &rc = retina_cases[ci];
            const double sigma = noises[(ci + si) % 3];
            const int jpeg = (ci + 2 * si) % 3 == 0 ? 90 : 0;
            const cv::Mat degraded = degradation::degrade_retina(
                sharp, rc.blur, rc.p0, rc.q0, rc.sigma_blur, sigma, jpeg, 7000 * si + ci + 1);
            const double psnr_degraded = degradation::psnr_inside(degraded, sharp, mask);
            ModeCase plain(sharp, degraded, mask, funciones::RestorationMode::plain);
            ModeCase field(sharp, degraded, mask, funciones::RestorationMode::field_aware);
            const auto [plain_point, plain_best] = plain.best();
            const auto [field_point, field_best] = field.best();
            const funciones::ParameterSuggestion s = funciones::suggest_parameters(degraded);
            double psnr_auto = psnr_degraded;
            const GridPoint auto_point { static_cast<int>(std::lround(s.filter.p * 50)),
                static_cast<int>(std::lround(s.filter.q * 50)),
                static_cast<int>(std::find(k_values.begin(), k_values.end(), s.filter.K) - k_values.begin()) };
            if (s.mode == funciones::AutoMode::plain)
                psnr_auto = plain.psnr(auto_point);
            else if (s.mode == funciones::AutoMode::field)
                psnr_auto = field.psnr(auto_point);
            worst_below = std::max(worst_below, psnr_degraded - psnr_auto);
            if (profiles)
                results.push_back({ short_name(src.file), &rc, si, retina_profile(degraded, mask, sigma), psnr_degraded,
                    field_best });
            const double captured = (psnr_auto - psnr_degraded) / (field_best - psnr_degraded);
            if (rc.blur == degradation::RetinaBlur::family) {
                family_advantage.push_back(field_best - plain_best);
                family_captured.push_back(captured);
            }
            char params[64];
            std::snprintf(params, sizeof params, "%.2f %.2f %.2f", s.filter.p, s.filter.q, s.filter.K);
            // The field best's own point, to show how far Auto's is from it.
            char best_params[64];
            std::snprintf(best_params, sizeof best_params, "%.2f %.2f %.2f", field_point.pv(), field_point.qv(),
                field_point.kv());
            std::printf("%-14s %-6s %5.2f %5.2f %4.1f %4s | %7.2f %7.2f %7.2f %7.2f | %-6s %-15s %-15s | %6.2f %6.3f\n",
                short_name(src.file).c_str(), rc.what,
                rc.blur == degradation::RetinaBlur::gaussian ? rc.sigma_blur : rc.p0, rc.q0, sigma, jpeg ? "90" : "-",
                psnr_degraded, plain_best, field_best, psnr_auto, funciones::auto_mode_name(s.mode), params,
                best_params, field_best - plain_best, captured);
            std::fflush(stdout);
        }
    }
    std::printf("\n");
    if (!family_advantage.empty()) {
        const double adv = median(family_advantage);
        const double cap = median(family_captured);
        const double low = *std::min_element(family_captured.begin(), family_captured.end());
        std::printf("family cases (%zu): field best over plain best, median %.2f dB (target >= 2: %s)\n",
            family_advantage.size(), adv, adv >= 2.0 ? "met" : "MISSED");
        std::printf("  Auto's captured share of the field best's gain: median %.3f (target >= 0.85: %s), lowest %.3f "
                    "(target >= 0.6: %s)\n",
            cap, cap >= 0.85 ? "met" : "MISSED", low, low >= 0.6 ? "met" : "MISSED");
    }
    std::printf("Auto at most %.2f dB below the degraded picture (target <= 0.1: %s)\n", worst_below,
        worst_below <= 0.1 ? "met" : "MISSED");
    if (profiles)
        print_profile_comparison(results);
    std::printf("load average %s\n", load_average().c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool timing = false;
    bool estimates_only = false;
    bool retina = false;
    bool profiles = false;
    int runs = 5;
    int max_cases = 0;
    int check_search = 0;
    std::string only;
    std::string image_path = LUMORA_FUNDUS_DIR "/hrf_06_dr.jpg";
    for (int i = 1; i < argc; ++i) {
        const auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : ""; };
        if (!std::strcmp(argv[i], "--timing"))
            timing = true;
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(value()));
        else if (!std::strcmp(argv[i], "--threads"))
            funciones::set_thread_count(std::max(1, std::atoi(value())));
        else if (!std::strcmp(argv[i], "--image"))
            image_path = value();
        else if (!std::strcmp(argv[i], "--only"))
            only = value();
        else if (!std::strcmp(argv[i], "--cases"))
            max_cases = std::atoi(value());
        else if (!std::strcmp(argv[i], "--retina"))
            retina = true;
        else if (!std::strcmp(argv[i], "--profiles"))
            profiles = true;
        else if (!std::strcmp(argv[i], "--estimates-only"))
            estimates_only = true;
        else if (!std::strcmp(argv[i], "--check-search"))
            check_search = std::atoi(value());
        else {
            std::fprintf(stderr,
                "usage: bench_auto [--only NAME] [--cases N] [--check-search N]\n"
                "       bench_auto --retina [--profiles] [--only NAME] [--cases N]\n"
                "       bench_auto --timing [--runs N] [--image FILE] [--threads N]\n");
            return 2;
        }
    }
    if (retina)
        return run_retina(only, max_cases, profiles);
    return timing ? run_timing(runs, image_path) : run_quality(only, max_cases, check_search, estimates_only);
}
