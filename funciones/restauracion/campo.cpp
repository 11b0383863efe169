#include "campo.h"

#include "funciones/base/campo_vision.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace funciones {

namespace {

// The weight grid's longer side at most: a grid sample is then a few pixels of a
// camera's picture, finer than the rim's own width.
constexpr double weight_grid_size = 512.0;
// The fill grid's longer side at most: the fill is the retina's local mean, a
// smooth surface that a coarse grid holds and its harmonic fill converges on fast.
constexpr double fill_grid_size = 96.0;
// The rim's width, as a share of the picture's longer side: a camera's stop is
// imaged over some ten pixels of a 3000-pixel field. The photograph's weight is 0
// within one width of the rim (and of a border), rising to 1 over the next.
constexpr double rim_share = 0.003;
constexpr int fill_sweeps = 400;
constexpr double over_relaxation = 1.9;

double smoothstep(double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// Fills the samples of `grid` where `known` is 0 with the harmonic surface through
// the known ones, each sample's neighbours taken across the grid's borders (so that
// opposite borders meet smoothly): successive over-relaxation in a fixed order.
void harmonic_fill(cv::Mat &grid, const cv::Mat &known)
{
    const int rows = grid.rows;
    const int cols = grid.cols;
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (known.at<uchar>(i, j)) {
                sum += grid.at<double>(i, j);
                ++count;
            }
    if (count == 0) {
        // Nothing of the retina is known: the picture's own mean, flat.
        grid.setTo(cv::mean(grid)[0]);
        return;
    }
    const double mean = sum / count;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (!known.at<uchar>(i, j))
                grid.at<double>(i, j) = mean;
    if (count == rows * cols)
        return;
    for (int sweep = 0; sweep < fill_sweeps; ++sweep)
        for (int i = 0; i < rows; ++i) {
            const double *up = grid.ptr<double>((i + rows - 1) % rows);
            const double *down = grid.ptr<double>((i + 1) % rows);
            double *row = grid.ptr<double>(i);
            const uchar *k = known.ptr<uchar>(i);
            for (int j = 0; j < cols; ++j) {
                if (k[j])
                    continue;
                const double around = 0.25 * (up[j] + down[j] + row[(j + cols - 1) % cols] + row[(j + 1) % cols]);
                row[j] += over_relaxation * (around - row[j]);
            }
        }
}

int grid_length(int full, double factor)
{
    return std::max(1, std::min(full, static_cast<int>(std::lround(full / factor))));
}

} // namespace

RetinaContinuation::Axis RetinaContinuation::axis(int full, int grid, bool wrap)
{
    Axis a;
    a.lo.resize(static_cast<std::size_t>(full));
    a.hi.resize(static_cast<std::size_t>(full));
    a.t.resize(static_cast<std::size_t>(full));
    for (int k = 0; k < full; ++k) {
        const double y = (k + 0.5) * grid / full - 0.5;
        const double fl = std::floor(y);
        int lo = static_cast<int>(fl);
        int hi = lo + 1;
        double t = y - fl;
        if (wrap) {
            lo = (lo % grid + grid) % grid;
            hi = (hi % grid + grid) % grid;
        } else {
            if (lo < 0)
                t = 0.0;
            if (hi > grid - 1)
                t = 0.0;
            lo = std::clamp(lo, 0, grid - 1);
            hi = std::clamp(hi, 0, grid - 1);
        }
        a.lo[static_cast<std::size_t>(k)] = lo;
        a.hi[static_cast<std::size_t>(k)] = hi;
        a.t[static_cast<std::size_t>(k)] = t;
    }
    return a;
}

// Bilinear, as a + t · (b − a) along each axis, so that equal neighbours give their
// value exactly (a weight of exactly 1 leaves the photograph exactly as it is).
void RetinaContinuation::interpolate(
    const cv::Mat &grid, const Axis &ys, const Axis &xs, int r, double *out, int begin, int end)
{
    const std::size_t rr = static_cast<std::size_t>(r);
    const double *top = grid.ptr<double>(ys.lo[rr]);
    const double *bottom = grid.ptr<double>(ys.hi[rr]);
    const double ty = ys.t[rr];
    for (std::size_t c = static_cast<std::size_t>(begin); c < static_cast<std::size_t>(end); ++c) {
        const int lo = xs.lo[c];
        const int hi = xs.hi[c];
        const double tx = xs.t[c];
        const double a = top[lo] + tx * (top[hi] - top[lo]);
        const double b = bottom[lo] + tx * (bottom[hi] - bottom[lo]);
        out[c] = a + ty * (b - a);
    }
}

RetinaContinuation::RetinaContinuation(const cv::Mat &image)
    : _rows(image.rows)
    , _cols(image.cols)
{
    const int channels = image.channels();
    const double longest = std::max(_rows, _cols);
    const double factor = std::max(1.0, longest / weight_grid_size);
    const int gr = grid_length(_rows, factor);
    const int gc = grid_length(_cols, factor);

    // The photograph on the weight grid, each sample the mean of the pixels it covers.
    cv::Mat source = image;
    if (image.depth() == CV_8S || image.depth() == CV_32S)
        image.convertTo(source, CV_MAKETYPE(CV_32F, channels));
    cv::Mat small;
    if (gr == _rows && gc == _cols)
        small = source;
    else
        cv::resize(source, small, cv::Size(gc, gr), 0, 0, cv::INTER_AREA);
    small.convertTo(small, CV_MAKETYPE(CV_64F, channels));
    std::vector<cv::Mat> planes;
    cv::split(small, planes);

    // The field of view (campo_vision.h), on the weight grid. It counts as found only
    // where the surround is dark (at most a quarter of the field's level) and takes a
    // real part of the picture but not most of it: the weights fall to 0 along the
    // rim found, so a rim wrongly found inside a crop of the retina would blend
    // retina away.
    const cv::Mat brightest = brightest_channel(planes);
    std::vector<double> values(brightest.begin<double>(), brightest.end<double>());
    const FieldLevels levels = field_levels(values);
    cv::Mat inside(gr, gc, CV_8U, cv::Scalar(255));
    if (levels.contrast() && levels.dark <= 0.25 * levels.typical) {
        inside = field_mask(brightest, levels.threshold());
        const double outside_share = 1.0 - double(cv::countNonZero(inside)) / (double(gr) * gc);
        _field_found = outside_share >= 0.02 && outside_share <= 0.9;
        if (!_field_found)
            inside.setTo(255);
    }
    cv::Mat distance;
    if (_field_found)
        cv::distanceTransform(inside, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);

    // The weights: 0 within a rim's width of the rim or of a border, rising smoothly
    // to 1 over the next width (in grid samples).
    const double rim = std::max(1.0, rim_share * longest / factor);
    _weights.create(gr, gc, CV_64F);
    for (int i = 0; i < gr; ++i)
        for (int j = 0; j < gc; ++j) {
            double d = std::min({ i + 0.5, gr - i - 0.5, j + 0.5, gc - j - 0.5 });
            if (_field_found)
                d = std::min(d, double(distance.at<float>(i, j)));
            _weights.at<double>(i, j) = smoothstep((d - rim) / rim);
        }

    // The fill: the photograph's weighted local mean where the weights hold enough of
    // it, harmonic across the rest.
    const double fill_factor = std::max(1.0, std::max(gr, gc) / fill_grid_size);
    const int fr = grid_length(gr, fill_factor);
    const int fc = grid_length(gc, fill_factor);
    cv::Mat weight_sum;
    cv::resize(_weights, weight_sum, cv::Size(fc, fr), 0, 0, cv::INTER_AREA);
    // The fill grid's outermost samples are always filled, never known: through them
    // the fill wraps from each border to the opposite one, which the photograph's
    // own values there would break.
    cv::Mat known = weight_sum > 0.25;
    known.row(0).setTo(0);
    known.row(fr - 1).setTo(0);
    known.col(0).setTo(0);
    known.col(fc - 1).setTo(0);
    for (const auto &plane : planes) {
        cv::Mat weighted;
        cv::resize(plane.mul(_weights), weighted, cv::Size(fc, fr), 0, 0, cv::INTER_AREA);
        cv::Mat fill(fr, fc, CV_64F);
        for (int i = 0; i < fr; ++i)
            for (int j = 0; j < fc; ++j)
                fill.at<double>(i, j)
                    = known.at<uchar>(i, j) ? weighted.at<double>(i, j) / weight_sum.at<double>(i, j) : 0.0;
        harmonic_fill(fill, known);
        _fill.push_back(fill);
    }

    _weight_rows = axis(_rows, gr, false);
    _weight_cols = axis(_cols, gc, false);
    _fill_rows = axis(_rows, fr, true);
    _fill_cols = axis(_cols, fc, true);

    // Where a row's weights are exactly 1: the longest run of whole weights in each
    // grid row (one run for a convex field), then for each row of the picture the
    // columns whose grid neighbours all lie in the runs of both its grid rows.
    std::vector<std::pair<int, int>> runs(static_cast<std::size_t>(gr), { 0, 0 });
    for (int i = 0; i < gr; ++i) {
        const double *w = _weights.ptr<double>(i);
        for (int j = 0; j < gc;) {
            if (w[j] != 1.0) {
                ++j;
                continue;
            }
            int k = j;
            while (k < gc && w[k] == 1.0)
                ++k;
            auto &best = runs[static_cast<std::size_t>(i)];
            if (k - j > best.second - best.first)
                best = { j, k };
            j = k;
        }
    }
    _whole.resize(static_cast<std::size_t>(_rows));
    for (int r = 0; r < _rows; ++r) {
        const auto &a = runs[static_cast<std::size_t>(_weight_rows.lo[static_cast<std::size_t>(r)])];
        const auto &b = runs[static_cast<std::size_t>(_weight_rows.hi[static_cast<std::size_t>(r)])];
        const int first = std::max(a.first, b.first);
        const int last = std::min(a.second, b.second); // one past
        int begin = 0;
        while (begin < _cols && _weight_cols.lo[static_cast<std::size_t>(begin)] < first)
            ++begin;
        int end = begin;
        while (end < _cols && _weight_cols.hi[static_cast<std::size_t>(end)] < last
            && _weight_cols.lo[static_cast<std::size_t>(end)] >= first)
            ++end;
        _whole[static_cast<std::size_t>(r)] = first < last ? std::make_pair(begin, end) : std::make_pair(0, 0);
    }
}

void RetinaContinuation::weights(int r, double *out, int begin, int end) const
{
    interpolate(_weights, _weight_rows, _weight_cols, r, out, begin, end);
}

void RetinaContinuation::fill(int channel, int r, double *out, int begin, int end) const
{
    interpolate(_fill[static_cast<std::size_t>(channel)], _fill_rows, _fill_cols, r, out, begin, end);
}

std::size_t RetinaContinuation::bytes() const
{
    std::size_t total = _weights.total() * _weights.elemSize();
    for (const auto &f : _fill)
        total += f.total() * f.elemSize();
    total += 2 * (static_cast<std::size_t>(_rows) + _cols) * (2 * sizeof(int) + sizeof(double));
    return total;
}

bool field_of_view_found(const cv::Mat &image)
{
    return !image.empty() && RetinaContinuation(image).field_found();
}

} // namespace funciones
