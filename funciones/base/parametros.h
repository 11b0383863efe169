#pragma once

// The restoration's parameters as every picture starts out: the window's sliders
// begin there and go back there for each opened picture, and the command-line tool
// takes them when an option is not given.

#include <vector>

namespace funciones {

inline constexpr double default_p = 0.34;
inline constexpr double default_q = 0.6;
inline constexpr double default_k = 0.07;

// The filter's three parameters: the exponent p and the scale q of its transfer
// function, and K, which regularises it as K/10. One type for what the sliders show,
// what a suggestion gives, what a run restores with and what a saved file records,
// so that a fourth parameter would be added in one place.
struct FilterParams {
    double p = default_p;
    double q = default_q;
    double K = default_k;

    friend constexpr bool operator==(const FilterParams &a, const FilterParams &b)
    {
        return a.p == b.p && a.q == b.q && a.K == b.K;
    }
    friend constexpr bool operator!=(const FilterParams &a, const FilterParams &b) { return !(a == b); }
};

// One slider of the parameter panel, in whole units of 1/per: it runs from first to
// last in steps of `step`, and settles on `last` too when the steps do not land on it.
// The window's sliders are made from these, and the suggestion searches the same
// settings, so that what it suggests is a setting the panel shows.
struct PanelGrid {
    int first;
    int last;
    int step;
    int per;

    [[nodiscard]] constexpr double value(int units) const { return units / static_cast<double>(per); }
    [[nodiscard]] constexpr double min() const { return value(first); }
    [[nodiscard]] constexpr double max() const { return value(last); }
    [[nodiscard]] constexpr double step_value() const { return value(step); }

    // Every value the slider settles on, from the least.
    [[nodiscard]] std::vector<double> values() const
    {
        std::vector<double> out;
        for (int units = first; units < last; units += step)
            out.push_back(value(units));
        out.push_back(value(last));
        return out;
    }
};

inline constexpr PanelGrid p_grid { 12, 22, 1, 50 }; // 0.24 … 0.44, step 0.02
inline constexpr PanelGrid q_grid { 1, 47, 1, 50 }; // 0.02 … 0.94, step 0.02
inline constexpr PanelGrid k_grid { 1, 9, 3, 100 }; // 0.01, 0.04, 0.07, 0.09

} // namespace funciones
