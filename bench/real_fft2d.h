#pragma once

// The yardstick the benchmarks hold the restoration against: FFTW's own
// two-dimensional plans, with its threads.

#include <complex>
#include <cstddef>

namespace bench {

// A real two-dimensional transform pair over one in-place buffer: rows × cols real
// samples, each row padded to 2 · (cols / 2 + 1) doubles, which the forward transform
// turns into rows × (cols / 2 + 1) complex coefficients (the non-redundant half of
// the spectrum). Both transforms are unnormalised. Plans are made with flags that
// give the same algorithm on every run, under the planner lock the restoration also
// takes, with funciones::thread_count() threads. The restoration makes the same
// transforms in passes of its own (so that its other work rides along).
class RealFft2d {
public:
    RealFft2d(int rows, int cols);
    ~RealFft2d();
    RealFft2d(const RealFft2d &) = delete;
    RealFft2d &operator=(const RealFft2d &) = delete;

    int rows() const { return _rows; }
    int cols() const { return _cols; }
    int half_cols() const { return _cols / 2 + 1; }
    // Doubles per row of the real view.
    std::size_t real_stride() const { return 2 * static_cast<std::size_t>(half_cols()); }

    double *real_row(int r) { return _data + static_cast<std::size_t>(r) * real_stride(); }
    std::complex<double> *complex_row(int r)
    {
        return reinterpret_cast<std::complex<double> *>(_data) + static_cast<std::size_t>(r) * half_cols();
    }

    void forward();
    void inverse();

private:
    int _rows;
    int _cols;
    double *_data = nullptr;
    void *_forward = nullptr;
    void *_inverse = nullptr;
};

} // namespace bench
