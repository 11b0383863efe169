#pragma once

// File names the window and the command-line tool share: which files count as
// pictures, the order a folder's pictures come in, and the name a result is saved
// under. Pure string work, no file is touched.

#include "funciones/base/parametros.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

namespace funciones {

// The twenty extensions the window opens (DICOM's ".dcm" among them), lower case, dot
// included, in the order of the format table (base/formatos.h). Everything that lists
// or tests picture names (the open dialog's filter, folder listings, a batch's
// folders, the tool's help) takes them from here.
[[nodiscard]] const QStringList &image_file_extensions();

// The same as file-name patterns, "*.jpg *.jpeg … *.dcm": the list the open dialog's
// filter shows.
[[nodiscard]] QString image_name_patterns();

// The patterns the save dialog's filter shows, "*.png *.jpg … *.tiff": the extensions
// the format table offers for saving, the default format's first.
[[nodiscard]] QString save_name_patterns();

// True when the path's extension, in any case, is one of image_file_extensions().
[[nodiscard]] bool has_image_extension(const QString &path);

// The order pictures come in: a text's key is its character codes in lower case,
// compared code by code, so img10 comes before img2 and "B" after "a".
[[nodiscard]] QVector<uint> image_order_key(const QString &text);

// The window's order of a folder's pictures: by the last component of each path under
// image_order_key; paths whose names are equal in lower case keep their order in
// `paths` (a stable sort).
void sort_image_paths(QStringList &paths);

// Three decimals, then trailing zeros and a trailing point dropped: 0.6, 1, 2.5.
[[nodiscard]] QString short_number(double value);

// stem_velo_p_<p>_q_<q>_k_<k>_clahe_<clip>.ext from the last component of `path`, each
// pair only when its value is given and "velo" only when the veil was removed;
// ".png" when the name has no extension.
[[nodiscard]] QString suggested_file_name(const QString &path, std::optional<double> p, std::optional<double> q,
    std::optional<double> k, std::optional<double> clahe_clip, bool veil = false);

// How a name records the restoration beyond its parameters.
enum class NamedRestoration {
    plain, // the parameters alone
    field_aware, // "_campo" after them
    // Automatic parameters left the picture as it was: named as the plain form after
    // the parameters they chose, as a batch names and finds its outputs; the manifest's
    // message and the provenance inside the file say that it was not restored.
    not_restored,
};

// The same with the restoration's kind: stem_p_<p>_q_<q>_k_<k>_campo_clahe_<clip>.ext
// for a field-aware one.
[[nodiscard]] QString suggested_file_name(const QString &path, std::optional<double> p, std::optional<double> q,
    std::optional<double> k, std::optional<double> clahe_clip, NamedRestoration kind, bool veil = false);

// What a name made by suggested_file_name says of the restoration it holds.
struct NamedParameters {
    FilterParams filter;
    NamedRestoration kind = NamedRestoration::plain;
};

// Reads the parameters back from `file`, a name suggested_file_name made for some
// parameters (the veil's piece and the field-aware one may be there or not) where it
// made `made` for `made_for`, plain and without the veil: the same picture,
// enhancement and extension. None when `file` is not such a name. The parameters' pieces are read as they are written,
// here, so that a change to the one changes the other.
[[nodiscard]] std::optional<NamedParameters> parameters_in_name(
    const QString &file, const QString &made, const FilterParams &made_for);

} // namespace funciones
