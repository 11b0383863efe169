#pragma once

// The veil of scattered light over a fundus photograph, and how clearly the retina
// shows through it.
//
// Inside the field of view a photograph through cloudy media is
//     I = t · J + (1 − t) · L,
// J the retina, t the share of its light that comes through (smooth across the field)
// and L the scattered light (bluish-white, much brighter than the retina's blue). The
// restoration's filter keeps every channel's mean, so it cannot take such a veil away:
// this step estimates (1 − t) · L and t from the picture and removes them,
// J = (I − (1 − t) · L) / t, before the restoration.

#include <opencv2/core.hpp>

#include <string>

namespace funciones {

// What the veil step read from a photograph.
struct VeilEstimate {
    // A veil worth removing was found (haze at or above veil_found_haze). Where it is
    // false remove_veil returns the picture as it is.
    bool found = false;
    // The mean share of scattered light inside the field, 1 − t: 0 none … 1 all.
    double haze = 0.0;
    // The field of view's edge was found; when not, the whole picture is the field.
    bool field_found = false;
    // The share of the picture inside the field.
    double field_fraction = 1.0;
    // On a small grid over the picture (at most 256 samples along its longer side),
    // single-precision: the scattered light's level (1 − t) · L in sample units, the
    // share t coming through, and the field (1 inside, 0 outside). Empty for an empty
    // picture.
    cv::Mat veil;
    cv::Mat transmission;
    cv::Mat field;
};

// The haze from which a veil is taken away: below it a photograph counts as clear (a
// sharp photograph reads some 0 … 0.02).
inline constexpr double veil_found_haze = 0.05;

// Estimates the veil of an 8- or 16-bit or floating-point picture of one, three or
// four channels (BGR order; a grey picture carries no colour to tell a veil by and
// reads no veil). Pure and deterministic.
[[nodiscard]] VeilEstimate estimate_veil(const cv::Mat &image);

// The picture with the estimated veil removed inside the field, J = (I − veil) / t,
// t held at or above a floor where little light comes through so that the noise is
// not raised without bound; the surround is left as it is, sample type and channels
// as given. Returns the picture itself (shared, not copied) when no veil was found.
[[nodiscard]] cv::Mat remove_veil(const cv::Mat &image, const VeilEstimate &veil);
// Estimates and removes in one call.
[[nodiscard]] cv::Mat remove_veil(const cv::Mat &image);

// How clearly the retina can be seen, for ranking photographs as a grader of media
// opacity would.
enum class ClarityGrade { good, usable, reject };

struct ClarityEstimate {
    double haze = 0.0; // as VeilEstimate::haze
    // The retina's vessel-scale detail against its brightness, 0 … 1 (saturating).
    double sharpness = 0.0;
    // One number, 0 … 1: sharpness · (1 − haze)³ · a noise factor.
    double clarity = 0.0;
    ClarityGrade grade = ClarityGrade::reject;
};

// The grade's bounds on clarity: good at or above the first, usable at or above the
// second, reject below.
inline constexpr double clarity_good = 0.5;
inline constexpr double clarity_usable = 0.25;

[[nodiscard]] ClarityGrade grade_for_clarity(double clarity);
// "good", "usable" or "reject".
[[nodiscard]] std::string grade_name(ClarityGrade grade);

// The clarity of a picture whose veil was estimated, `noise` the white noise's
// standard deviation in sample units (suggest_parameters reads it); below 0, read
// here from the fine detail of the field's centre.
[[nodiscard]] ClarityEstimate estimate_clarity(const cv::Mat &image, const VeilEstimate &veil, double noise);

} // namespace funciones
