#include "dehaze.h"

#include "campo.h"
#include "funciones/base/memoria.h"
#include "funciones/base/motivos.h"
#include "funciones/base/recursos.h"
#include "transferencia.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace funciones {

namespace {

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

// The filter W is computed over one quadrant, `cols / 2 + 1` values a row: row i
// holds the row frequency ±i, column j the column frequency ±j, for i ≤ rows/2 and
// j ≤ cols/2. H depends only on i² + j², so this quadrant covers the whole half
// spectrum that the real transform produces.
std::size_t quadrant_size(int rows, int cols)
{
    return static_cast<std::size_t>(rows / 2 + 1) * static_cast<std::size_t>(cols / 2 + 1);
}

// Sets out[i][j] = value(i, j) over the quadrant. Values that depend on i² + j² only
// are symmetric in the square part of it, so each one there is computed once for
// (i, j) and (j, i).
template <typename Value> void fill_quadrant(int rows, int cols, double *out, const Value &value)
{
    const int qrows = rows / 2 + 1;
    const int qcols = cols / 2 + 1;
    const auto at = [out, qcols](int i, int j) -> double & { return out[static_cast<std::size_t>(i) * qcols + j]; };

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

    parallel_for(static_cast<int>(items.size()), [&](int begin, int end, int) {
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

const double *filter_row(const double *w, int rows, int hcols, int i)
{
    return w + static_cast<std::size_t>(std::min(i, rows - i)) * hcols;
}

struct PlanDeleter {
    void operator()(fftw_plan_s *plan) const
    {
        std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        fftw_destroy_plan(plan);
    }
};
using Plan = std::unique_ptr<fftw_plan_s, PlanDeleter>;

// The two-dimensional transforms of a restoration are done as their two passes of
// one-dimensional transforms, so that everything else rides along while the data
// is in cache: a channel costs three passes over memory instead of seven.
//   rows:    the samples of a band of rows are loaded and each row is transformed
//            (real → the non-redundant half of its spectrum);
//   columns: a band of columns is copied into a small compact buffer, transformed,
//            multiplied by W (its spectrum kept first, when asked), transformed back
//            and copied back; a re-run fills the buffer from a kept spectrum times W;
//   rows:    each row is transformed back to real samples, which are stored.
// The bands have fixed sizes and every band always goes through the same plan, so
// the result does not depend on the number of threads. The plans are single-threaded
// and the bands are shared out among threads; FFTW_ESTIMATE chooses the algorithms
// from the sizes alone, so every run gives bit-identical results (measured planning
// could choose differently each time).
//
// A workspace also holds the filter quadrant and the powers (i² + j²)^p it was built
// from: making the buffer anew would cost planning and faulting in hundreds of
// megabytes, and moving the q or K slider leaves the powers as they are.
class Workspace {
public:
    static constexpr int row_band = 16;
    static constexpr int column_band = spectrum_column_band;

    Workspace(int rows, int cols)
        : _rows(rows)
        , _cols(cols)
        , _hcols(cols / 2 + 1)
        , _threads(thread_count())
        , _data(allocate_doubles(static_cast<std::size_t>(rows) * 2 * _hcols))
        , _filter(allocate_doubles(quadrant_size(rows, cols)))
        , _powers(allocate_doubles(quadrant_size(rows, cols)))
    {
        for (int t = 0; t < _threads; ++t)
            _scratch.push_back(allocate_doubles(static_cast<std::size_t>(rows) * 2 * column_band));

        std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        prepare_fftw_planner(1);
        // Plans for a whole band and for the last, shorter one. Every band starts at
        // the same alignment as the arrays planned on (a multiple of 16 rows or 8
        // columns from an aligned start), as executing a plan on other arrays needs.
        _make_row_plans(_row_plans[0], std::min(rows, row_band));
        if (rows > row_band && rows % row_band)
            _make_row_plans(_row_plans[1], rows % row_band);
        _make_column_plans(_column_plans[0], std::min(_hcols, column_band));
        if (_hcols > column_band && _hcols % column_band)
            _make_column_plans(_column_plans[1], _hcols % column_band);
    }

    bool fits(int rows, int cols) const { return _rows == rows && _cols == cols && _threads == thread_count(); }

    // Bytes a workspace of this shape allocates with `threads` band buffers, as
    // allocate_doubles rounds them; in double arithmetic, since an enormous image
    // overflows 64 bits. What the memory estimates count.
    static double bytes_for(int rows, int cols, int threads)
    {
        const auto buffer = [](double doubles) {
            const double bytes = std::max(doubles, 1.0) * sizeof(double);
            return bytes < 1e18 ? static_cast<double>(large_allocation_bytes(static_cast<std::size_t>(bytes))) : bytes;
        };
        const double hcols = cols / 2 + 1;
        const double quadrant = (rows / 2 + 1) * hcols;
        return buffer(rows * 2.0 * hcols) + 2 * buffer(quadrant) + threads * buffer(rows * 2.0 * column_band);
    }
    double bytes() const { return bytes_for(_rows, _cols, _threads); }

    // The filter quadrant for these parameters, computed only when they differ from
    // those it holds (the first restoration of every image uses the same defaults).
    // The inverse transform's 1 / (rows · cols) is folded in.
    const double *filter_for(double p, double q, double K)
    {
        if (_filter_valid && p == _filter_p && q == _filter_q && K == _filter_K)
            return _filter.get();
        _filter_valid = false; // until it is complete
        if (!(_powers_valid && p == _powers_p)) {
            _powers_valid = false;
            fill_quadrant(_rows, _cols, _powers.get(), [p](int i, int j) {
                const double dist2 = static_cast<double>(i) * i + static_cast<double>(j) * j; // exact integer
                return std::pow(dist2, p);
            });
            _powers_p = p;
            _powers_valid = true;
        }
        const double coef = transfer_coefficient(p, q);
        const double reg = filter_regularisation(K);
        const double inv_n = 1.0 / (static_cast<double>(_rows) * static_cast<double>(_cols));
        const double *powers = _powers.get();
        const int qcols = _hcols;
        fill_quadrant(_rows, _cols, _filter.get(), [=](int i, int j) {
            const double h = transfer_at(powers[static_cast<std::size_t>(i) * qcols + j], coef);
            return filter_gain(h, reg) * inv_n;
        });
        _filter_p = p;
        _filter_q = q;
        _filter_K = K;
        _filter_valid = true;
        return _filter.get();
    }

    // Doubles a row of the buffer and of a kept spectrum take.
    std::size_t row_stride() const { return 2 * static_cast<std::size_t>(_hcols); }
    std::size_t plane_doubles() const { return static_cast<std::size_t>(_rows) * row_stride(); }

    // load(r, row) writes the `cols` real samples of row r; then the rows are transformed.
    template <typename Load> void forward_rows(const Load &load)
    {
        parallel_for_with(_threads, _bands(_rows, row_band), [&](int begin, int end, int) {
            for (int b = begin; b < end; ++b) {
                const int r0 = b * row_band;
                const int r1 = std::min(_rows, r0 + row_band);
                for (int r = r0; r < r1; ++r)
                    load(r, _row(r));
                fftw_execute_dft_r2c(_row_plans[r1 - r0 == std::min(_rows, row_band) ? 0 : 1].forward.get(), _row(r0),
                    reinterpret_cast<fftw_complex *>(_row(r0)));
            }
        });
    }

    // The rows are transformed back; then store(r, row) reads the `cols` real values of row r.
    template <typename Store> void inverse_rows(const Store &store)
    {
        parallel_for_with(_threads, _bands(_rows, row_band), [&](int begin, int end, int) {
            for (int b = begin; b < end; ++b) {
                const int r0 = b * row_band;
                const int r1 = std::min(_rows, r0 + row_band);
                fftw_execute_dft_c2r(_row_plans[r1 - r0 == std::min(_rows, row_band) ? 0 : 1].inverse.get(),
                    reinterpret_cast<fftw_complex *>(_row(r0)), _row(r0));
                for (int r = r0; r < r1; ++r)
                    store(r, static_cast<const double *>(_row(r)));
            }
        });
    }

    // The column pass between them. Without `kept`, the rows' spectra in the buffer
    // are transformed along the columns, copied to `keep_into` when it is given,
    // multiplied by W and transformed back; without W as well, the pass ends once the
    // spectrum is kept (the buffer is then left as it is). With `kept`, the band is filled from
    // that spectrum times W and only transformed back: the very same products, as a
    // kept spectrum is an exact copy of what the forward transform gave. A kept
    // spectrum is stored band after band, each band as the compact buffer holds it,
    // so that it is written and read in one sweep.
    void filter_columns(const double *w, const double *kept, double *keep_into)
    {
        // Column j of a band is contiguous: element (i, j) at j · rows + i.
        const std::size_t column = 2 * static_cast<std::size_t>(_rows);
        parallel_for_with(_threads, _bands(_hcols, column_band), [&](int begin, int end, int thread) {
            double *band = _scratch[static_cast<std::size_t>(thread)].get();
            for (int b = begin; b < end; ++b) {
                const int j0 = b * column_band;
                const int width = std::min(column_band, _hcols - j0);
                const ColumnPlans &plans = _column_plans_for(width);
                const std::size_t kept_at = static_cast<std::size_t>(j0) * column;
                if (kept) {
                    _multiply(w, j0, width, kept + kept_at, band);
                } else {
                    _gather(j0, width, band);
                    _execute(plans.forward.get(), band);
                    if (keep_into)
                        std::memcpy(keep_into + kept_at, band, width * column * sizeof(double));
                    if (!w)
                        continue;
                    _multiply(w, j0, width, band, band);
                }
                _execute(plans.inverse.get(), band);
                _scatter(band, j0, width);
            }
        });
    }

    // The column pass of the forward transform for some bands only, each copied into
    // `into` (band after band, in the order given, each as the compact buffer holds
    // it): the very values the whole pass gives those bands.
    void forward_column_bands(const std::vector<int> &bands, double *into)
    {
        const std::size_t column = 2 * static_cast<std::size_t>(_rows);
        parallel_for_with(_threads, static_cast<int>(bands.size()), [&](int begin, int end, int thread) {
            double *band = _scratch[static_cast<std::size_t>(thread)].get();
            for (int k = begin; k < end; ++k) {
                const int j0 = bands[static_cast<std::size_t>(k)] * column_band;
                const int width = std::min(column_band, _hcols - j0);
                const ColumnPlans &plans = _column_plans_for(width);
                _gather(j0, width, band);
                _execute(plans.forward.get(), band);
                std::memcpy(
                    into + static_cast<std::size_t>(k) * column_band * column, band, width * column * sizeof(double));
            }
        });
    }

private:
    struct RowPlans {
        Plan forward, inverse;
    };
    struct ColumnPlans {
        Plan forward, inverse;
    };

    static int _bands(int length, int band) { return (length + band - 1) / band; }

    // The plans for a band of `width` columns: a whole band's, or the last, narrower one's.
    const ColumnPlans &_column_plans_for(int width) const
    {
        return _column_plans[width == std::min(_hcols, column_band) ? 0 : 1];
    }

    // How many rows ahead the strided copies between the buffer and a band ask for
    // their lines: a band's rows lie a whole buffer row apart, which hardware
    // prefetching does not reliably follow.
    static constexpr int prefetch_rows = 8;

    // Columns j0 … j0 + width of the buffer into the band.
    void _gather(int j0, int width, double *band) const
    {
        const std::size_t column = 2 * static_cast<std::size_t>(_rows);
        for (int i = 0; i < _rows; ++i) {
            if (i + prefetch_rows < _rows)
                __builtin_prefetch(_row(i + prefetch_rows) + 2 * j0);
            const double *in = _row(i) + 2 * j0;
            double *out = band + 2 * static_cast<std::size_t>(i);
            for (int j = 0; j < width; ++j) {
                out[j * column] = in[2 * j];
                out[j * column + 1] = in[2 * j + 1];
            }
        }
    }

    // The band back into columns j0 … j0 + width of the buffer.
    void _scatter(const double *band, int j0, int width) const
    {
        const std::size_t column = 2 * static_cast<std::size_t>(_rows);
        for (int i = 0; i < _rows; ++i) {
            if (i + prefetch_rows < _rows)
                __builtin_prefetch(_row(i + prefetch_rows) + 2 * j0, 1);
            const double *in = band + 2 * static_cast<std::size_t>(i);
            double *out = _row(i) + 2 * j0;
            for (int j = 0; j < width; ++j) {
                out[2 * j] = in[j * column];
                out[2 * j + 1] = in[j * column + 1];
            }
        }
    }

    // out = in × W over a band of columns j0 … j0 + width (both in the band's layout;
    // they may be the same). The rows of W are as far apart as the buffer's.
    void _multiply(const double *w, int j0, int width, const double *in, double *out) const
    {
        const std::size_t column = 2 * static_cast<std::size_t>(_rows);
        for (int i = 0; i < _rows; ++i) {
            if (i + prefetch_rows < _rows)
                __builtin_prefetch(filter_row(w, _rows, _hcols, i + prefetch_rows) + j0);
            const double *wr = filter_row(w, _rows, _hcols, i) + j0;
            const std::size_t at = 2 * static_cast<std::size_t>(i);
            for (int j = 0; j < width; ++j) {
                out[j * column + at] = in[j * column + at] * wr[j];
                out[j * column + at + 1] = in[j * column + at + 1] * wr[j];
            }
        }
    }

    double *_row(int r) const { return _data.get() + static_cast<std::size_t>(r) * row_stride(); }

    static void _execute(fftw_plan_s *plan, double *band)
    {
        auto *data = reinterpret_cast<fftw_complex *>(band);
        fftw_execute_dft(plan, data, data);
    }

    static Plan _checked(fftw_plan plan)
    {
        if (!plan)
            throw ProcessingError(ProcessingError::Kind::transform_unavailable);
        return Plan(plan);
    }

    // `count` rows in place, each padded to 2 · (cols / 2 + 1) doubles.
    void _make_row_plans(RowPlans &plans, int count)
    {
        const int n[] = { _cols };
        const int real_dist = static_cast<int>(row_stride());
        auto *spectrum = reinterpret_cast<fftw_complex *>(_data.get());
        plans.forward = _checked(fftw_plan_many_dft_r2c(
            1, n, count, _data.get(), nullptr, 1, real_dist, spectrum, nullptr, 1, _hcols, FFTW_ESTIMATE));
        plans.inverse = _checked(fftw_plan_many_dft_c2r(1, n, count, spectrum, nullptr, 1, _hcols, _data.get(), nullptr,
            1, real_dist, FFTW_ESTIMATE | FFTW_DESTROY_INPUT));
    }

    // `width` columns of `rows` complex values in a compact band: element (i, j) at i · width + j.
    void _make_column_plans(ColumnPlans &plans, int width)
    {
        const int n[] = { _rows };
        auto *band = reinterpret_cast<fftw_complex *>(_scratch.front().get());
        plans.forward = _checked(fftw_plan_many_dft(
            1, n, width, band, nullptr, 1, _rows, band, nullptr, 1, _rows, FFTW_FORWARD, FFTW_ESTIMATE));
        plans.inverse = _checked(fftw_plan_many_dft(
            1, n, width, band, nullptr, 1, _rows, band, nullptr, 1, _rows, FFTW_BACKWARD, FFTW_ESTIMATE));
    }

    int _rows, _cols, _hcols;
    int _threads; // one column band buffer a thread
    DoubleBuffer _data;
    DoubleBuffer _filter;
    DoubleBuffer _powers;
    std::vector<DoubleBuffer> _scratch;
    RowPlans _row_plans[2];
    ColumnPlans _column_plans[2];
    bool _filter_valid = false;
    double _filter_p = 0.0, _filter_q = 0.0, _filter_K = 0.0;
    bool _powers_valid = false;
    double _powers_p = 0.0;
};

class WorkspacePool {
public:
    static WorkspacePool &instance()
    {
        // The planner's lock must outlive the pool, whose plans are destroyed under it.
        (void)fftw_planner_mutex();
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

    // Bytes of the workspace kept for the next restoration (0 when none is).
    double idle_bytes()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _idle ? _idle->bytes() : 0.0;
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

// Restored value → output sample: nearest float, clipped to [0, maxv] in float
// arithmetic (lower bound first), then truncated toward zero for integer types.
template <typename T> void store_row(const double *in, double maxv, int channel, cv::Mat &dst, int r)
{
    const int cn = dst.channels();
    const float upper = static_cast<float>(maxv);
    T *out = dst.ptr<T>(r) + channel;
    // Converted a piece at a time into a small contiguous array, which vectorises,
    // and then spread over the interleaved channel.
    constexpr int piece = 256;
    T samples[piece];
    for (int c0 = 0; c0 < dst.cols; c0 += piece) {
        const int n = std::min(piece, dst.cols - c0);
        for (int c = 0; c < n; ++c) {
            // Written so that it compiles to a branch-free max and min; NaN becomes 0
            // (casting it to an integer is undefined).
            float v = static_cast<float>(in[c0 + c]);
            v = v >= 0.0f ? v : 0.0f;
            v = upper < v ? upper : v;
            if constexpr (std::is_floating_point_v<T> || sizeof(T) < sizeof(std::int32_t)) {
                samples[c] = static_cast<T>(v); // exact: every such value fits T
            } else {
                // float(INT32_MAX) rounds up to 2^31, which no int32 holds.
                samples[c] = static_cast<T>(std::min(static_cast<double>(v), maxv));
            }
        }
        T *o = out + static_cast<std::size_t>(c0) * cn;
        for (int c = 0; c < n; ++c)
            o[static_cast<std::size_t>(c) * cn] = samples[c];
    }
}

} // namespace

struct ImageSpectra::Planes {
    cv::Mat source; // keeps the image's pixels, and so their address, alive
    double maxv = 0.0; // the clipping bound, which depends on the image alone
    std::vector<DoubleBuffer> channels;
    // Field-aware spectra are the continued picture's; the continuation blends the
    // restoration back. Null for plain spectra.
    std::shared_ptr<const RetinaContinuation> field;
};

namespace {

// Calls fn with a value of the sample type of OpenCV depth `depth`; throws
// ProcessingError for a type the restoration does not take.
template <typename Fn> void with_sample_type(int depth, const Fn &fn)
{
    switch (depth) {
    case CV_8U:
        return fn(std::uint8_t {});
    case CV_8S:
        return fn(std::int8_t {});
    case CV_16U:
        return fn(std::uint16_t {});
    case CV_16S:
        return fn(std::int16_t {});
    case CV_32S:
        return fn(std::int32_t {});
    case CV_32F:
        return fn(float {});
    case CV_64F:
        return fn(double {});
    default:
        throw ProcessingError(ProcessingError::Kind::sample_type);
    }
}

// Every path does the same arithmetic on the same values in the same order: a kept
// spectrum is an exact copy of what the forward transforms left in the buffer, and
// the product with W and the inverse transforms are those of a fresh run. Without an
// output image only the forward transforms run, to fill `fill`.
// Row r of channel `channel` of the continued picture: the photograph's samples
// (widened as load_row widens them) weighted by the continuation, the fill by the
// rest; where the weight is exactly 1, the photograph's samples as they are.
template <typename T>
void load_continued_row(const cv::Mat &src, const RetinaContinuation &field, int channel, int r, double *out)
{
    load_row<T>(src, channel, r, out);
    thread_local std::vector<double> weight, fill;
    weight.resize(static_cast<std::size_t>(src.cols));
    fill.resize(static_cast<std::size_t>(src.cols));
    const auto [whole_begin, whole_end] = field.whole_span(r);
    const auto blend = [&](int begin, int end) {
        field.weights(r, weight.data(), begin, end);
        field.fill(channel, r, fill.data(), begin, end);
        for (int c = begin; c < end; ++c) {
            const double a = weight[static_cast<std::size_t>(c)];
            out[c] = a * out[c] + (1.0 - a) * fill[static_cast<std::size_t>(c)];
        }
    };
    blend(0, whole_begin);
    blend(whole_end, src.cols);
}

// The restoration of row r blended into the photograph by the continuation's
// weights (a weight of exactly 1 keeps the restored value exactly), then stored as
// store_row stores it.
template <typename T>
void store_blended_row(const double *in, double maxv, int channel, const cv::Mat &src, const RetinaContinuation &field,
    cv::Mat &dst, int r)
{
    thread_local std::vector<double> blended, weight, photo;
    blended.assign(in, in + src.cols);
    weight.resize(static_cast<std::size_t>(src.cols));
    photo.resize(static_cast<std::size_t>(src.cols));
    load_row<T>(src, channel, r, photo.data());
    const auto [whole_begin, whole_end] = field.whole_span(r);
    const auto blend = [&](int begin, int end) {
        field.weights(r, weight.data(), begin, end);
        for (int c = begin; c < end; ++c) {
            const double a = weight[static_cast<std::size_t>(c)];
            blended[static_cast<std::size_t>(c)] = a * in[c] + (1.0 - a) * photo[static_cast<std::size_t>(c)];
        }
    };
    blend(0, whole_begin);
    blend(whole_end, src.cols);
    store_row<T>(blended.data(), maxv, channel, dst, r);
}

template <typename T>
void restore_typed(const cv::Mat &src, double p, double q, double K, cv::Mat &dst, const ImageSpectra::Planes *kept,
    ImageSpectra::Planes *fill, const RetinaContinuation *field)
{
    const int channels = src.channels();
    const double maxv = kept ? kept->maxv : upper_bound(src);
    const WorkspaceLease workspace(src.rows, src.cols);
    const bool forward_only = dst.empty();
    const double *w = forward_only ? nullptr : workspace->filter_for(p, q, K);

    for (int ch = 0; ch < channels; ++ch) {
        if (kept) {
            workspace->filter_columns(w, kept->channels[static_cast<std::size_t>(ch)].get(), nullptr);
        } else {
            double *plane = nullptr;
            if (fill) {
                // Written whole by the copy, so not touched beforehand.
                fill->channels.push_back(allocate_doubles(workspace->plane_doubles(), false));
                plane = fill->channels.back().get();
            }
            if (field)
                workspace->forward_rows([&](int r, double *row) { load_continued_row<T>(src, *field, ch, r, row); });
            else
                workspace->forward_rows([&](int r, double *row) { load_row<T>(src, ch, r, row); });
            workspace->filter_columns(w, nullptr, plane);
        }
        if (forward_only)
            continue;
        if (field)
            workspace->inverse_rows(
                [&](int r, const double *row) { store_blended_row<T>(row, maxv, ch, src, *field, dst, r); });
        else
            workspace->inverse_rows([&](int r, const double *row) { store_row<T>(row, maxv, ch, dst, r); });
    }
    if (fill)
        fill->maxv = maxv;
}

template <typename T>
void column_bands_typed(const cv::Mat &src, const std::vector<int> &bands, std::vector<DoubleBuffer> &data)
{
    const WorkspaceLease workspace(src.rows, src.cols);
    for (int ch = 0; ch < src.channels(); ++ch) {
        workspace->forward_rows([&](int r, double *row) { load_row<T>(src, ch, r, row); });
        workspace->forward_column_bands(bands, data[static_cast<std::size_t>(ch)].get());
    }
}

// With `transform_back` false only the spectra are kept in `fill`, and the result is
// empty. In field-aware mode the continuation is the kept one, or made here (and
// handed to `fill`).
cv::Mat restore(const cv::Mat &image_bgr, double p, double q, double K, const ImageSpectra::Planes *kept,
    ImageSpectra::Planes *fill, RestorationMode mode, bool transform_back = true)
{
    if (image_bgr.empty())
        return {};
    std::shared_ptr<const RetinaContinuation> field;
    if (kept)
        field = kept->field;
    else if (mode == RestorationMode::field_aware)
        with_sample_type(image_bgr.depth(), [&](auto) { field = std::make_shared<RetinaContinuation>(image_bgr); });
    if (fill)
        fill->field = field;
    cv::Mat restored;
    if (transform_back) {
        restored.create(image_bgr.size(), image_bgr.type());
        advise_huge_pages(restored.data, restored.total() * restored.elemSize());
    }
    with_sample_type(image_bgr.depth(),
        [&](auto sample) { restore_typed<decltype(sample)>(image_bgr, p, q, K, restored, kept, fill, field.get()); });
    return restored;
}

} // namespace

namespace {

// The result's bytes and the workspace's, less `held` bytes of workspace already
// allocated, with the estimates' margin.
std::size_t restoration_estimate(int rows, int cols, int channels, int depth, double held)
{
    if (rows <= 0 || cols <= 0 || channels <= 0)
        return 0;
    const double result
        = static_cast<double>(rows) * cols * channels * static_cast<double>(CV_ELEM_SIZE1(CV_MAKETYPE(depth, 1)));
    const double workspace = std::max(0.0, Workspace::bytes_for(rows, cols, thread_count()) - held);
    return padded_estimate(workspace + result);
}

} // namespace

std::size_t restoration_memory_bytes(int rows, int cols, int channels, int depth)
{
    return restoration_estimate(rows, cols, channels, depth, 0.0);
}

std::size_t field_aware_restoration_memory_bytes(int rows, int cols, int channels, int depth)
{
    const std::size_t plain = restoration_memory_bytes(rows, cols, channels, depth);
    if (plain == 0)
        return 0;
    constexpr std::size_t continuation = std::size_t(32) << 20;
    return plain > SIZE_MAX - continuation ? SIZE_MAX : plain + continuation;
}

std::size_t restoration_memory_to_allocate(int rows, int cols, int channels, int depth)
{
    return restoration_estimate(rows, cols, channels, depth, WorkspacePool::instance().idle_bytes());
}

bool spectra_fit(int rows, int cols, int channels, int depth, std::size_t available)
{
    const std::size_t restoration = restoration_memory_to_allocate(rows, cols, channels, depth);
    const std::size_t kept = ImageSpectra::bytes_for(rows, cols, channels);
    return restoration <= SIZE_MAX - kept && available >= restoration + kept;
}

cv::Mat restore_image_frequency_domain(const cv::Mat &image_bgr, double p, double q, double K)
{
    return restore(image_bgr, p, q, K, nullptr, nullptr, RestorationMode::plain);
}

cv::Mat restore_image_field_aware(const cv::Mat &image_bgr, double p, double q, double K)
{
    return restore(image_bgr, p, q, K, nullptr, nullptr, RestorationMode::field_aware);
}

ImageSpectra::ImageSpectra() = default;
ImageSpectra::~ImageSpectra() = default;

bool ImageSpectra::holds(const cv::Mat &image) const
{
    return holds(image, RestorationMode::plain);
}

bool ImageSpectra::holds(const cv::Mat &image, RestorationMode mode) const
{
    if (!_planes || (_planes->field != nullptr) != (mode == RestorationMode::field_aware))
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

const std::complex<double> *ImageSpectra::spectrum(int channel) const
{
    if (!_planes || channel < 0 || channel >= static_cast<int>(_planes->channels.size()))
        return nullptr;
    return reinterpret_cast<const std::complex<double> *>(_planes->channels[static_cast<std::size_t>(channel)].get());
}

std::size_t ImageSpectra::bytes_for(int rows, int cols, int channels)
{
    return 2 * sizeof(double) * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols / 2 + 1)
        * static_cast<std::size_t>(channels);
}

cv::Mat restore_image_keeping_spectra(
    const cv::Mat &image_bgr, double p, double q, double K, ImageSpectra &spectra, bool keep)
{
    return restore_image_keeping_spectra(image_bgr, p, q, K, spectra, keep, RestorationMode::plain);
}

cv::Mat restore_image_keeping_spectra(
    const cv::Mat &image_bgr, double p, double q, double K, ImageSpectra &spectra, bool keep, RestorationMode mode)
{
    if (spectra.holds(image_bgr, mode))
        return restore(image_bgr, p, q, K, spectra._planes.get(), nullptr, mode);
    spectra.clear();
    // Pixels that the image does not own (no reference count) could be freed and
    // their address reused for another image, so their spectra are not kept.
    if (!keep || image_bgr.empty() || !image_bgr.u)
        return restore(image_bgr, p, q, K, nullptr, nullptr, mode);
    auto fill = std::make_unique<ImageSpectra::Planes>();
    cv::Mat restored = restore(image_bgr, p, q, K, nullptr, fill.get(), mode);
    fill->source = image_bgr;
    spectra._planes = std::move(fill);
    return restored;
}

const std::complex<double> *SpectrumColumns::column(int channel, int j) const
{
    if (channel < 0 || channel >= static_cast<int>(_data.size()) || j < 0)
        return nullptr;
    const int band = j / spectrum_column_band;
    const auto found = std::lower_bound(_bands.begin(), _bands.end(), band);
    if (found == _bands.end() || *found != band)
        return nullptr;
    const std::size_t at = static_cast<std::size_t>(found - _bands.begin()) * spectrum_column_band
        + static_cast<std::size_t>(j - band * spectrum_column_band);
    return reinterpret_cast<const std::complex<double> *>(_data[static_cast<std::size_t>(channel)].get())
        + at * static_cast<std::size_t>(_rows);
}

void compute_spectrum_columns(const cv::Mat &image_bgr, std::vector<int> bands, SpectrumColumns &out)
{
    out = SpectrumColumns();
    if (image_bgr.empty())
        return;
    const int hcols = image_bgr.cols / 2 + 1;
    const int band_count = (hcols + spectrum_column_band - 1) / spectrum_column_band;
    std::sort(bands.begin(), bands.end());
    bands.erase(std::unique(bands.begin(), bands.end()), bands.end());
    bands.erase(
        std::remove_if(bands.begin(), bands.end(), [&](int b) { return b < 0 || b >= band_count; }), bands.end());
    out._rows = image_bgr.rows;
    out._bands = bands;
    for (int ch = 0; ch < image_bgr.channels(); ++ch)
        out._data.push_back(allocate_doubles(
            std::max<std::size_t>(1, bands.size()) * spectrum_column_band * 2 * static_cast<std::size_t>(out._rows)));
    try {
        with_sample_type(image_bgr.depth(),
            [&](auto sample) { column_bands_typed<decltype(sample)>(image_bgr, out._bands, out._data); });
    } catch (...) {
        out = SpectrumColumns();
        throw;
    }
}

void compute_image_spectra(const cv::Mat &image_bgr, ImageSpectra &spectra)
{
    compute_image_spectra(image_bgr, spectra, RestorationMode::plain);
}

void compute_image_spectra(const cv::Mat &image_bgr, ImageSpectra &spectra, RestorationMode mode)
{
    if (spectra.holds(image_bgr, mode))
        return;
    spectra.clear();
    if (image_bgr.empty() || !image_bgr.u)
        return;
    auto fill = std::make_unique<ImageSpectra::Planes>();
    (void)restore(image_bgr, 0.0, 0.0, 0.0, nullptr, fill.get(), mode, false);
    fill->source = image_bgr;
    spectra._planes = std::move(fill);
}

} // namespace funciones
