#pragma once

#include "funciones/base/recursos.h"
#include "transferencia.h"

#include <opencv2/core.hpp>

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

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
// restoration_filter_finite) the samples become 0, never NaN. Throws std::bad_alloc when memory runs out, and
// ProcessingError (motivos.h) when FFTW cannot plan a transform or for a sample type it does not take.
// Safe to call from any thread; the same input always gives bit-identical output.
[[nodiscard]] cv::Mat restore_image_frequency_domain(const cv::Mat &image_bgr, double p, double q, double K);

// The two ways of restoring a picture: the whole frame as it is (plain, the filter
// above), or field-aware: the retina continued smoothly past the rim of the field of
// view and across the picture's borders (RetinaContinuation, campo.h), filtered with
// the same W, and the restoration blended back into the photograph across the rim's
// width, so that the sharp rim and the wrap-around between opposite borders, which no
// blur made, neither ring nor take part.
enum class RestorationMode { plain, field_aware };

// The field-aware restoration: the same input and output types, clipping and
// truncation as restore_image_frequency_domain, and the same W; the photograph's own
// samples in the surround and on the rim, the restoration deep inside the field, a
// blend of both across the rim's width. A picture without a dark surround gets the
// borders' handling alone. Deterministic on any thread count; throws as the plain one.
[[nodiscard]] cv::Mat restore_image_field_aware(const cv::Mat &image_bgr, double p, double q, double K);

// The column pass of the transforms works on bands of this many columns of the half
// spectrum; analyses that read some columns of a spectrum read whole bands
// (compute_spectrum_columns makes only those).
inline constexpr int spectrum_column_band = 8;

// Some columns of an image's forward spectra, for analyses that read only those: the
// bands of spectrum_column_band columns that compute_spectrum_columns was asked for,
// each value exactly what the whole transform (ImageSpectra) holds there.
class SpectrumColumns {
public:
    // Channel `channel`'s column j (0 ≤ j ≤ cols / 2): its rows coefficients, row
    // frequency i at [i]; null when j's band was not computed.
    [[nodiscard]] const std::complex<double> *column(int channel, int j) const;
    [[nodiscard]] int channels() const { return static_cast<int>(_data.size()); }

private:
    int _rows = 0;
    std::vector<int> _bands; // increasing
    std::vector<DoubleBuffer> _data; // a channel's bands one after the other

    friend void compute_spectrum_columns(const cv::Mat &image_bgr, std::vector<int> bands, SpectrumColumns &out);
};

// The forward transforms of `image_bgr` for the column bands `bands` only (band b is
// columns b · spectrum_column_band … of the half spectrum; bands beyond it are left
// out): the row transforms of the whole image, and the column transforms of those
// bands alone. Throws as compute_image_spectra does.
void compute_spectrum_columns(const cv::Mat &image_bgr, std::vector<int> bands, SpectrumColumns &out);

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
    // The same, for the spectra of the restoration `mode` (those of the field-aware
    // mode are the continued picture's); holds(image) is holds(image, plain).
    [[nodiscard]] bool holds(const cv::Mat &image, RestorationMode mode) const;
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
        const cv::Mat &image_bgr, double p, double q, double K, ImageSpectra &spectra, bool keep, RestorationMode mode);
    friend void compute_image_spectra(const cv::Mat &image_bgr, ImageSpectra &spectra, RestorationMode mode);
};

// The same restoration as restore_image_frequency_domain, bit for bit, for callers
// that restore one image many times. When `spectra` holds `image_bgr`, its forward
// transforms are not computed again. Otherwise `spectra` is cleared first (so two
// sets never live at once) and, when `keep` is true, filled with the spectra of
// `image_bgr` once the whole restoration has succeeded: a failure (an exception,
// which reaches the caller) leaves it empty, never half-filled.
[[nodiscard]] cv::Mat restore_image_keeping_spectra(
    const cv::Mat &image_bgr, double p, double q, double K, ImageSpectra &spectra, bool keep);

// The same for either mode: in field-aware mode the spectra kept and reused are those
// of the continued picture (with the continuation itself), so a re-tune costs what a
// plain one does and gives bit for bit a fresh restore_image_field_aware. A set kept
// in one mode is not reused by the other (it is cleared and, with `keep`, refilled).
[[nodiscard]] cv::Mat restore_image_keeping_spectra(
    const cv::Mat &image_bgr, double p, double q, double K, ImageSpectra &spectra, bool keep, RestorationMode mode);

// Fills `spectra` with the spectra of `image_bgr`, exactly as restore_image_keeping_spectra
// keeps them, without restoring: the forward transforms alone. Does nothing when the
// set already holds the image; otherwise clears it first and leaves it empty for an
// empty image, for pixels the image does not own (no reference count) and on a
// failure (an exception, which reaches the caller).
void compute_image_spectra(const cv::Mat &image_bgr, ImageSpectra &spectra);
// The same for the spectra of either mode.
void compute_image_spectra(const cv::Mat &image_bgr, ImageSpectra &spectra, RestorationMode mode);

// Peak bytes restore_image_frequency_domain allocates for an image of rows × cols
// samples of `channels` channels and OpenCV depth `depth` (CV_8U, …, CV_64F), its
// result included and its input not: the workspace (the transform's buffer, the
// filter and the powers it is built from, a band buffer for each thread) and the
// result. A little above what was measured, so that a restoration that passes the
// check does not then run out. Saturates at SIZE_MAX instead of overflowing.
[[nodiscard]] std::size_t restoration_memory_bytes(int rows, int cols, int channels, int depth);

// The same for the field-aware restoration: the plain one's, and the continuation's
// small grids and the passes that make them (some megabytes, measured at most 14 MB
// more than the plain restoration at 2336 × 3504), with a margin.
[[nodiscard]] std::size_t field_aware_restoration_memory_bytes(int rows, int cols, int channels, int depth);

// What a restoration started now still has to allocate: restoration_memory_bytes less
// the workspace the restorations keep between calls, which the next one reuses when
// its size matches and frees before anything else when it does not. This, not the
// whole peak, is what to compare with the memory the process may still use, so that
// a re-run is not refused for memory it already holds.
[[nodiscard]] std::size_t restoration_memory_to_allocate(int rows, int cols, int channels, int depth);

// Whether the spectra of an image of rows × cols samples of `channels` channels and
// OpenCV depth `depth` may be kept for re-tuning (restore_image_keeping_spectra's
// `keep`, or compute_image_spectra ahead of a restoration): only when they fit, with
// what a restoration of the image still has to allocate, in the `available` bytes
// the process may still use. Kept spectra only make a re-tune faster; they must never
// be what makes the restoration beside them run out.
[[nodiscard]] bool spectra_fit(int rows, int cols, int channels, int depth, std::size_t available);

} // namespace funciones
