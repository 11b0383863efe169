#include "velo.h"

#include "funciones/base/campo_vision.h"
#include "funciones/base/recursos.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

namespace funciones {

namespace {

// The small grid the veil is read on: smooth across the field, so 256 samples along
// the longer side see it whole and cost nothing beside the restoration.
constexpr int small_size = 256;
// Blocks of the small grid whose statistics are read: a sixteenth of it each way, a
// little smaller than the optic disc's neighbourhood, so a 3 × 3 median over blocks
// drops the disc and a cluster of exudates.
constexpr int block_size = 16;
// The retina reflects little blue: a clear fundus keeps its blue below this share of
// its red almost everywhere away from the disc. Light scattered in the media is
// bluish-white and raises the blue as much as the red, so what the blue holds above
// this share is veil. A dark-channel prior (the retina's least channel near 0, as on
// outdoor scenes) would instead read the retina's own blue as veil.
constexpr double blue_share_of_red = 0.25;
// The share of a block's pixels read for its veil: a low quantile, so vessels (dark
// in every channel) and the disc's and exudates' bright pixels (whose blue rises) do
// not lift it.
constexpr double veil_quantile = 0.3;
// The share of a block's pixels whose least channel bounds its veil from above.
constexpr double dark_quantile = 0.05;
// The lifted retina is brought up to the level of its best-lit blocks (this quantile
// of the blocks' levels), or to the level its red showed before the lift in the
// brightest blocks (the scattered light is whiter than the retina's red, so a veil
// leaves the red's level about where the retina's was), whichever is higher; by at
// most max_gain.
constexpr double illumination_reference = 0.9;
constexpr double observed_reference = 0.95;
constexpr double max_gain = 10.0;
// The illumination gain only as far as the veil supports it. A double pass through
// cloudy media dims the retina by about t² and veils it by 1 − t, so where little
// light comes through a large gain is due; where the veil is thin the retina was not
// dimmed much, and a large gain would only flatten the camera's own uneven lighting or
// undo a plain brightness or contrast change (which reads as a thin veil about the
// picture's mean). So the gain is held at or below (1/t)^gain_exponent.
constexpr double gain_exponent = 2.75;
// And the lifted retina's red, on average over the field, at most this much brighter
// than the photograph's own: scattered light adds light, so taking it away cannot
// brighten the retina much beyond what the photograph shows (a little, where the
// double pass dimmed it).
constexpr double max_mean_brightening = 1.05;
// Where the lift raises the picture much, it raises its noise (and JPEG's) as much:
// there each sample is first drawn towards its 3 × 3 binomial smoothing, the more the
// larger the gain, by at most this share.
constexpr double smoothing_share = 0.8;
// Floor under t in the division, as a regularised inverse: J = (I − V) · t / (t² + ε).
constexpr double transmission_epsilon = 0.003;

double sample_max(const cv::Mat &image)
{
    switch (image.depth()) {
    case CV_8U:
        return 255.0;
    case CV_16U:
        return 65535.0;
    default: {
        double lo = 0.0;
        double hi = 0.0;
        cv::minMaxLoc(image.reshape(1), &lo, &hi);
        // Floating pictures hold 0 … 1 (to_working_samples); a brighter one is taken
        // on its own scale.
        return std::max(1.0, hi);
    }
    }
}

// Pixels of the picture along each side of one sample of the small grid.
int small_factor(int rows, int cols)
{
    return std::max(1, (std::max(rows, cols) + small_size - 1) / small_size);
}

// The picture at most small_size along its longer side, as 0 … 1 floats, its channels
// apart (BGR, or one).
std::vector<cv::Mat> small_channels(const cv::Mat &image, double top)
{
    // A whole number of pixels a sample, the picture's last few rows and columns
    // beyond the last whole block left out: averaging whole blocks is the resize's
    // fast path.
    const int factor = small_factor(image.rows, image.cols);
    const cv::Size size(std::max(1, image.cols / factor), std::max(1, image.rows / factor));
    const cv::Mat whole
        = image(cv::Rect(0, 0, std::min(image.cols, size.width * factor), std::min(image.rows, size.height * factor)));
    cv::Mat small;
    cv::resize(whole, small, size, 0, 0, cv::INTER_AREA);
    small.convertTo(small, CV_32F, 1.0 / top);
    std::vector<cv::Mat> channels;
    cv::split(small, channels);
    if (channels.size() == 4)
        channels.pop_back(); // alpha
    return channels;
}

float quantile(std::vector<float> &values, double share)
{
    const auto k = static_cast<std::ptrdiff_t>(share * double(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[static_cast<std::size_t>(k)];
}

// The field of view (campo_vision.h) on the small grid, 1 inside and 0 outside. Its
// levels are read here with the veil's own quantile (share · (n − 1), in single
// precision like the rest of the grid), which may pick the sample next to the
// (n / 50)-th or (3n / 4)-th that the other finders take: kept so, since these levels
// set the veil found in every photograph. The veil is read block by block inside the
// field, so the mask is cleaned of bright specks in the surround and small holes in
// the field, and the surround counts only where it is dark and takes a real part of
// the picture.
cv::Mat small_field(const std::vector<cv::Mat> &channels, bool &found)
{
    const cv::Mat brightest = brightest_channel(channels);
    std::vector<float> values(brightest.begin<float>(), brightest.end<float>());
    const float dark = quantile(values, 0.02);
    const float typical = quantile(values, 0.75);
    cv::Mat field = field_mask(brightest, dark + static_cast<float>(field_threshold_share) * (typical - dark));
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, { 5, 5 });
    cv::morphologyEx(field, field, cv::MORPH_OPEN, disc);
    cv::morphologyEx(field, field, cv::MORPH_CLOSE, disc);
    const double share = cv::countNonZero(field) / double(field.total());
    // A surround counts when it is dark against the field and takes a real part of
    // the picture; otherwise the whole picture is the field.
    found = typical > 0.0f && dark < 0.25f * typical && share > 0.1 && share < 0.97;
    if (!found)
        field.setTo(255);
    cv::Mat out;
    field.convertTo(out, CV_32F, 1.0 / 255.0);
    return out;
}

// Fills the blocks without a value (weight 0) from their neighbours, smoothly; those
// far from every valued block take the valued blocks' mean.
cv::Mat fill_blocks(const cv::Mat &values, const cv::Mat &weights)
{
    cv::Mat num;
    cv::Mat den;
    const double sigma = 1.5;
    cv::GaussianBlur(values.mul(weights), num, { 0, 0 }, sigma, sigma, cv::BORDER_REPLICATE);
    cv::GaussianBlur(weights, den, { 0, 0 }, sigma, sigma, cv::BORDER_REPLICATE);
    const float overall = float(cv::mean(values, weights > 0.0f)[0]);
    cv::Mat filled = values.clone();
    for (int i = 0; i < values.rows; ++i)
        for (int j = 0; j < values.cols; ++j)
            if (weights.at<float>(i, j) <= 0.0f) {
                const float d = den.at<float>(i, j);
                filled.at<float>(i, j) = d > 0.05f ? num.at<float>(i, j) / d : overall;
            }
    return filled;
}

} // namespace

VeilEstimate estimate_veil(const cv::Mat &image)
{
    VeilEstimate out;
    if (image.empty())
        return out;
    const double top = sample_max(image);
    const std::vector<cv::Mat> channels = small_channels(image, top);
    out.field = small_field(channels, out.field_found);
    out.field_fraction = cv::mean(out.field)[0];
    const int rows = out.field.rows;
    const int cols = out.field.cols;
    out.veil = cv::Mat::zeros(rows, cols, CV_32F);
    out.transmission = cv::Mat::ones(rows, cols, CV_32F);
    if (channels.size() < 3)
        return out;
    const cv::Mat &blue = channels[0];
    const cv::Mat &red = channels[2];
    // What the blue holds above the retina's own share of the red, for a neutral veil
    // V added to both: b − ρ·r = V·(1 − ρ).
    const cv::Mat excess = (blue - blue_share_of_red * red) / (1.0 - blue_share_of_red);

    const int brows = (rows + block_size - 1) / block_size;
    const int bcols = (cols + block_size - 1) / block_size;
    cv::Mat block_veil = cv::Mat::zeros(brows, bcols, CV_32F);
    cv::Mat block_weight = cv::Mat::zeros(brows, bcols, CV_32F);
    const cv::Mat least = cv::min(cv::min(channels[0], channels[1]), channels[2]);
    std::vector<float> values;
    std::vector<float> darkest;
    for (int bi = 0; bi < brows; ++bi)
        for (int bj = 0; bj < bcols; ++bj) {
            values.clear();
            darkest.clear();
            int total = 0;
            for (int i = bi * block_size; i < std::min(rows, (bi + 1) * block_size); ++i)
                for (int j = bj * block_size; j < std::min(cols, (bj + 1) * block_size); ++j) {
                    ++total;
                    if (out.field.at<float>(i, j) > 0.5f) {
                        values.push_back(excess.at<float>(i, j));
                        darkest.push_back(least.at<float>(i, j));
                    }
                }
            if (values.size() * 4 < static_cast<std::size_t>(total) || values.empty())
                continue;
            // A veil lifts every pixel in every channel, the vessels' too: it is at most
            // what the darkest pixels hold in their least channel. A picture merely
            // paler (less saturated) has a bluer retina but keeps its dark vessels.
            const float bound = quantile(darkest, dark_quantile);
            block_veil.at<float>(bi, bj) = std::max(0.0f, std::min(bound, quantile(values, veil_quantile)));
            block_weight.at<float>(bi, bj) = 1.0f;
        }
    if (cv::countNonZero(block_weight) == 0)
        return out;
    cv::Mat filled = fill_blocks(block_veil, block_weight);
    cv::medianBlur(filled, filled, 3);
    cv::Mat veil;
    cv::resize(filled, veil, { cols, rows }, 0, 0, cv::INTER_LINEAR);
    cv::GaussianBlur(veil, veil, { 0, 0 }, block_size / 2.0, block_size / 2.0, cv::BORDER_REPLICATE);
    veil = cv::max(veil, 0.0f);
    veil = cv::min(veil, 0.95f);

    // The scattered light is the flash's own, as bright as the picture can hold: L = 1
    // in the sample scale, so t = 1 − V.
    cv::Mat transmission = 1.0f - veil;
    const double haze = cv::mean(veil, out.field > 0.5f)[0];
    out.haze = std::clamp(haze, 0.0, 1.0);
    out.found = out.haze >= veil_found_haze;
    out.veil = veil * float(top);
    out.transmission = transmission.clone();
    if (!out.found)
        return out;
    // The illumination left once the veil is lifted: the lifted red's level, block by
    // block (a median, so vessels, the disc and exudates do not move it), against the
    // best-lit blocks'. Where it is lower the light reached the retina less (the
    // double pass through a cloudy lens dims the retina more than it veils it), and
    // the lifted retina is brought up to the best-lit level, by at most max_gain.
    const cv::Mat lifted_red = (red - veil) / cv::max(transmission, 0.05f);
    cv::Mat block_level = cv::Mat::zeros(brows, bcols, CV_32F);
    std::vector<float> levels;
    std::vector<float> observed;
    for (int bi = 0; bi < brows; ++bi)
        for (int bj = 0; bj < bcols; ++bj) {
            if (block_weight.at<float>(bi, bj) <= 0.0f)
                continue;
            values.clear();
            darkest.clear();
            for (int i = bi * block_size; i < std::min(rows, (bi + 1) * block_size); ++i)
                for (int j = bj * block_size; j < std::min(cols, (bj + 1) * block_size); ++j)
                    if (out.field.at<float>(i, j) > 0.5f) {
                        values.push_back(lifted_red.at<float>(i, j));
                        darkest.push_back(red.at<float>(i, j));
                    }
            block_level.at<float>(bi, bj) = quantile(values, 0.5);
            observed.push_back(quantile(darkest, 0.5));
            levels.push_back(block_level.at<float>(bi, bj));
        }
    const float best = std::max(quantile(levels, illumination_reference), quantile(observed, observed_reference));
    cv::Mat level = fill_blocks(block_level, block_weight);
    cv::medianBlur(level, level, 3);
    cv::resize(level, level, { cols, rows }, 0, 0, cv::INTER_LINEAR);
    cv::GaussianBlur(level, level, { 0, 0 }, block_size / 2.0, block_size / 2.0, cv::BORDER_REPLICATE);
    cv::Mat gain = best / cv::max(level, 1e-3f);
    gain = cv::min(cv::max(gain, 1.0f), float(max_gain));
    cv::Mat supported;
    cv::pow(cv::max(transmission, 0.05f), -gain_exponent, supported);
    gain = cv::min(gain, supported);
    const cv::Mat inside = out.field > 0.5f;
    const double observed_mean = cv::mean(red, inside)[0];
    const double lifted_mean = cv::mean(lifted_red.mul(gain), inside)[0];
    const double brightest_mean = max_mean_brightening * observed_mean;
    if (lifted_mean > brightest_mean)
        gain = cv::max(gain * float(brightest_mean / lifted_mean), 1.0f);
    // Folded into the share coming through: J = (I − V) / (t / gain).
    out.transmission = transmission / gain;
    return out;
}

namespace {

// Where a full-resolution coordinate falls on the small grid (pixel centres aligned, as
// cv::resize's linear interpolation has them): the two neighbours and the weight of
// the second.
struct Tap {
    int first = 0;
    int second = 0;
    float weight = 0.0f;
};

std::vector<Tap> taps(int full, int small, int factor)
{
    std::vector<Tap> out(static_cast<std::size_t>(full));
    const double scale = 1.0 / factor;
    for (int k = 0; k < full; ++k) {
        const double x = std::clamp((k + 0.5) * scale - 0.5, 0.0, double(small - 1));
        Tap &t = out[static_cast<std::size_t>(k)];
        t.first = static_cast<int>(x);
        t.second = std::min(t.first + 1, small - 1);
        t.weight = float(x - t.first);
    }
    return out;
}

template <typename T> void store(T &out, float x, float top)
{
    // min and max of values (not std::clamp's references), so the loop vectorises.
    const float held = std::min(std::max(x, 0.0f), top);
    if constexpr (std::is_integral_v<T>)
        out = static_cast<T>(held + 0.5f);
    else
        out = static_cast<T>(held);
}

// One row of the lift, on raw pointers that share no memory: an 8-bit output may
// otherwise alias anything, and the compiler would reload every bound and pointer
// after each store instead of vectorising. `left`, `middle` and `right` are the
// vertical binomial sums one pixel to the left, here and one to the right.
template <typename T>
void lift_row(const T *__restrict here, const float *__restrict left, const float *__restrict middle,
    const float *__restrict right, const float *__restrict veil, const float *__restrict gain,
    const float *__restrict share, T *__restrict out, std::size_t samples, float top)
{
    for (std::size_t k = 0; k < samples; ++k) {
        const float x = float(here[k]);
        const float smooth = (left[k] + 2.0f * middle[k] + right[k]) * (1.0f / 16.0f);
        const float y = x + share[k] * (smooth - x);
        store(out[k], (y - veil[k]) * gain[k], top);
    }
}

template <typename T>
void column_sums_row(const T *__restrict above, const T *__restrict here, const T *__restrict below,
    float *__restrict sums, std::size_t samples)
{
    for (std::size_t k = 0; k < samples; ++k)
        sums[k] = float(above[k]) + 2.0f * float(here[k]) + float(below[k]);
}

// One pass over the picture, row by row on the threads: the small maps interpolated on
// the fly (no full-resolution copies of them), each sample drawn towards its 3 × 3
// binomial smoothing by the share the gain asks for, then lifted.
template <typename T>
void lift(const cv::Mat &image, cv::Mat &out, const cv::Mat &veil, const cv::Mat &gain, const cv::Mat &field, float top)
{
    const int rows = image.rows;
    const int cols = image.cols;
    const int channels = image.channels();
    const auto colour = static_cast<std::size_t>(std::min(3, channels));
    const int factor = small_factor(rows, cols);
    const std::vector<Tap> across = taps(cols, veil.cols, factor);
    const std::vector<Tap> down = taps(rows, veil.rows, factor);
    // Per sample (channels interleaved) rather than per pixel, and outside the field
    // (and for an alpha channel) with veil 0, gain 1 and no smoothing, which give back
    // each sample exactly: the inner loops have no branch and vectorise.
    const std::size_t width = static_cast<std::size_t>(cols);
    const std::size_t samples = width * static_cast<std::size_t>(channels);
    const auto step = static_cast<std::size_t>(channels);
    parallel_for(rows, [&](int begin, int end, int) {
        const std::size_t n = static_cast<std::size_t>(veil.cols);
        std::vector<float> v_small(n), g_small(n), f_small(n);
        std::vector<float> v_row(samples), g_row(samples), w_row(samples);
        // The vertical binomial sums, one pixel of margin each side (edge repeated).
        std::vector<float> column_sums(samples + 2 * step);
        for (int i = begin; i < end; ++i) {
            const Tap &d = down[static_cast<std::size_t>(i)];
            const float *v0 = veil.ptr<float>(d.first);
            const float *v1 = veil.ptr<float>(d.second);
            const float *g0 = gain.ptr<float>(d.first);
            const float *g1 = gain.ptr<float>(d.second);
            const float *f0 = field.ptr<float>(d.first);
            const float *f1 = field.ptr<float>(d.second);
            for (std::size_t k = 0; k < n; ++k) {
                v_small[k] = v0[k] + d.weight * (v1[k] - v0[k]);
                g_small[k] = g0[k] + d.weight * (g1[k] - g0[k]);
                f_small[k] = f0[k] + d.weight * (f1[k] - f0[k]);
            }
            for (std::size_t j = 0; j < width; ++j) {
                const Tap &a = across[j];
                const auto first = static_cast<std::size_t>(a.first);
                const auto second = static_cast<std::size_t>(a.second);
                // 1 inside the field, 0 outside, as a factor rather than a branch.
                const float m = f_small[first] + a.weight * (f_small[second] - f_small[first]) >= 0.5f ? 1.0f : 0.0f;
                const float v = m * (v_small[first] + a.weight * (v_small[second] - v_small[first]));
                const float g = 1.0f + m * (g_small[first] + a.weight * (g_small[second] - g_small[first]) - 1.0f);
                const float w = std::min(std::max((g - 1.0f) * 0.5f, 0.0f), float(smoothing_share));
                float *vj = v_row.data() + j * step;
                float *gj = g_row.data() + j * step;
                float *wj = w_row.data() + j * step;
                for (std::size_t c = 0; c < colour; ++c) {
                    vj[c] = v;
                    gj[c] = g;
                    wj[c] = w;
                }
                for (std::size_t c = colour; c < step; ++c) {
                    vj[c] = 0.0f;
                    gj[c] = 1.0f;
                    wj[c] = 0.0f;
                }
            }
            const T *above = image.ptr<T>(std::max(0, i - 1));
            const T *here = image.ptr<T>(i);
            const T *below = image.ptr<T>(std::min(rows - 1, i + 1));
            T *o = out.ptr<T>(i);
            float *left = column_sums.data(); // the sums one pixel to the left of sample k
            float *middle = left + step;
            const float *right = middle + step;
            column_sums_row(above, here, below, middle, samples);
            for (std::size_t c = 0; c < step; ++c) {
                left[c] = middle[c];
                middle[samples + c] = middle[samples - step + c];
            }
            lift_row(here, left, middle, right, v_row.data(), g_row.data(), w_row.data(), o, samples, top);
        }
    });
}

// The white noise's standard deviation in a 512 × 512 patch at the picture's centre,
// as a share of the sample maximum: the median absolute response of a Laplacian
// (vessels and texture are sparse at that scale; the noise is everywhere), scaled for
// white noise through it (√20).
double centre_noise(const cv::Mat &image, int channel)
{
    const int side = std::min({ 512, image.rows, image.cols });
    if (side < 8)
        return 0.0;
    const cv::Rect patch((image.cols - side) / 2, (image.rows - side) / 2, side, side);
    cv::Mat x;
    cv::extractChannel(image(patch), x, channel);
    x.convertTo(x, CV_32F, 1.0 / sample_max(image));
    cv::Mat response;
    cv::Laplacian(x, response, CV_32F, 1);
    response = cv::abs(response);
    std::vector<float> values(response.begin<float>(), response.end<float>());
    return 1.4826 * quantile(values, 0.5) / std::sqrt(20.0);
}

} // namespace

cv::Mat remove_veil(const cv::Mat &image, const VeilEstimate &veil)
{
    if (!veil.found || image.empty() || image.channels() < 3 || veil.veil.empty())
        return image;
    // The gain t / (t² + ε) ≈ 1 / t where much light comes through, held below
    // 1 / (2 √ε) where little does; on the small grid, interpolated with the veil.
    const cv::Mat &t = veil.transmission;
    const cv::Mat gain = t / (t.mul(t) + float(transmission_epsilon));
    const float top = float(sample_max(image));
    cv::Mat out(image.size(), image.type());
    switch (image.depth()) {
    case CV_8U:
        lift<uchar>(image, out, veil.veil, gain, veil.field, top);
        break;
    case CV_16U:
        lift<ushort>(image, out, veil.veil, gain, veil.field, top);
        break;
    case CV_32F:
        lift<float>(image, out, veil.veil, gain, veil.field, top);
        break;
    case CV_64F:
        lift<double>(image, out, veil.veil, gain, veil.field, top);
        break;
    default: {
        cv::Mat floats;
        image.convertTo(floats, CV_32F);
        cv::Mat lifted(floats.size(), floats.type());
        lift<float>(floats, lifted, veil.veil, gain, veil.field, top);
        lifted.convertTo(out, image.type());
    }
    }
    return out;
}

cv::Mat remove_veil(const cv::Mat &image)
{
    return remove_veil(image, estimate_veil(image));
}

ClarityGrade grade_for_clarity(double clarity)
{
    if (clarity >= clarity_good)
        return ClarityGrade::good;
    if (clarity >= clarity_usable)
        return ClarityGrade::usable;
    return ClarityGrade::reject;
}

std::string grade_name(ClarityGrade grade)
{
    switch (grade) {
    case ClarityGrade::good:
        return "good";
    case ClarityGrade::usable:
        return "usable";
    case ClarityGrade::reject:
        break;
    }
    return "reject";
}

ClarityEstimate estimate_clarity(const cv::Mat &image, const VeilEstimate &veil, double noise)
{
    ClarityEstimate out;
    out.haze = veil.haze;
    if (image.empty() || veil.field.empty())
        return out;
    const double top = sample_max(image);
    // The green (the retina's vessels show best in it), or the one channel, at a field
    // of at most 1024 pixels across: the detail of the small vessels and the disc's
    // margin at the same scale whatever the camera's resolution.
    const int channel = image.channels() >= 3 ? 1 : 0;
    const double diameter
        = 2.0 * std::sqrt(std::max(veil.field_fraction, 0.01) * double(image.rows) * image.cols / CV_PI);
    // Downscaled first by a whole number (the resize's fast path, the last few rows
    // and columns beyond the last whole block left out) to a field still at least 1024
    // across, in the picture's own samples, so the full-size picture is read once; the
    // rest of the way on the small copy.
    const int whole = std::max(1, static_cast<int>(diameter / 1024.0));
    cv::Mat small = image;
    if (whole > 1) {
        const cv::Size size(image.cols / whole, image.rows / whole);
        cv::resize(image(cv::Rect(0, 0, size.width * whole, size.height * whole)), small, size, 0, 0, cv::INTER_AREA);
    }
    cv::Mat green;
    cv::extractChannel(small, green, channel);
    green.convertTo(green, CV_32F, 1.0 / top);
    const double factor = std::min(1.0, 1024.0 * whole / diameter);
    if (factor < 1.0)
        cv::resize(green, green, {}, factor, factor, cv::INTER_AREA);
    cv::Mat field;
    cv::resize(veil.field, field, green.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat mask = field > 0.5f;
    cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, { 15, 15 }));
    if (cv::countNonZero(mask) < 64)
        return out;
    // A band-pass at the small vessels' scale (a few pixels wide at 1024 across): two
    // Gaussians' difference.
    cv::Mat fine;
    cv::Mat coarse;
    cv::GaussianBlur(green, fine, { 0, 0 }, 0.8);
    cv::GaussianBlur(green, coarse, { 0, 0 }, 2.0);
    const cv::Mat band = fine - coarse;
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(band, mean, deviation, mask);
    const double level = cv::mean(green, mask)[0];
    if (!(level > 1e-6))
        return out;
    const double detail = deviation[0] / level;
    constexpr double detail_half = 0.015; // the detail at which sharpness reads 1/2
    out.sharpness = detail / (detail + detail_half);
    if (noise < 0.0)
        noise = centre_noise(image, channel) * top;
    if (noise < 0.0)
        noise = centre_noise(image, channel) * top;
    const double relative_noise = noise / top / level;
    const double noise_factor = 1.0 / (1.0 + std::pow(relative_noise / 0.05, 2.0));
    // The veil counts three times over: it dims the retina's contrast by t, raises the
    // noise against what is left of it, and whitens the picture, which graders judge
    // before anything else. Weighed once, the photographs' own detail (which differs
    // from eye to eye far more than a mild veil changes it) ranked them rather than
    // their veils.
    const double clear_share = 1.0 - out.haze;
    out.clarity = std::clamp(out.sharpness * clear_share * clear_share * clear_share * noise_factor, 0.0, 1.0);
    out.grade = grade_for_clarity(out.clarity);
    return out;
}

} // namespace funciones
