#include "paths.h"

#include "funciones/imagen_utils.h"

namespace cli {

QString written_path(const QString &path)
{
    return funciones::path_extension(path).isEmpty() ? path + QStringLiteral(".png") : path;
}

} // namespace cli
