#pragma once

// File names the window and the command-line tool share: which files count as
// pictures, the order a folder's pictures come in, and the name a result is saved
// under. Pure string work, no file is touched.

#include <QString>
#include <QStringList>

#include <optional>

namespace funciones {

// The nineteen extensions the window opens, lower case, dot included.
[[nodiscard]] const QStringList &image_file_extensions();

// True when the path's extension, in any case, is one of image_file_extensions().
[[nodiscard]] bool has_image_extension(const QString &path);

// The window's order of a folder's pictures: by name in lower case, character code by
// character code (so img10 comes before img2); names equal in lower case keep their
// order in `names` (a stable sort).
void sort_image_names(QStringList &names);

// Three decimals, then trailing zeros and a trailing point dropped: 0.6, 1, 2.5.
[[nodiscard]] QString short_number(double value);

// stem_p_<p>_q_<q>_k_<k>_clahe_<clip>.ext from the last component of `path`, each
// pair only when its value is given; ".png" when the name has no extension.
[[nodiscard]] QString suggested_file_name(const QString &path, std::optional<double> p, std::optional<double> q,
    std::optional<double> k, std::optional<double> clahe_clip);

} // namespace funciones
