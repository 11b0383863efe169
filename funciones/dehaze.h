#pragma once

#include <opencv2/core.hpp>

#include <complex>
#include <cstddef>
#include <memory>

namespace funciones {

// Restores a blurred fundus photograph by a regularised inverse filter in the
// frequency domain: W = H / (H² + K/10) with the generalised-Gaussian transfer
// function H = exp(-(u² + v²)^p · (A/2)^p / 2), A given by transfer_scale(p, q).
//
// The whole image is transformed at once (circular filtering, no padding), each
// channel on its own. Returns a new image of the input's size, channel count and
// sample type; integer samples are clipped to 0 … the type's maximum and truncated,
// floating samples are clipped to 0 … the input's largest sample (1.0 if that is 0).
// An empty input gives an empty result.
//
// Expects p > 0, q > 0 and K > 0; where the filter is not finite (see
// restoration_filter_finite) the samples become 0, never NaN. Throws std::bad_alloc when memory runs out.
// Safe to call from any thread; the same input always gives bit-identical output.
[[nodiscard]] cv::Mat restore_image_frequency_domain(const cv::Mat &image_bgr, double p, double q, double K);

// The forward spectra of one image's channels, as the real transform gives them (the
// non-redundant half, rows × (cols / 2 + 1) complex doubles a channel), kept so that
// restoring the same image again with other parameters needs only the filter, one
// product and the inverse transforms. A set is tied to its image: it holds a
// reference to the image's pixels (so their address cannot be reused while the set
// lives) and answers `holds` only for that very image. The image must not be
// modified while its spectra are kept. Not thread-safe: one restoration at a time
// may use a set, and nothing else may touch it meanwhile.
class ImageSpectra {
public:
    ImageSpectra();
    ~ImageSpectra();
    ImageSpectra(const ImageSpectra &) = delete;
    ImageSpectra &operator=(const ImageSpectra &) = delete;

    // True when the set is complete and was computed from `image` itself (same pixel
    // memory, size, type and line length).
    [[nodiscard]] bool holds(const cv::Mat &image) const;
    [[nodiscard]] bool empty() const { return !_planes; }
    // Frees the spectra and the reference to their image.
    void clear();
    // Bytes the spectra take now (0 when empty).
    [[nodiscard]] std::size_t bytes() const;
    // Bytes the spectra of an image of this shape take: 16 · rows · (cols / 2 + 1) · channels.
    [[nodiscard]] static std::size_t bytes_for(int rows, int cols, int channels);
    // For analyses that read the spectrum: channel `channel`'s rows × (cols / 2 + 1)
    // coefficients of the unnormalised forward transform, column after column (row
    // frequency i, column frequency j at [j · rows + i]); null when the set is empty.
    [[nodiscard]] const std::complex<double> *spectrum(int channel) const;

    // Opaque outside the restoration.
    struct Planes;

private:
    std::unique_ptr<Planes> _planes; // null when empty

    friend cv::Mat restore_image_keeping_spectra(
        const cv::Mat &image_bgr, double p, double q, double K, ImageSpectra &spectra, bool keep);
    friend void compute_image_spectra(const cv::Mat &image_bgr, ImageSpectra &spectra);
};

// The same restoration as restore_image_frequency_domain, bit for bit, for callers
// that restore one image many times. When `spectra` holds `image_bgr`, its forward
// transforms are not computed again. Otherwise `spectra` is cleared first (so two
// sets never live at once) and, when `keep` is true, filled with the spectra of
// `image_bgr` once the whole restoration has succeeded: a failure (an exception,
// which reaches the caller) leaves it empty, never half-filled.
[[nodiscard]] cv::Mat restore_image_keeping_spectra(
    const cv::Mat &image_bgr, double p, double q, double K, ImageSpectra &spectra, bool keep);

// Fills `spectra` with the spectra of `image_bgr`, exactly as restore_image_keeping_spectra
// keeps them, without restoring: the forward transforms alone. Does nothing when the
// set already holds the image; otherwise clears it first and leaves it empty for an
// empty image, for pixels the image does not own (no reference count) and on a
// failure (an exception, which reaches the caller).
void compute_image_spectra(const cv::Mat &image_bgr, ImageSpectra &spectra);

// The scale A of the transfer function: sqrt(((1 - q) / q)² · Γ(1/p) / Γ(3/p)),
// evaluated in that order.
[[nodiscard]] double transfer_scale(double p, double q);

// (A/2)^p / 2, the factor of (u² + v²)^p in the exponent of H.
[[nodiscard]] double transfer_coefficient(double p, double q);

// H at the squared distance `dist2` = u² + v² from zero frequency (1 at zero).
[[nodiscard]] double transfer_function(double dist2, double p, double q);

// True when the filter W = H / (H² + K/10) of restore_image_frequency_domain is
// finite at every frequency of a rows × cols image. Parameters it accepts can make
// it NaN somewhere (Γ(1/p) or (A/2)^p overflowing, (u² + v²)^p overflowing while the
// coefficient is 0, K/10 rounding to 0 where H does), which would silently give a
// black picture; callers refuse those before the work.
[[nodiscard]] bool restoration_filter_finite(int rows, int cols, double p, double q, double K);

// A real two-dimensional transform pair over one in-place buffer: rows × cols real
// samples, each row padded to 2 · (cols / 2 + 1) doubles, which the forward transform
// turns into rows × (cols / 2 + 1) complex coefficients (the non-redundant half of
// the spectrum). Both transforms are unnormalised. Plans are made with flags that
// give the same algorithm on every run, and planning and plan destruction are
// serialised process-wide, since only executing a plan is thread-safe in FFTW.
// This is FFTW's own two-dimensional plan, with its threads; the restoration makes
// the same transforms in passes of its own (so that its other work rides along), and
// the benchmarks measure it against this pair.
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

    // Threads the transforms and the element-wise passes use: one per core unless
    // set_thread_count chose another number (0 goes back to one per core). Applies
    // to transforms planned after the call; meant to be set once, before the work.
    static int thread_count();
    static void set_thread_count(int count);

private:
    int _rows;
    int _cols;
    double *_data = nullptr;
    void *_forward = nullptr;
    void *_inverse = nullptr;
};

} // namespace funciones
