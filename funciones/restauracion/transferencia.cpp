#include "transferencia.h"

#include <algorithm>
#include <cmath>

namespace funciones {

double transfer_scale(double p, double q)
{
    const double ratio = (1.0 - q) / q;
    return std::sqrt(ratio * ratio * std::tgamma(1.0 / p) / std::tgamma(3.0 / p));
}

double transfer_coefficient(double p, double q)
{
    return std::pow(transfer_scale(p, q) / 2.0, p) / 2.0;
}

double transfer_function(double dist2, double p, double q)
{
    return transfer_at(std::pow(dist2, p), transfer_coefficient(p, q));
}

bool restoration_filter_finite(int rows, int cols, double p, double q, double K)
{
    // With c = transfer_coefficient(p, q) ≥ 0, H = exp(-(d^p · c)) falls monotonically
    // with d = u² + v²; the exponent is NaN only as 0 · ∞, at d = 0 when c overflows
    // or at the largest d when d^p overflows and c is 0, and W = H / (H² + K/10) is
    // NaN only where H is NaN or H = 0 with K/10 rounded to 0. So the lowest, the
    // next and the highest frequency of the image decide it for all of them.
    const double reg = filter_regularisation(K);
    const double coef = transfer_coefficient(p, q);
    const auto w_finite = [&](double dist2) {
        const double h = transfer_at(std::pow(dist2, p), coef);
        return std::isfinite(filter_gain(h, reg));
    };
    const double half_rows = std::floor(std::max(rows, 1) / 2.0);
    const double half_cols = std::floor(std::max(cols, 1) / 2.0);
    return std::isfinite(coef) && w_finite(0.0) && w_finite(1.0)
        && w_finite(half_rows * half_rows + half_cols * half_cols);
}

} // namespace funciones
