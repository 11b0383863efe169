// Measures the veil step against known answers: sharp photographs (the colour test
// photographs, downscaled so their own blur is small) degraded with four published
// models of a photograph through cloudy media, and the photographs undegraded:
//
//   cataract   s = a·(J ⊗ g) + β·T·(max − J ⊗ g), a 0.8, β 0.6 … 0.8, T a smooth
//              panel from a random centre, g a near-box Gaussian of window R ∈ {1,3,5,7}
//              and σ S 10 … 30 px at 512; then contrast, brightness and colour changed;
//   double     I = L·(t²·J + 1 − t), L and t smooth (the double-pass reflection);
//   general    I = t·(J ⊗ g) + (1 − t)·L, t smooth, L bluish-white, g a mild Gaussian;
//   light      brightness, contrast and saturation changed, a bright ring near the
//              rim and a dark blurred hole, then a near-box blur of σ 5 … 35 px
//              (light-transmission disturbance with image blurring; no veil).
//
// Each is degraded inside the field only (the retina continued past the rim before a
// blur, the result cut by the sharp photograph's own rim), with Gaussian noise of
// 0.5 … 2 grey levels and, every other case, JPEG quality 90. For each case: PSNR and
// SSIM inside the field (sharp green > 20, eroded by 9 × 9) of the degraded picture,
// of the veil step alone, of Auto (veil found: lifted, then the suggested restoration
// of the lifted picture; no veil: the suggested restoration, or the picture as it is
// when no blur is found) and of the default parameters; the haze and clarity read.
// Then the targets, the rank correlation of clarity with each model's strength, and
// the cost beside a restoration at 2848 × 4288 on two threads.
//
//   bench_velo [--only NAME] [--no-timing] [--runs N]

#include "bench/degradation.h"
#include "funciones/auto/parametros_auto.h"
#include "funciones/base/parametros.h"
#include "funciones/base/recursos.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/restauracion/velo.h"
#include "timing.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

using bench::Clock;
using bench::load_average;
using bench::median;
using bench::seconds_since;

namespace {

// The sharp photograph as 8-bit BGR, its longer side at most 1024.
cv::Mat load_sharp(const std::string &path)
{
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
    if (image.empty())
        return image;
    if (image.depth() == CV_16U)
        image.convertTo(image, CV_8U, 1.0 / 257.0);
    const double factor = 1024.0 / std::max(image.rows, image.cols);
    if (factor < 1.0)
        cv::resize(image, image, {}, factor, factor, cv::INTER_AREA);
    return image;
}

// The field of view of the sharp photograph, where it is scored: green above 20,
// eroded by 9 × 9.
cv::Mat score_mask(const cv::Mat &sharp)
{
    cv::Mat green;
    cv::extractChannel(sharp, green, 1);
    cv::Mat mask = green > 20;
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, { 7, 7 }));
    cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_RECT, { 9, 9 }));
    return mask;
}

// The rim the degradation is cut by: the brightest channel clear of the surround.
cv::Mat rim_mask(const cv::Mat &sharp)
{
    std::vector<cv::Mat> ch;
    cv::split(sharp, ch);
    cv::Mat brightest = cv::max(cv::max(ch[0], ch[1]), ch[2]);
    cv::Mat mask = brightest > 15;
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, { 5, 5 });
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, disc);
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, disc);
    return mask;
}

struct Geometry {
    cv::Point2d centre;
    double radius = 1.0;
};

Geometry geometry_of(const cv::Mat &rim)
{
    const cv::Moments m = cv::moments(rim, true);
    Geometry g;
    g.centre = { m.m10 / m.m00, m.m01 / m.m00 };
    g.radius = std::sqrt(m.m00 / CV_PI);
    return g;
}

// The retina continued past its rim, so that a blur does not pull the dark surround in.
cv::Mat continued(const cv::Mat &sharp, const cv::Mat &rim, double reach)
{
    cv::Mat x;
    sharp.convertTo(x, CV_32FC3);
    cv::Mat w;
    rim.convertTo(w, CV_32F, 1.0 / 255.0);
    cv::Mat wx;
    cv::Mat w3;
    cv::merge(std::vector<cv::Mat> { w, w, w }, w3);
    cv::Mat num;
    cv::Mat den;
    cv::GaussianBlur(x.mul(w3), num, { 0, 0 }, reach);
    cv::GaussianBlur(w, den, { 0, 0 }, reach);
    cv::Mat den3;
    cv::merge(std::vector<cv::Mat> { den, den, den }, den3);
    cv::Mat fill = num / cv::max(den3, 1e-4);
    return x.mul(w3) + fill.mul(cv::Scalar::all(1.0) - w3);
}

// A Gaussian of σ cut to an odd window (a near-box blur when the window is small
// beside σ).
cv::Mat cut_gaussian(const cv::Mat &x, double sigma, int window)
{
    window = std::max(1, window | 1);
    if (window == 1)
        return x.clone();
    cv::Mat out;
    cv::GaussianBlur(x, out, { window, window }, sigma, sigma, cv::BORDER_REFLECT);
    return out;
}

cv::Mat scalar_field(const cv::Mat &like, const std::function<double(double, double)> &f, const Geometry &g)
{
    cv::Mat out(like.size(), CV_32F);
    for (int i = 0; i < out.rows; ++i)
        for (int j = 0; j < out.cols; ++j)
            out.at<float>(i, j) = float(f((j - g.centre.x) / g.radius, (i - g.centre.y) / g.radius));
    return out;
}

cv::Mat times(const cv::Mat &x3, const cv::Mat &f)
{
    cv::Mat f3;
    cv::merge(std::vector<cv::Mat> { f, f, f }, f3);
    return x3.mul(f3);
}

// Brightness, contrast (about the field's mean) and saturation (about each pixel's grey).
cv::Mat adjust(const cv::Mat &x, const cv::Mat &rim, double brightness, double contrast, double saturation)
{
    const cv::Scalar mean = cv::mean(x, rim);
    const double grey_mean = (mean[0] + mean[1] + mean[2]) / 3.0;
    cv::Mat out = (x - cv::Scalar::all(grey_mean)) * contrast + cv::Scalar::all(grey_mean);
    std::vector<cv::Mat> ch;
    cv::split(out, ch);
    const cv::Mat grey = 0.114 * ch[0] + 0.587 * ch[1] + 0.299 * ch[2];
    for (auto &c : ch)
        c = grey + (c - grey) * saturation;
    cv::merge(ch, out);
    return out * brightness;
}

struct Case {
    std::string photo;
    std::string model;
    double strength = 0.0; // the model's own severity
    bool veil = false; // the model lays a veil
    cv::Mat sharp;
    cv::Mat degraded;
    cv::Mat mask;
};

// Cuts by the rim, adds noise, rounds to 8 bits and, when asked, JPEG 90.
cv::Mat finish(const cv::Mat &x, const cv::Mat &sharp, const cv::Mat &rim, double noise, bool jpeg, cv::RNG &rng)
{
    cv::Mat y = x.clone();
    cv::Mat sharp_f;
    sharp.convertTo(sharp_f, CV_32FC3);
    sharp_f.copyTo(y, ~rim); // the surround as it was
    cv::Mat n(y.size(), CV_32FC3);
    rng.fill(n, cv::RNG::NORMAL, 0.0, noise);
    y += n;
    cv::Mat out;
    y.convertTo(out, CV_8UC3);
    return jpeg ? degradation::saved_as_jpeg(out, 90) : out;
}

std::vector<Case> make_cases(const std::string &photo, const cv::Mat &sharp, std::uint64_t seed)
{
    std::vector<Case> cases;
    cv::RNG rng(seed);
    const cv::Mat rim = rim_mask(sharp);
    const Geometry g = geometry_of(rim);
    const double scale = 2.0 * g.radius / 512.0; // lengths in the papers are at 512 px
    const cv::Mat ext = continued(sharp, rim, 8.0 * scale);
    const cv::Mat mask = score_mask(sharp);
    int index = 0;
    const auto add = [&](const std::string &model, double strength, bool veil, const cv::Mat &x) {
        const double noise = 0.5 + 1.5 * rng.uniform(0.0, 1.0);
        cases.push_back(
            { photo, model, strength, veil, sharp, finish(x, sharp, rim, noise, index % 2 == 1, rng), mask });
        ++index;
    };
    const double levels[3] = { 0.0, 0.5, 1.0 }; // mild, medium, strong within each range
    for (const double s : levels) {
        // Li et al.: the cataract.
        const double beta = 0.6 + 0.2 * s;
        const int windows[4] = { 1, 3, 5, 7 };
        const int R = windows[rng.uniform(0, 4)];
        const double S = rng.uniform(10.0, 30.0);
        const cv::Point2d c(rng.uniform(-0.3, 0.3), rng.uniform(-0.3, 0.3));
        const cv::Mat T = scalar_field(
            sharp,
            [&](double x, double y) {
                const double d = std::hypot(x - c.x, y - c.y) / (1.0 + std::hypot(c.x, c.y));
                return std::clamp(1.0 - d, 0.0, 1.0);
            },
            g);
        const cv::Mat blurred = cut_gaussian(ext, S * scale, int(std::lround(R * scale)) | 1);
        cv::Mat x = 0.8 * blurred + times(cv::Scalar::all(255.0) - blurred, T * beta);
        x = adjust(x, rim, rng.uniform(0.9, 1.0), rng.uniform(0.9, 1.3), rng.uniform(0.9, 1.3));
        add("cataract", beta * cv::mean(T, rim)[0], true, x);
    }
    for (const double s : levels) {
        // The double-pass reflection: L = L0·exp(−r²/0.8²), t = t0·exp(−(x² + (1.5y)²)/1.2²).
        const double t0 = 0.9 - 0.4 * s;
        const double L0 = rng.uniform(0.85, 1.0);
        const cv::Mat L = scalar_field(
            sharp, [&](double x, double y) { return L0 * std::exp(-(x * x + y * y) / 1.6); }, g);
        const cv::Mat t = scalar_field(
            sharp, [&](double x, double y) { return t0 * std::exp(-(x * x + 2.25 * y * y) / 1.44); }, g);
        cv::Mat x;
        ext.copyTo(x);
        x = times(times(x, t.mul(t)) + times(cv::Mat(x.size(), CV_32FC3, cv::Scalar::all(255.0)), 1.0 - t), L);
        add("double", 1.0 - cv::mean(t, rim)[0], true, x);
    }
    for (const double s : levels) {
        // The general form, a smooth t from a random side, a bluish-white L, a mild blur.
        const double t_mean = 0.85 - 0.4 * s;
        const double angle = rng.uniform(0.0, 2.0 * CV_PI);
        const cv::Mat t = scalar_field(
            sharp,
            [&](double x, double y) {
                return std::clamp(t_mean + 0.15 * (x * std::cos(angle) + y * std::sin(angle)), 0.05, 1.0);
            },
            g);
        const double level = rng.uniform(0.85, 1.0) * 255.0;
        const cv::Scalar light(level, level * 0.96, level * 0.9); // B G R: bluish-white
        const cv::Mat blurred = cut_gaussian(ext, rng.uniform(0.0, 2.0) * scale + 0.01, 0);
        cv::Mat sharpish = blurred;
        const double sigma = rng.uniform(0.5, 2.0) * 2.0 * g.radius / 1000.0;
        cv::GaussianBlur(ext, sharpish, { 0, 0 }, sigma);
        cv::Mat x = times(sharpish, t) + times(cv::Mat(ext.size(), CV_32FC3, light), 1.0 - t);
        add("general", 1.0 - cv::mean(t, rim)[0], true, x);
    }
    for (const double s : levels) {
        // Shen et al.: light-transmission disturbance and image blurring.
        const double sigma = (5.0 + 30.0 * s) * scale;
        const int window = int(std::lround(sigma * rng.uniform(1.0 / 3.0, 0.5))) | 1;
        cv::Mat x = adjust(ext, rim, rng.uniform(0.5, 1.4), rng.uniform(0.5, 1.5), rng.uniform(0.5, 1.5));
        const double ring = rng.uniform(0.05, 0.2) * 255.0;
        const cv::Mat halo = scalar_field(
            sharp, [&](double xx, double yy) { return std::exp(-std::pow(std::hypot(xx, yy) - 0.9, 2) / 0.01); }, g);
        x += times(cv::Mat(x.size(), CV_32FC3, cv::Scalar::all(ring)), halo);
        const double across = rng.uniform(0.5, 0.8);
        const cv::Point2d hc(rng.uniform(-0.3, 0.3), rng.uniform(-0.3, 0.3));
        const double depth = rng.uniform(0.2, 0.5);
        const cv::Mat hole = scalar_field(
            sharp,
            [&](double xx, double yy) {
                const double r = std::hypot(xx - hc.x, yy - hc.y) / across;
                return 1.0 - depth * std::exp(-r * r * 2.0);
            },
            g);
        x = times(x, hole);
        x = cut_gaussian(x, sigma, window);
        add("light", sigma / scale, false, x);
    }
    // Undegraded: noise and JPEG only where the photograph had none? No: as it is.
    cases.push_back({ photo, "none", 0.0, false, sharp, sharp.clone(), mask });
    return cases;
}

// Peak signal-to-noise ratio inside the mask, all channels.
double psnr(const cv::Mat &a, const cv::Mat &b, const cv::Mat &mask)
{
    cv::Mat d;
    cv::absdiff(a, b, d);
    d.convertTo(d, CV_64FC3);
    d = d.mul(d);
    const cv::Scalar s = cv::mean(d, mask);
    const double mse = (s[0] + s[1] + s[2]) / 3.0;
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Mean SSIM inside the mask (Gaussian window σ 1.5, each channel, averaged).
double ssim(const cv::Mat &a, const cv::Mat &b, const cv::Mat &mask)
{
    const double c1 = std::pow(0.01 * 255, 2);
    const double c2 = std::pow(0.03 * 255, 2);
    std::vector<cv::Mat> ca;
    std::vector<cv::Mat> cb;
    cv::split(a, ca);
    cv::split(b, cb);
    double total = 0.0;
    for (std::size_t k = 0; k < ca.size(); ++k) {
        cv::Mat x;
        cv::Mat y;
        ca[k].convertTo(x, CV_32F);
        cb[k].convertTo(y, CV_32F);
        cv::Mat mx, my, sxx, syy, sxy;
        const cv::Size w(11, 11);
        cv::GaussianBlur(x, mx, w, 1.5);
        cv::GaussianBlur(y, my, w, 1.5);
        cv::GaussianBlur(x.mul(x), sxx, w, 1.5);
        cv::GaussianBlur(y.mul(y), syy, w, 1.5);
        cv::GaussianBlur(x.mul(y), sxy, w, 1.5);
        sxx -= mx.mul(mx);
        syy -= my.mul(my);
        sxy -= mx.mul(my);
        const cv::Mat num = (2 * mx.mul(my) + c1).mul(2 * sxy + c2);
        const cv::Mat den = (mx.mul(mx) + my.mul(my) + c1).mul(sxx + syy + c2);
        total += cv::mean(num / den, mask)[0];
    }
    return total / double(ca.size());
}

cv::Mat restore(const cv::Mat &image, double p, double q, double K)
{
    return funciones::restore_image_frequency_domain(image, p, q, K);
}

// Auto as the tool runs it: the veil lifted where one is found, then the suggestion
// for what is left, restored in the mode it chose (none: the lifted picture as it is,
// the do-no-harm rule). With `always`, the suggestion restores the lifted picture
// even in mode none (its setting that changes the picture least), as Auto did before
// that rule.
cv::Mat automatic(const cv::Mat &image, const funciones::VeilEstimate &veil, bool always = false)
{
    const cv::Mat lifted = funciones::remove_veil(image, veil);
    const funciones::ParameterSuggestion s = funciones::suggest_parameters(lifted);
    if (s.mode == funciones::AutoMode::field)
        return funciones::restore_image_field_aware(lifted, s.filter.p, s.filter.q, s.filter.K);
    if (s.mode == funciones::AutoMode::none && !always)
        return lifted;
    return restore(lifted, s.filter.p, s.filter.q, s.filter.K);
}

// Spearman's rank correlation.
double spearman(const std::vector<double> &a, const std::vector<double> &b)
{
    const auto ranks = [](const std::vector<double> &v) {
        std::vector<std::size_t> order(v.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return v[i] < v[j]; });
        std::vector<double> r(v.size());
        for (std::size_t k = 0; k < order.size();) {
            std::size_t e = k;
            while (e + 1 < order.size() && v[order[e + 1]] == v[order[k]])
                ++e;
            for (std::size_t m = k; m <= e; ++m)
                r[order[m]] = (k + e) / 2.0;
            k = e + 1;
        }
        return r;
    };
    const std::vector<double> ra = ranks(a);
    const std::vector<double> rb = ranks(b);
    const double n = double(a.size());
    const double ma = std::accumulate(ra.begin(), ra.end(), 0.0) / n;
    const double mb = std::accumulate(rb.begin(), rb.end(), 0.0) / n;
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t k = 0; k < ra.size(); ++k) {
        sab += (ra[k] - ma) * (rb[k] - mb);
        saa += (ra[k] - ma) * (ra[k] - ma);
        sbb += (rb[k] - mb) * (rb[k] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

void timing(int runs)
{
    funciones::set_thread_count(2);
    cv::setNumThreads(2);
    cv::Mat photo = cv::imread(std::string(LUMORA_FUNDUS_DIR) + "/hrf_06_dr.jpg", cv::IMREAD_COLOR);
    cv::resize(photo, photo, { 4288, 2848 }, 0, 0, cv::INTER_CUBIC);
    // A veil over it, so that the removal does its whole work.
    cv::Mat hazy;
    cv::addWeighted(photo, 0.6, cv::Mat(photo.size(), CV_8UC3, cv::Scalar(240, 235, 225)), 0.4, 0.0, hazy);
    cv::Mat rim = rim_mask(photo);
    cv::Mat surround = cv::Mat::zeros(photo.size(), CV_8UC3);
    surround.copyTo(hazy, ~rim);
    std::vector<double> restoration, estimate, removal;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        const cv::Mat restored = restore(hazy, funciones::default_p, funciones::default_q, funciones::default_k);
        restoration.push_back(seconds_since(t0));
        t0 = Clock::now();
        const funciones::VeilEstimate v = funciones::estimate_veil(hazy);
        estimate.push_back(seconds_since(t0));
        t0 = Clock::now();
        const cv::Mat lifted = funciones::remove_veil(hazy, v);
        removal.push_back(seconds_since(t0));
        if (!v.found)
            std::printf("  (the timing picture read no veil: haze %.3f)\n", v.haze);
    }
    const double rest = median(restoration);
    const double est = median(estimate);
    const double rem = median(removal);
    std::printf("\nCost at 4288 x 2848, 2 threads, median of %d (load %s):\n", runs, load_average().c_str());
    std::printf("  restoration (defaults)   %.3f s\n", rest);
    std::printf("  veil estimate            %.3f s\n", est);
    std::printf("  veil removal             %.3f s\n", rem);
    std::printf("  estimate + removal       %.3f s = %.1f %% of a restoration (target <= 10 %%)\n", est + rem,
        100.0 * (est + rem) / rest);
}

} // namespace

int main(int argc, char **argv)
{
    std::string only;
    bool do_timing = true;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else if (!std::strcmp(argv[i], "--no-timing"))
            do_timing = false;
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
    }
    const std::vector<std::string> photos = { "hrf_06_dr.jpg", "hrf_03_g.jpg", "hrf_01_h_1051x701.jpg",
        "chasedb1_08L.png", "wikimedia_retina_1411.jpg", "retina_565x584_rgb16.tif" };
    std::printf("%-26s %-9s %6s %5s | %6s %6s %6s %6s | %5s %5s %5s %5s | %5s %5s\n", "photo", "model", "sever", "veil",
        "dB in", "veil", "auto", "dflt", "S in", "veil", "auto", "dflt", "haze", "clar");
    std::map<std::string, std::vector<double>> within_strength, within_clarity;
    std::map<std::string, std::vector<double>> strength, clarity, model_veil_db, model_auto_db, model_auto_ssim;
    std::vector<double> always_gain_db, always_gain_ssim;
    std::vector<double> veil_gain_db, veil_gain_ssim, veil_alone_db, none_haze, none_change;
    int worse = 0;
    int veil_worse = 0;
    double lowest_veil_gain = 99.0;
    int no_veil_cases = 0;
    std::uint64_t seed = 25;
    for (const auto &name : photos) {
        if (!only.empty() && name.find(only) == std::string::npos)
            continue;
        const cv::Mat sharp = load_sharp(std::string(LUMORA_FUNDUS_DIR) + "/" + name);
        if (sharp.empty()) {
            std::printf("cannot read %s\n", name.c_str());
            continue;
        }
        for (const Case &c : make_cases(name, sharp, seed++)) {
            const funciones::VeilEstimate veil = funciones::estimate_veil(c.degraded);
            const funciones::ParameterSuggestion plain = funciones::suggest_parameters(c.degraded);
            const funciones::ClarityEstimate clear
                = funciones::estimate_clarity(c.degraded, veil, plain.estimates.noise);
            const cv::Mat lifted = funciones::remove_veil(c.degraded, veil);
            const cv::Mat autod = automatic(c.degraded, veil);
            const cv::Mat always = automatic(c.degraded, veil, true);
            const cv::Mat defaults
                = restore(c.degraded, funciones::default_p, funciones::default_q, funciones::default_k);
            const double p_in = psnr(c.degraded, c.sharp, c.mask);
            const double p_veil = psnr(lifted, c.sharp, c.mask);
            const double p_auto = psnr(autod, c.sharp, c.mask);
            const double p_def = psnr(defaults, c.sharp, c.mask);
            const double s_in = ssim(c.degraded, c.sharp, c.mask);
            const double s_veil = ssim(lifted, c.sharp, c.mask);
            const double s_auto = ssim(autod, c.sharp, c.mask);
            const double s_def = ssim(defaults, c.sharp, c.mask);
            std::printf("%-26s %-9s %6.3f %5s | %6.2f %6.2f %6.2f %6.2f | %5.3f %5.3f %5.3f %5.3f | %5.3f %5.3f\n",
                c.photo.c_str(), c.model.c_str(), c.strength, veil.found ? "found" : "-", p_in, p_veil, p_auto, p_def,
                s_in, s_veil, s_auto, s_def, veil.haze, clear.clarity);
            std::fflush(stdout);
            model_veil_db[c.model].push_back(p_veil - p_in);
            model_auto_db[c.model].push_back(p_auto - p_in);
            model_auto_ssim[c.model].push_back(s_auto - s_in);
            if (c.veil) {
                always_gain_db.push_back(psnr(always, c.sharp, c.mask) - p_in);
                always_gain_ssim.push_back(ssim(always, c.sharp, c.mask) - s_in);
                veil_gain_db.push_back(p_auto - p_in);
                veil_gain_ssim.push_back(s_auto - s_in);
                veil_alone_db.push_back(p_veil - p_in);
                if (p_auto < p_in - 0.1)
                    ++veil_worse;
                lowest_veil_gain = std::min(lowest_veil_gain, p_auto - p_in);
            } else {
                ++no_veil_cases;
                if (p_auto < p_in - 0.1)
                    ++worse;
            }
            if (c.model == "none") {
                none_haze.push_back(veil.haze);
                none_change.push_back(psnr(autod, c.degraded, c.mask));
            } else {
                strength[c.model].push_back(c.strength);
                clarity[c.model].push_back(clear.clarity);
            }
            if (c.model != "none") {
                within_strength[c.photo + " " + c.model].push_back(c.strength);
                within_clarity[c.photo + " " + c.model].push_back(clear.clarity);
            }
        }
    }
    std::printf("\nMedian gains over the degraded picture, by model:\n");
    for (const auto &[model, g] : model_auto_db)
        std::printf("  %-9s n %3zu  veil step %+6.2f dB   Auto %+6.2f dB %+6.3f SSIM\n", model.c_str(), g.size(),
            median(model_veil_db[model]), median(g), median(model_auto_ssim[model]));
    std::printf("\nVeil cases (%zu): median gain of Auto %+.2f dB (target >= +4), %+.3f SSIM (target >= +0.05); "
                "veil step alone %+.2f dB\n",
        veil_gain_db.size(), median(veil_gain_db), median(veil_gain_ssim), median(veil_alone_db));
    std::printf(
        "  Auto restoring the lifted picture even where no blur is found (without the do-no-harm rule): %+.2f dB, "
        "%+.3f SSIM\n",
        median(always_gain_db), median(always_gain_ssim));
    std::printf("  veil cases made worse than the degraded picture by more than 0.1 dB: %d (target 0); lowest "
                "gain of Auto %+.2f dB\n",
        veil_worse, lowest_veil_gain);
    std::printf("No-veil cases (%d, undegraded included): %d made worse than the degraded picture by more than 0.1 dB "
                "(target 0)\n",
        no_veil_cases, worse);
    double max_haze = 0.0;
    double min_change = 99.0;
    for (const double h : none_haze)
        max_haze = std::max(max_haze, h);
    for (const double c : none_change)
        min_change = std::min(min_change, c);
    std::printf("Undegraded (%zu): largest haze %.3f (target < 0.05); Auto's result against the photograph itself: "
                "lowest PSNR %.2f dB (99 = unchanged)\n",
        none_haze.size(), max_haze, min_change);
    std::printf("Rank correlation (Spearman) of clarity with the model's strength (severity; negative = clarity falls "
                "as severity rises):\n");
    for (const auto &[model, s] : strength)
        std::printf("  %-13s n %3zu  rho %+.2f\n", model.c_str(), s.size(), spearman(s, clarity[model]));
    std::map<std::string, std::vector<double>> by_model;
    for (const auto &[key, s] : within_strength)
        by_model[key.substr(key.rfind(' ') + 1)].push_back(spearman(s, within_clarity[key]));
    std::printf("Within each photograph (its three strengths of one model), mean rank correlation:\n");
    for (const auto &[model, r] : by_model)
        std::printf("  %-13s %zu photographs  rho %+.2f\n", model.c_str(), r.size(),
            std::accumulate(r.begin(), r.end(), 0.0) / double(r.size()));
    if (do_timing)
        timing(runs);
    return 0;
}
