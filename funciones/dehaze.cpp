#include "dehaze.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace funciones {

namespace {

    // FFTW's planner keeps global state: only fftw_execute may run concurrently.
    std::mutex &planner_mutex()
    {
        static std::mutex m;
        return m;
    }

    // Runs fn(begin, end) over [0, n) split into contiguous chunks, one per thread.
    // Each element is computed by the same arithmetic whatever the split, so the
    // result does not depend on the number of threads.
    template <typename Fn> void parallel_for(int n, const Fn &fn)
    {
        const int threads = std::min(RealFft2d::thread_count(), std::max(1, n));
        if (threads <= 1) {
            fn(0, n);
            return;
        }
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(threads - 1));
        const int chunk = (n + threads - 1) / threads;
        for (int t = 1; t < threads; ++t) {
            const int begin = std::min(n, t * chunk);
            const int end = std::min(n, begin + chunk);
            pool.emplace_back([&fn, begin, end] { fn(begin, end); });
        }
        fn(0, std::min(n, chunk));
        for (auto &th : pool)
            th.join();
    }

    // The largest value a sample may take after restoration: the type's maximum for
    // integer samples, the largest input sample (1.0 when it is 0) for floating ones.
    double upper_bound(const cv::Mat &image)
    {
        switch (image.depth()) {
        case CV_8U:
            return std::numeric_limits<std::uint8_t>::max();
        case CV_8S:
            return std::numeric_limits<std::int8_t>::max();
        case CV_16U:
            return std::numeric_limits<std::uint16_t>::max();
        case CV_16S:
            return std::numeric_limits<std::int16_t>::max();
        case CV_32S:
            return std::numeric_limits<std::int32_t>::max();
        default: {
            double largest = 0.0;
            cv::minMaxIdx(image.reshape(1), nullptr, &largest);
            return largest == 0.0 ? 1.0 : largest;
        }
        }
    }

    // Filter W over one quadrant: row i holds |row frequency| = i, column j holds
    // |column frequency| = j, for i ≤ rows/2 and j ≤ cols/2. H depends only on the
    // squared distance from zero frequency, so this quadrant covers the whole half
    // spectrum that the real transform produces. The inverse transform's 1 / (rows · cols)
    // is folded in.
    std::vector<double> quadrant_filter(int rows, int cols, double p, double q, double K)
    {
        const int qrows = rows / 2 + 1;
        const int qcols = cols / 2 + 1;
        const double coef = transfer_coefficient(p, q);
        const double reg = K / 10.0;
        const double inv_n = 1.0 / (static_cast<double>(rows) * static_cast<double>(cols));
        std::vector<double> w(static_cast<std::size_t>(qrows) * qcols);
        parallel_for(qrows, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                double *row = w.data() + static_cast<std::size_t>(i) * qcols;
                const double v2 = static_cast<double>(i) * i;
                for (int j = 0; j < qcols; ++j) {
                    const double dist2 = static_cast<double>(j) * j + v2; // exact integer
                    const double h = std::exp(-(std::pow(dist2, p) * coef));
                    row[j] = h / (h * h + reg) * inv_n;
                }
            }
        });
        return w;
    }

    template <typename T> void load_channel(const cv::Mat &src, int channel, RealFft2d &fft)
    {
        const int cn = src.channels();
        parallel_for(src.rows, [&](int begin, int end) {
            for (int r = begin; r < end; ++r) {
                const T *in = src.ptr<T>(r) + channel;
                double *out = fft.real_row(r);
                for (int c = 0; c < src.cols; ++c)
                    out[c] = static_cast<double>(static_cast<float>(in[static_cast<std::size_t>(c) * cn]));
            }
        });
    }

    void apply_filter(const std::vector<double> &w, RealFft2d &fft)
    {
        const int rows = fft.rows();
        const int hcols = fft.half_cols();
        parallel_for(rows, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                const double *wr = w.data() + static_cast<std::size_t>(std::min(i, rows - i)) * hcols;
                double *spec = reinterpret_cast<double *>(fft.complex_row(i));
                for (int j = 0; j < hcols; ++j) {
                    spec[2 * j] *= wr[j];
                    spec[2 * j + 1] *= wr[j];
                }
            }
        });
    }

    // Restored value → output sample: nearest float, clipped to [0, maxv] in float
    // arithmetic (lower bound first), then truncated toward zero for integer types.
    template <typename T> void store_channel(RealFft2d &fft, double maxv, int channel, cv::Mat &dst)
    {
        const int cn = dst.channels();
        const float upper = static_cast<float>(maxv);
        parallel_for(dst.rows, [&](int begin, int end) {
            for (int r = begin; r < end; ++r) {
                const double *in = fft.real_row(r);
                T *out = dst.ptr<T>(r) + channel;
                for (int c = 0; c < dst.cols; ++c) {
                    float v = static_cast<float>(in[c]);
                    if (v < 0.0f)
                        v = 0.0f;
                    if (v > upper)
                        v = upper;
                    T sample;
                    if constexpr (std::is_floating_point_v<T>) {
                        sample = static_cast<T>(v);
                    } else {
                        // float(INT32_MAX) rounds up to 2^31, which no int32 holds.
                        const double d = std::min(static_cast<double>(v), maxv);
                        sample = static_cast<T>(d);
                    }
                    out[static_cast<std::size_t>(c) * cn] = sample;
                }
            }
        });
    }

    template <typename T> void restore_typed(const cv::Mat &src, double p, double q, double K, cv::Mat &dst)
    {
        const double maxv = upper_bound(src);
        const std::vector<double> w = quadrant_filter(src.rows, src.cols, p, q, K);
        RealFft2d fft(src.rows, src.cols);
        for (int ch = 0; ch < src.channels(); ++ch) {
            load_channel<T>(src, ch, fft);
            fft.forward();
            apply_filter(w, fft);
            fft.inverse();
            store_channel<T>(fft, maxv, ch, dst);
        }
    }

} // namespace

double transfer_scale(double p, double q)
{
    const double ratio = (1.0 - q) / q;
    return std::sqrt(ratio * ratio * std::tgamma(1.0 / p) / std::tgamma(3.0 / p));
}

double transfer_coefficient(double p, double q) { return std::pow(transfer_scale(p, q) / 2.0, p) / 2.0; }

double transfer_function(double dist2, double p, double q)
{
    return std::exp(-(std::pow(dist2, p) * transfer_coefficient(p, q)));
}

int RealFft2d::thread_count()
{
    static const int count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return count;
}

RealFft2d::RealFft2d(int rows, int cols)
    : _rows(rows)
    , _cols(cols)
{
    const std::size_t doubles = static_cast<std::size_t>(rows) * real_stride();
    _data = fftw_alloc_real(doubles);
    if (!_data)
        throw std::bad_alloc();

    std::lock_guard<std::mutex> lock(planner_mutex());
    static bool threads_ready = false;
    if (!threads_ready) {
        threads_ready = fftw_init_threads() != 0;
    }
    if (threads_ready)
        fftw_plan_with_nthreads(thread_count());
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
        fftw_free(_data);
        throw std::runtime_error("No se pudo preparar la transformada de Fourier");
    }
}

RealFft2d::~RealFft2d()
{
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        fftw_destroy_plan(static_cast<fftw_plan>(_forward));
        fftw_destroy_plan(static_cast<fftw_plan>(_inverse));
    }
    fftw_free(_data);
}

void RealFft2d::forward() { fftw_execute(static_cast<fftw_plan>(_forward)); }

void RealFft2d::inverse() { fftw_execute(static_cast<fftw_plan>(_inverse)); }

cv::Mat restore_image_frequency_domain(const cv::Mat &image_bgr, double p, double q, double K)
{
    if (image_bgr.empty())
        return {};
    cv::Mat restored(image_bgr.size(), image_bgr.type());
    switch (image_bgr.depth()) {
    case CV_8U:
        restore_typed<std::uint8_t>(image_bgr, p, q, K, restored);
        break;
    case CV_8S:
        restore_typed<std::int8_t>(image_bgr, p, q, K, restored);
        break;
    case CV_16U:
        restore_typed<std::uint16_t>(image_bgr, p, q, K, restored);
        break;
    case CV_16S:
        restore_typed<std::int16_t>(image_bgr, p, q, K, restored);
        break;
    case CV_32S:
        restore_typed<std::int32_t>(image_bgr, p, q, K, restored);
        break;
    case CV_32F:
        restore_typed<float>(image_bgr, p, q, K, restored);
        break;
    case CV_64F:
        restore_typed<double>(image_bgr, p, q, K, restored);
        break;
    default:
        throw std::invalid_argument("Tipo de muestra no admitido");
    }
    return restored;
}

} // namespace funciones
