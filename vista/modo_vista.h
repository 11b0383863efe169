#pragma once

// The pictures the window shows: the opened one, its restoration and its enhancement,
// in the order a right click cycles them. They travel by name (the viewer's
// toggle_requested, set_mode, the panel's label), so the names are made here and
// nowhere else; a name that is none of these is passed on as it is.

#include <QString>

#include <optional>

enum class ViewMode { original, procesada, clahe };

// "original", "procesada", "clahe".
[[nodiscard]] QString view_mode_name(ViewMode mode);

// The mode of that name; none for any other text.
[[nodiscard]] std::optional<ViewMode> view_mode_from_name(const QString &name);
