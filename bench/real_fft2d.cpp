#include "real_fft2d.h"

#include "funciones/base/recursos.h"

#include <fftw3.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace bench {

RealFft2d::RealFft2d(int rows, int cols)
    : _rows(rows)
    , _cols(cols)
{
    _data = funciones::allocate_doubles(static_cast<std::size_t>(rows) * real_stride()).release();

    std::lock_guard<std::mutex> lock(funciones::fftw_planner_mutex());
    funciones::prepare_fftw_planner(funciones::thread_count());
    // FFTW_ESTIMATE chooses the algorithm from the sizes alone, so every run uses the
    // same one and gives bit-identical results; measured planning would take seconds
    // on large sizes and may pick differently each time. The buffer is not touched.
    auto *spectrum = reinterpret_cast<fftw_complex *>(_data);
    _forward = fftw_plan_dft_r2c_2d(rows, cols, _data, spectrum, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    _inverse = fftw_plan_dft_c2r_2d(rows, cols, spectrum, _data, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    if (!_forward || !_inverse) {
        if (_forward)
            fftw_destroy_plan(static_cast<fftw_plan>(_forward));
        if (_inverse)
            fftw_destroy_plan(static_cast<fftw_plan>(_inverse));
        std::free(_data);
        throw std::runtime_error("FFTW could not plan the transforms");
    }
}

RealFft2d::~RealFft2d()
{
    {
        std::lock_guard<std::mutex> lock(funciones::fftw_planner_mutex());
        fftw_destroy_plan(static_cast<fftw_plan>(_forward));
        fftw_destroy_plan(static_cast<fftw_plan>(_inverse));
    }
    std::free(_data);
}

void RealFft2d::forward()
{
    fftw_execute(static_cast<fftw_plan>(_forward));
}

void RealFft2d::inverse()
{
    fftw_execute(static_cast<fftw_plan>(_inverse));
}

} // namespace bench
