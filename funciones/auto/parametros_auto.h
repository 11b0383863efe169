#pragma once

#include "funciones/base/parametros.h"

#include <opencv2/core.hpp>

#include <string>

namespace funciones {

class ImageSpectra;

// What a suggestion rests on, for callers that show or record it. Frequencies are
// the image's own integer frequencies (s = u² + v², as in the restoration).
struct ParameterEstimates {
    // A blur of the restoration's family H = exp(-c · s^p) was found; when false the
    // suggestion is the panel's setting that changes the picture least.
    bool blur_found = false;
    // The blur found (0 and 0 when none): its exponent p and coefficient c.
    double blur_p = 0.0;
    double blur_c = 0.0;
    // Standard deviation of the white noise per channel, in the image's sample units
    // (grey levels for 8-bit pictures): read from the spectrum's floor, or for a JPEG
    // picture whose quality is known the larger of that and the bound read from its
    // flattest blocks.
    double noise = 0.0;
    // The picture carries the 8 × 8 block grid of JPEG compression, which lowers the
    // floor that the noise is read from.
    bool compressed = false;
    // The JPEG quality it was saved at (50 … 97 on the common encoder's scale), found
    // by re-compressing it; 0 when not found.
    int jpeg_quality = 0;
    // The restoration error the suggestion is expected to leave, against the
    // degraded input's own (both inside the field of view, as mean squares per
    // sample): below 1 when the suggestion is expected to improve the picture.
    double predicted_error_ratio = 1.0;
    // The field of view's edge was found: a dark surround the blur estimate reads.
    bool field_edge_found = false;
    // A field of view with a dark surround was found (the surround the blur is read
    // from): the field-aware restoration continues its retina past the rim.
    bool field_found = false;
};

// How Auto restores: not at all (no setting is expected to beat the photograph as
// it is), the whole frame (plain), or field-aware (a field of view was found).
enum class AutoMode { none, plain, field };

// "none", "plain", "field".
[[nodiscard]] const char *auto_mode_name(AutoMode mode);

// Restoration parameters on the parameter panel's grid, with what they rest on, and
// how Auto restores with them.
struct ParameterSuggestion {
    AutoMode mode = AutoMode::plain;
    FilterParams filter;
    ParameterEstimates estimates;
};

// Why Auto leaves a picture as it is (mode none), for the provenance "not restored:
// …" and the reports: "no blur found", or "no setting expected to improve it
// (predicted error ratio 1.02)". Empty for the other modes.
[[nodiscard]] std::string no_restoration_reason(const ParameterSuggestion &s);

// Suggests p, q and K for restoring `image` (any sample type the restoration takes,
// one or more channels): the panel's setting (p 0.24 … 0.44 step 0.02, q 0.02 … 0.94
// step 0.02, K one of 0.01, 0.04, 0.07, 0.09) expected to leave the least squared
// error inside the field of view, for the blur and noise estimated from the image's
// spectrum. The blur is read from the dark surround of the field of view, which a
// sharp photograph leaves dark and a blur of the model lights; the noise from the
// spectrum's high-frequency floor or, for a JPEG picture whose quality is found, from
// the error that compression adds and the noise under it. Where no blur is found the
// suggestion is the setting that changes the picture least.
//
// Do no harm: no setting of the panel is the identity (the mildest still multiplies
// the highest frequencies about twofold), so where no blur is found, or the best
// setting is not expected to leave less error than the photograph has, the mode is
// none and the picture is to be left as it is. Otherwise the mode is plain: the blur
// was read from the rim, so the rim is blurred too, as the whole-frame filter
// assumes. (The field-aware mode is for a blur of the retina alone, which the rim
// does not show; Auto does not read one yet.)
//
// Pure and deterministic: the same image gives the same suggestion on any thread
// count. Only the columns of the image's spectra that it reads are transformed
// (with the row transforms of the whole image, some two thirds of a restoration's
// forward half); throws std::bad_alloc when memory runs out.
[[nodiscard]] ParameterSuggestion suggest_parameters(const cv::Mat &image);

// The same suggestion, bit for bit, from the image's spectra kept by a restoration
// (restore_image_keeping_spectra or compute_image_spectra), which must hold `image`;
// no transform of the whole image is made. Falls back to the first form when they do
// not hold it.
[[nodiscard]] ParameterSuggestion suggest_parameters(const cv::Mat &image, const ImageSpectra &spectra);

} // namespace funciones
