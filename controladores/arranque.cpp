#include "arranque.h"

#include <QDir>
#include <QFileInfo>

namespace arranque {

QString image_path_from_arguments(const QStringList &arguments)
{
    bool options_ended = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        if (!options_ended && arg == QLatin1String("--")) {
            options_ended = true;
            continue;
        }
        if (options_ended || !arg.startsWith(QLatin1Char('-')))
            return arg;
    }
    return {};
}

QString icon_path(const QString &resource_icon, const QString &executable_dir)
{
    if (QFileInfo::exists(resource_icon))
        return resource_icon;
    // LUMORA_DATA_DIR_FROM_BIN is the installed data folder relative to the installed
    // executable (for instance "../share/lumora"); inside the build tree nothing lies
    // there, and the program behaves as it always has.
    const QString installed
        = QDir::cleanPath(executable_dir + QStringLiteral("/" LUMORA_DATA_DIR_FROM_BIN "/icon/mi_icono.ico"));
    if (QFileInfo::exists(installed))
        return installed;
    return resource_icon;
}

} // namespace arranque
