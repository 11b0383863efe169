#include "dehaze.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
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

struct FreeDeleter {
    void operator()(double *p) const { std::free(p); }
};
using DoubleBuffer = std::unique_ptr<double[], FreeDeleter>;

// Large working buffers are freshly mapped on every call, and faulting them in
// 4 KiB pages can cost as much as a third of a transform on multi-megapixel
// images. Transparent huge pages, where the kernel offers them, make that nearly
// free; elsewhere the advice is ignored. The buffer is touched once here, on one
// thread, so that later parallel passes never fault.
DoubleBuffer allocate_doubles(std::size_t count, bool touch = true)
{
    constexpr std::size_t huge_page = std::size_t(2) << 20;
    std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(double);
    const std::size_t alignment = bytes >= huge_page ? huge_page : 64;
    bytes = (bytes + alignment - 1) / alignment * alignment;
    void *p = std::aligned_alloc(alignment, bytes);
    if (!p)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (alignment == huge_page)
        ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    if (touch)
        std::memset(p, 0, bytes);
    return DoubleBuffer(static_cast<double *>(p));
}

// The same advice for memory allocated elsewhere (the output image): it applies to
// the whole huge pages inside [data, data + bytes).
void advise_huge_pages(void *data, std::size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge_page = std::uintptr_t(2) << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge_page - 1) & ~(huge_page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge_page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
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

// Filter W over one quadrant, `cols / 2 + 1` values a row: row i holds the row
// frequency ±i, column j the column frequency ±j, for i ≤ rows/2 and j ≤ cols/2.
// H depends only on i² + j², so this quadrant covers the whole half spectrum that
// the real transform produces, and the square part of it is symmetric: each
// power and exponential there is evaluated once for (i, j) and (j, i). The
// inverse transform's 1 / (rows · cols) is folded in.
std::size_t quadrant_size(int rows, int cols)
{
    return static_cast<std::size_t>(rows / 2 + 1) * static_cast<std::size_t>(cols / 2 + 1);
}

void quadrant_filter(int rows, int cols, double p, double q, double K, double *w)
{
    const int qrows = rows / 2 + 1;
    const int qcols = cols / 2 + 1;
    const double coef = transfer_coefficient(p, q);
    const double reg = K / 10.0;
    const double inv_n = 1.0 / (static_cast<double>(rows) * static_cast<double>(cols));
    const auto at = [w, qcols](int i, int j) -> double & { return w[static_cast<std::size_t>(i) * qcols + j]; };
    const auto value = [&](int i, int j) {
        const double dist2 = static_cast<double>(i) * i + static_cast<double>(j) * j; // exact integer
        const double h = std::exp(-(std::pow(dist2, p) * coef));
        return h / (h * h + reg) * inv_n;
    };

    // Work items: tiles of the square [0, m)² on or above its diagonal, each also
    // written transposed below it (tiles keep the transposed writes in cache),
    // then strips of the rectangle outside the square.
    constexpr int tile = 64;
    const int m = std::min(qrows, qcols);
    const int tiles = (m + tile - 1) / tile;
    struct Item {
        int row0, row1, col0, col1;
        bool mirror;
    };
    std::vector<Item> items;
    for (int bi = 0; bi < tiles; ++bi)
        for (int bj = bi; bj < tiles; ++bj)
            items.push_back(
                { bi * tile, std::min(m, (bi + 1) * tile), bj * tile, std::min(m, (bj + 1) * tile), bj > bi });
    for (int r = 0; r < qrows; r += tile) {
        const int r1 = std::min(qrows, r + tile);
        if (qcols > m)
            items.push_back({ r, r1, m, qcols, false });
        else if (r1 > m)
            items.push_back({ std::max(r, m), r1, 0, qcols, false });
    }

    parallel_for(static_cast<int>(items.size()), [&](int begin, int end) {
        for (int k = begin; k < end; ++k) {
            const Item &it = items[static_cast<std::size_t>(k)];
            for (int i = it.row0; i < it.row1; ++i)
                for (int j = it.col0; j < it.col1; ++j)
                    at(i, j) = value(i, j);
            if (it.mirror)
                for (int j = it.col0; j < it.col1; ++j)
                    for (int i = it.row0; i < it.row1; ++i)
                        at(j, i) = at(i, j);
        }
    });
}

// Working memory of one restoration at one size: the transform pair with its
// buffer and plans, and the filter quadrant. Making them anew costs planning and,
// worse, faulting in a fresh buffer of hundreds of megabytes; a restoration at the
// size of the previous one takes them over instead. Only one idle workspace is kept,
// so the memory held between restorations is that of the last size used.
struct Workspace {
    Workspace(int rows, int cols)
        : fft(rows, cols)
        , filter(allocate_doubles(quadrant_size(rows, cols)))
        , threads(RealFft2d::thread_count())
    {
    }
    bool fits(int rows, int cols) const
    {
        return fft.rows() == rows && fft.cols() == cols && threads == RealFft2d::thread_count();
    }
    // The filter for these parameters, computed only when they differ from those it
    // holds (the first restoration of every image uses the same defaults).
    const double *filter_for(double p, double q, double K)
    {
        if (!(filter_valid && p == filter_p && q == filter_q && K == filter_K)) {
            filter_valid = false; // until it is complete
            quadrant_filter(fft.rows(), fft.cols(), p, q, K, filter.get());
            filter_p = p;
            filter_q = q;
            filter_K = K;
            filter_valid = true;
        }
        return filter.get();
    }

    RealFft2d fft;
    DoubleBuffer filter;
    int threads; // plans are made for a number of threads
    bool filter_valid = false;
    double filter_p = 0.0, filter_q = 0.0, filter_K = 0.0;
};

class WorkspacePool {
public:
    static WorkspacePool &instance()
    {
        // The planner's lock must outlive the pool, whose plans are destroyed under it.
        (void)planner_mutex();
        static WorkspacePool pool;
        return pool;
    }

    std::unique_ptr<Workspace> take(int rows, int cols)
    {
        std::unique_ptr<Workspace> other_size;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_idle && _idle->fits(rows, cols))
                return std::move(_idle);
            other_size = std::move(_idle);
        }
        // Freed before the new one is made, so that a change of size never holds both.
        other_size.reset();
        return std::make_unique<Workspace>(rows, cols);
    }

    void give_back(std::unique_ptr<Workspace> workspace)
    {
        std::unique_ptr<Workspace> previous; // destroyed outside the lock
        std::lock_guard<std::mutex> lock(_mutex);
        previous = std::move(_idle);
        _idle = std::move(workspace);
    }

private:
    std::mutex _mutex;
    std::unique_ptr<Workspace> _idle;
};

// A workspace for the length of one restoration, handed back even when it fails.
class WorkspaceLease {
public:
    WorkspaceLease(int rows, int cols)
        : _workspace(WorkspacePool::instance().take(rows, cols))
    {
    }
    ~WorkspaceLease() { WorkspacePool::instance().give_back(std::move(_workspace)); }
    WorkspaceLease(const WorkspaceLease &) = delete;
    WorkspaceLease &operator=(const WorkspaceLease &) = delete;
    Workspace *operator->() const { return _workspace.get(); }

private:
    std::unique_ptr<Workspace> _workspace;
};

template <typename T> void load_row(const cv::Mat &src, int channel, int r, double *out)
{
    const int cn = src.channels();
    const T *in = src.ptr<T>(r) + channel;
    for (int c = 0; c < src.cols; ++c)
        out[c] = static_cast<double>(static_cast<float>(in[static_cast<std::size_t>(c) * cn]));
}

template <typename T> void load_channel(const cv::Mat &src, int channel, RealFft2d &fft)
{
    parallel_for(src.rows, [&](int begin, int end) {
        for (int r = begin; r < end; ++r)
            load_row<T>(src, channel, r, fft.real_row(r));
    });
}

const double *filter_row(const double *w, int rows, int hcols, int i)
{
    return w + static_cast<std::size_t>(std::min(i, rows - i)) * hcols;
}

// The spectrum in the buffer times W, in place; when `kept` is given, the spectrum
// is first copied there.
void apply_filter(const double *w, RealFft2d &fft, double *kept)
{
    const int rows = fft.rows();
    const int hcols = fft.half_cols();
    parallel_for(rows, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            const double *wr = filter_row(w, rows, hcols, i);
            double *coeffs = reinterpret_cast<double *>(fft.complex_row(i));
            if (kept)
                std::memcpy(kept + 2 * static_cast<std::size_t>(i) * hcols, coeffs, 2 * sizeof(double) * hcols);
            for (int j = 0; j < hcols; ++j) {
                coeffs[2 * j] *= wr[j];
                coeffs[2 * j + 1] *= wr[j];
            }
        }
    });
}

// Restored value → output sample: nearest float, clipped to [0, maxv] in float
// arithmetic (lower bound first), then truncated toward zero for integer types.
template <typename T> void store_row(const double *in, double maxv, int channel, cv::Mat &dst, int r)
{
    const int cn = dst.channels();
    const float upper = static_cast<float>(maxv);
    T *out = dst.ptr<T>(r) + channel;
    for (int c = 0; c < dst.cols; ++c) {
        // Written so that it compiles to a branch-free max and min; NaN becomes 0
        // (casting it to an integer is undefined).
        float v = static_cast<float>(in[c]);
        v = v >= 0.0f ? v : 0.0f;
        v = upper < v ? upper : v;
        T sample;
        if constexpr (std::is_floating_point_v<T> || sizeof(T) < sizeof(std::int32_t)) {
            sample = static_cast<T>(v); // exact: every such value fits T
        } else {
            // float(INT32_MAX) rounds up to 2^31, which no int32 holds.
            sample = static_cast<T>(std::min(static_cast<double>(v), maxv));
        }
        out[static_cast<std::size_t>(c) * cn] = sample;
    }
}

// What fills the buffer for the next channel once a row of the restored channel has
// been stored: that channel's samples, or its kept spectrum times W. Done row by row
// in the same pass as the store, while the row is still in cache.
struct NextChannel {
    enum class Source { none, samples, kept } source = Source::none;
    int channel = 0;
    const double *kept = nullptr;
};

template <typename T>
void store_channel(RealFft2d &fft, double maxv, int channel, cv::Mat &dst, const cv::Mat &src, const double *w,
    const NextChannel &next)
{
    const int rows = fft.rows();
    const int hcols = fft.half_cols();
    parallel_for(rows, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            store_row<T>(fft.real_row(r), maxv, channel, dst, r);
            if (next.source == NextChannel::Source::samples) {
                load_row<T>(src, next.channel, r, fft.real_row(r));
            } else if (next.source == NextChannel::Source::kept) {
                const double *wr = filter_row(w, rows, hcols, r);
                const double *in = next.kept + 2 * static_cast<std::size_t>(r) * hcols;
                double *coeffs = reinterpret_cast<double *>(fft.complex_row(r));
                for (int j = 0; j < hcols; ++j) {
                    coeffs[2 * j] = in[2 * j] * wr[j];
                    coeffs[2 * j + 1] = in[2 * j + 1] * wr[j];
                }
            }
        }
    });
}

// Kept spectrum times W into the buffer, for the first channel of a re-run.
void filter_kept(const double *kept, const double *w, RealFft2d &fft)
{
    const int rows = fft.rows();
    const int hcols = fft.half_cols();
    parallel_for(rows, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const double *wr = filter_row(w, rows, hcols, r);
            const double *in = kept + 2 * static_cast<std::size_t>(r) * hcols;
            double *coeffs = reinterpret_cast<double *>(fft.complex_row(r));
            for (int j = 0; j < hcols; ++j) {
                coeffs[2 * j] = in[2 * j] * wr[j];
                coeffs[2 * j + 1] = in[2 * j + 1] * wr[j];
            }
        }
    });
}

} // namespace

struct ImageSpectra::Planes {
    cv::Mat source; // keeps the image's pixels, and so their address, alive
    double maxv = 0.0; // the clipping bound, which depends on the image alone
    std::vector<DoubleBuffer> channels;
};

namespace {

// Every path does the same arithmetic on the same values in the same order: a kept
// spectrum is an exact copy of what the forward transform left in the buffer, and
// the product with W and the inverse transform are those of a fresh run.
template <typename T>
void restore_typed(const cv::Mat &src, double p, double q, double K, cv::Mat &dst, const ImageSpectra::Planes *kept,
    ImageSpectra::Planes *fill)
{
    const int channels = src.channels();
    const double maxv = kept ? kept->maxv : upper_bound(src);
    const WorkspaceLease workspace(src.rows, src.cols);
    RealFft2d &fft = workspace->fft;
    const double *w = workspace->filter_for(p, q, K);
    const std::size_t plane_doubles = static_cast<std::size_t>(src.rows) * fft.real_stride();

    if (kept)
        filter_kept(kept->channels[0].get(), w, fft);
    else
        load_channel<T>(src, 0, fft);
    for (int ch = 0; ch < channels; ++ch) {
        if (!kept) {
            fft.forward();
            double *plane = nullptr;
            if (fill) {
                // Written whole by the copy, so not touched beforehand.
                fill->channels.push_back(allocate_doubles(plane_doubles, false));
                plane = fill->channels.back().get();
            }
            apply_filter(w, fft, plane);
        }
        fft.inverse();
        NextChannel next;
        if (ch + 1 < channels) {
            next.channel = ch + 1;
            next.source = kept ? NextChannel::Source::kept : NextChannel::Source::samples;
            if (kept)
                next.kept = kept->channels[static_cast<std::size_t>(ch) + 1].get();
        }
        store_channel<T>(fft, maxv, ch, dst, src, w, next);
    }
    if (fill)
        fill->maxv = maxv;
}

cv::Mat restore(const cv::Mat &image_bgr, double p, double q, double K, const ImageSpectra::Planes *kept,
    ImageSpectra::Planes *fill)
{
    if (image_bgr.empty())
        return {};
    cv::Mat restored(image_bgr.size(), image_bgr.type());
    advise_huge_pages(restored.data, restored.total() * restored.elemSize());
    switch (image_bgr.depth()) {
    case CV_8U:
        restore_typed<std::uint8_t>(image_bgr, p, q, K, restored, kept, fill);
        break;
    case CV_8S:
        restore_typed<std::int8_t>(image_bgr, p, q, K, restored, kept, fill);
        break;
    case CV_16U:
        restore_typed<std::uint16_t>(image_bgr, p, q, K, restored, kept, fill);
        break;
    case CV_16S:
        restore_typed<std::int16_t>(image_bgr, p, q, K, restored, kept, fill);
        break;
    case CV_32S:
        restore_typed<std::int32_t>(image_bgr, p, q, K, restored, kept, fill);
        break;
    case CV_32F:
        restore_typed<float>(image_bgr, p, q, K, restored, kept, fill);
        break;
    case CV_64F:
        restore_typed<double>(image_bgr, p, q, K, restored, kept, fill);
        break;
    default:
        throw std::invalid_argument("Tipo de muestra no admitido");
    }
    return restored;
}

} // namespace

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
    return std::exp(-(std::pow(dist2, p) * transfer_coefficient(p, q)));
}

namespace {
std::atomic<int> chosen_thread_count { 0 }; // 0: one per core
}

int RealFft2d::thread_count()
{
    const int chosen = chosen_thread_count.load(std::memory_order_relaxed);
    if (chosen > 0)
        return chosen;
    static const int count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return count;
}

void RealFft2d::set_thread_count(int count)
{
    chosen_thread_count.store(std::max(0, count), std::memory_order_relaxed);
}

bool restoration_filter_finite(int rows, int cols, double p, double q, double K)
{
    // With c = transfer_coefficient(p, q) ≥ 0, H = exp(-(d^p · c)) falls monotonically
    // with d = u² + v²; the exponent is NaN only as 0 · ∞, at d = 0 when c overflows
    // or at the largest d when d^p overflows and c is 0, and W = H / (H² + K/10) is
    // NaN only where H is NaN or H = 0 with K/10 rounded to 0. So the lowest, the
    // next and the highest frequency of the image decide it for all of them.
    const double reg = K / 10.0;
    const double coef = transfer_coefficient(p, q);
    const auto w_finite = [&](double dist2) {
        const double h = std::exp(-(std::pow(dist2, p) * coef));
        return std::isfinite(h / (h * h + reg));
    };
    const double half_rows = std::floor(std::max(rows, 1) / 2.0);
    const double half_cols = std::floor(std::max(cols, 1) / 2.0);
    return std::isfinite(coef) && w_finite(0.0) && w_finite(1.0)
        && w_finite(half_rows * half_rows + half_cols * half_cols);
}

RealFft2d::RealFft2d(int rows, int cols)
    : _rows(rows)
    , _cols(cols)
{
    _data = allocate_doubles(static_cast<std::size_t>(rows) * real_stride()).release();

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
        std::free(_data);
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

cv::Mat restore_image_frequency_domain(const cv::Mat &image_bgr, double p, double q, double K)
{
    return restore(image_bgr, p, q, K, nullptr, nullptr);
}

ImageSpectra::ImageSpectra() = default;
ImageSpectra::~ImageSpectra() = default;

bool ImageSpectra::holds(const cv::Mat &image) const
{
    if (!_planes)
        return false;
    const cv::Mat &source = _planes->source;
    return source.data == image.data && source.rows == image.rows && source.cols == image.cols
        && source.type() == image.type() && source.step[0] == image.step[0];
}

void ImageSpectra::clear()
{
    _planes.reset();
}

std::size_t ImageSpectra::bytes() const
{
    return _planes ? bytes_for(_planes->source.rows, _planes->source.cols, _planes->source.channels()) : 0;
}

std::size_t ImageSpectra::bytes_for(int rows, int cols, int channels)
{
    return 2 * sizeof(double) * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols / 2 + 1)
        * static_cast<std::size_t>(channels);
}

cv::Mat restore_image_keeping_spectra(
    const cv::Mat &image_bgr, double p, double q, double K, ImageSpectra &spectra, bool keep)
{
    if (spectra.holds(image_bgr))
        return restore(image_bgr, p, q, K, spectra._planes.get(), nullptr);
    spectra.clear();
    // Pixels that the image does not own (no reference count) could be freed and
    // their address reused for another image, so their spectra are not kept.
    if (!keep || image_bgr.empty() || !image_bgr.u)
        return restore(image_bgr, p, q, K, nullptr, nullptr);
    auto fill = std::make_unique<ImageSpectra::Planes>();
    cv::Mat restored = restore(image_bgr, p, q, K, nullptr, fill.get());
    fill->source = image_bgr;
    spectra._planes = std::move(fill);
    return restored;
}

} // namespace funciones
