#pragma once

// The restoration's transfer function and the check that its filter is finite: the
// arithmetic behind W = H / (H² + K/10), apart from applying it to a picture.

#include <cmath>

namespace funciones {

// H = exp(-(d^p · c)) from d^p (d = u² + v²) and c = transfer_coefficient(p, q): the
// one expression the restoration, the suggestion and the finiteness check evaluate,
// in the order written, so that all three see the same H bit for bit. A template so
// that a single-precision caller gets its own instance of the same operations.
template <typename T> [[nodiscard]] inline T transfer_at(T dist2_to_p, T coef)
{
    return std::exp(-(dist2_to_p * coef));
}

// The regularisation K/10 of the filter.
[[nodiscard]] inline double filter_regularisation(double K)
{
    return K / 10.0;
}

// The filter's gain W = H / (H² + reg) at one frequency, reg = filter_regularisation(K).
template <typename T> [[nodiscard]] inline T filter_gain(T h, T reg)
{
    return h / (h * h + reg);
}

// The scale A of the transfer function: sqrt(((1 - q) / q)² · Γ(1/p) / Γ(3/p)),
// evaluated in that order.
[[nodiscard]] double transfer_scale(double p, double q);

// (A/2)^p / 2, the factor of (u² + v²)^p in the exponent of H.
[[nodiscard]] double transfer_coefficient(double p, double q);

// H at the squared distance `dist2` = u² + v² from zero frequency (1 at zero):
// exp(-(u² + v²)^p · (A/2)^p / 2), a generalised Gaussian.
[[nodiscard]] double transfer_function(double dist2, double p, double q);

// True when the filter W = H / (H² + K/10) of restore_image_frequency_domain is
// finite at every frequency of a rows × cols image. Parameters it accepts can make
// it NaN somewhere (Γ(1/p) or (A/2)^p overflowing, (u² + v²)^p overflowing while the
// coefficient is 0, K/10 rounding to 0 where H does), which would silently give a
// black picture; callers refuse those before the work.
[[nodiscard]] bool restoration_filter_finite(int rows, int cols, double p, double q, double K);

} // namespace funciones
