#pragma once

#include <QString>
#include <QStringList>

// What the entry point takes from its surroundings: the image named on the command
// line and where the icon lies.
namespace arranque {

// The image to open at start: the first argument that is not an option (the
// toolkit has already taken its own), or every argument after "--". Empty when
// there is none. `arguments` starts with the program's name.
[[nodiscard]] QString image_path_from_arguments(const QStringList &arguments);

// `resource_icon` (the icon under the working folder) when it exists; otherwise,
// when the program runs installed, the copy in the installed data folder, found
// relative to the executable's folder (a menu starts the program in the home
// folder). Without either, `resource_icon`, which then gives no icon.
[[nodiscard]] QString icon_path(const QString &resource_icon, const QString &executable_dir);

} // namespace arranque
