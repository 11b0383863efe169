#pragma once

// How a saved picture was made, recorded inside the file: the program, its version and
// the parameters, in the place each format keeps for text, and the source's ICC colour
// profile where the format holds one.

#include "funciones/base/parametros.h"

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace funciones {

// What was done to a picture: the restoration with its parameters, the enhancement
// with its clip limit, either, both or neither (a picture saved as it was opened).
struct Processing {
    // The restoration's parameters; none when the picture was not restored.
    std::optional<FilterParams> filter;
    std::optional<double> clahe_clip;
    // The veil of scattered light was removed first (velo.h), its mean share `haze`.
    std::optional<double> veil_haze;
    // The restoration was field-aware (dehaze.h): the retina continued past the rim.
    bool field_aware = false;
    // Automatic parameters left the picture as it was: why (empty when that is not so).
    QString not_restored;
    [[nodiscard]] bool restored() const { return filter.has_value(); }
};

// "Lumora 2.0".
[[nodiscard]] QString program_label();

// "restored with p 0.34, q 0.6, K 0.07; contrast enhanced with CLAHE, clip limit 2",
// "contrast enhanced with CLAHE, clip limit 2", or "not processed". Numbers in the
// short form of the suggested file names. A field-aware restoration reads "restored
// field-aware with p …"; a picture automatic parameters left as it was, "not
// restored: no blur found".
[[nodiscard]] QString processing_text(const Processing &processing);

// program_label() + ": " + processing_text(): the text recorded in every saved file.
[[nodiscard]] QString provenance_text(const Processing &processing);

// At most 64 characters, for a DICOM series description: "Lumora restored p 0.34 q 0.6
// K 0.07 CLAHE 2".
[[nodiscard]] QString series_description(const Processing &processing);

// What goes inside a saved file besides its pixels.
struct Provenance {
    QString text; // empty: none
    QByteArray icc_profile; // empty: none
};

// Whether the format of `ext` (".png", dot included, any case) has a place for the
// text (PNG text chunk, JPEG comment, TIFF ImageDescription) and for an ICC profile
// (PNG iCCP chunk, JPEG APP2 segments, TIFF tag 34675).
[[nodiscard]] bool format_holds_text(const QString &ext);
[[nodiscard]] bool format_holds_icc(const QString &ext);

// Adds `provenance` to `encoded`, the bytes OpenCV made for `ext`: the text as a PNG
// "Description" text chunk beside a "Software" one, a JPEG comment segment, or the
// TIFF ImageDescription and Software tags; the ICC profile byte for byte. Formats
// without a place for them are left as they are. False (bytes untouched) when the
// bytes are not what the format should be.
[[nodiscard]] bool embed_provenance(std::vector<uchar> &encoded, const QString &ext, const Provenance &provenance);

} // namespace funciones
