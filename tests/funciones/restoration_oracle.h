/*
 * Computes reference results for tests of the image restoration. restore picks the sample type
 * from the image's depth, then restore_typed builds one filter for the image size and takes each
 * channel through forward transform, filter, inverse transform, clipping and conversion back. Both
 * transforms use the same layout and sign convention and leave scaling to the caller, so either
 * can serve. No state is kept between calls, and the source image is only read.
 */
#pragma once

// Independent implementations of the restoration, written the plain way so that the
// optimised one (real transforms, quadrant filter, folded normalisation, threads) can
// be checked against them: a centred transfer function shifted into place, a full
// complex transform per channel, and the real part of the inverse divided by R · C.

#include <opencv2/core.hpp>

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

namespace oracle {

using Spectrum = std::vector<std::complex<double>>;

// W in the transform's layout, built as written: centred grids u, v, Hc on them,
// then the quadrant shift.
inline std::vector<double> filter(int R, int C, double p, double q, double K)
{
    // With q = 1 the ratio is 0, so A and ap are 0 and hc is 1 at every finite power.
    const double ratio = (1.0 - q) / q;
    const double A = std::sqrt(ratio * ratio * std::tgamma(1.0 / p) / std::tgamma(3.0 / p));
    const double ap = std::pow(A / 2.0, p);
    std::vector<double> hc(static_cast<std::size_t>(R) * C);
    for (int i = 0; i < R; ++i) {
        const long v = i - R / 2;
        for (int j = 0; j < C; ++j) {
            const long u = j - C / 2;
            const double s = static_cast<double>(u * u + v * v);
            hc[static_cast<std::size_t>(i) * C + j] = std::exp(-(std::pow(s, p) * ap / 2.0));
        }
    }
    std::vector<double> w(hc.size());
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) {
            // The cell with u = v = 0 sits at (R / 2, C / 2) and has to land at index 0, where the
            // transforms put the zero frequency. For R = 5, row 0 reads row 2 (v = 0) and row 3
            // reads row 0 (v = -2).
            const double h = hc[static_cast<std::size_t>((i + R / 2) % R) * C + (j + C / 2) % C];
            w[static_cast<std::size_t>(i) * C + j] = h / (h * h + K / 10.0);
        }
    return w;
}

// Direct O(R·C·(R+C)) separable DFT with exactly reduced twiddle indices.
inline Spectrum direct_dft(const Spectrum &x, int R, int C, int sign)
{
    const long double two_pi = 6.283185307179586476925286766559L;
    Spectrum rows(x.size());
    for (int m = 0; m < R; ++m)
        for (int l = 0; l < C; ++l) {
            // Sums are kept in long double and rounded to double once per output, so this pass
            // adds little error of its own.
            std::complex<long double> acc = 0;
            for (int n = 0; n < C; ++n) {
                // The twiddle repeats every C steps, so the remainder gives the same angle while
                // keeping it below one turn, where it is most exact. With C = 4, l = n = 3, the
                // product 9 becomes 1, a quarter turn.
                const long double a = sign * two_pi * static_cast<long double>((static_cast<long>(l) * n) % C) / C;
                acc += std::complex<long double>(x[static_cast<std::size_t>(m) * C + n]) * std::polar(1.0L, a);
            }
            rows[static_cast<std::size_t>(m) * C + l] = std::complex<double>(acc);
        }
    Spectrum out(x.size());
    for (int l = 0; l < C; ++l)
        for (int k = 0; k < R; ++k) {
            std::complex<long double> acc = 0;
            for (int m = 0; m < R; ++m) {
                const long double a = sign * two_pi * static_cast<long double>((static_cast<long>(k) * m) % R) / R;
                acc += std::complex<long double>(rows[static_cast<std::size_t>(m) * C + l]) * std::polar(1.0L, a);
            }
            out[static_cast<std::size_t>(k) * C + l] = std::complex<double>(acc);
        }
    return out;
}

// Complex-to-complex FFTW transform, unnormalised.
inline Spectrum fft(const Spectrum &x, int R, int C, int sign)
{
    Spectrum out(x.size());
    // FFTW wants a non-const input, hence the copy. It can be filled before planning only because
    // FFTW_ESTIMATE leaves the arrays alone; FFTW_MEASURE would overwrite them.
    Spectrum in = x;
    fftw_plan plan = fftw_plan_dft_2d(R, C, reinterpret_cast<fftw_complex *>(in.data()),
        reinterpret_cast<fftw_complex *>(out.data()), sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

// The direct sum does not depend on FFTW but suits small images only; fft makes photographs
// affordable.
enum class Transform { direct, fft };

template <typename T> cv::Mat restore_typed(const cv::Mat &src, double p, double q, double K, Transform how)
{
    const int R = src.rows;
    const int C = src.cols;
    const int cn = src.channels();
    double maxv;
    if constexpr (std::is_integral_v<T>) {
        maxv = static_cast<double>(std::numeric_limits<T>::max());
    } else {
        // Floating images have no fixed ceiling, so their largest sample serves. An all-zero image
        // gets 1 instead, and a negative maximum stays as it is.
        cv::minMaxIdx(src.reshape(1), nullptr, &maxv);
        if (maxv == 0.0)
            maxv = 1.0;
    }
    const std::vector<double> w = filter(R, C, p, q, K);
    cv::Mat as_float;
    src.convertTo(as_float, CV_MAKETYPE(CV_32F, cn)); // exact for the types tested here
    cv::Mat out(src.size(), src.type());
    for (int ch = 0; ch < cn; ++ch) {
        Spectrum x(static_cast<std::size_t>(R) * C);
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < C; ++j)
                x[static_cast<std::size_t>(i) * C + j] = static_cast<double>(as_float.ptr<float>(i)[j * cn + ch]);
        Spectrum g = how == Transform::direct ? direct_dft(x, R, C, -1) : fft(x, R, C, -1);
        for (std::size_t k = 0; k < g.size(); ++k)
            g[k] *= w[k];
        const Spectrum y = how == Transform::direct ? direct_dft(g, R, C, +1) : fft(g, R, C, +1);
        // A forward and an inverse pass together multiply by R · C: a 2 × 2 plane of 100 comes
        // back as 400.
        const double n = static_cast<double>(R) * C;
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < C; ++j) {
                // Rounding to float comes before the truncation below and can decide an integer
                // result: 198.99999999 becomes 199.0f and is stored as 199, not 198.
                float v = static_cast<float>(y[static_cast<std::size_t>(i) * C + j].real() / n);
                v = v < 0.0f ? 0.0f : v;
                // The ceiling is applied last, so when it is negative it overrides the 0 set just
                // before.
                v = v > static_cast<float>(maxv) ? static_cast<float>(maxv) : v;
                out.ptr<T>(i)[j * cn + ch] = static_cast<T>(v);
            }
    }
    return out;
}

inline cv::Mat restore(const cv::Mat &src, double p, double q, double K, Transform how)
{
    switch (src.depth()) {
    case CV_8U:
        return restore_typed<std::uint8_t>(src, p, q, K, how);
    case CV_16U:
        return restore_typed<std::uint16_t>(src, p, q, K, how);
    case CV_32F:
        return restore_typed<float>(src, p, q, K, how);
    // Other depths, CV_64F among them, give an empty image, not an error.
    default:
        return {};
    }
}

} // namespace oracle
