#pragma once

// Paths as the tool meets them: the names of pictures (funciones/nombres.h), and where
// a written image lands.

#include "funciones/nombres.h"

#include <QString>

namespace cli {

using funciones::decode_native_name;
using funciones::file_id;
using funciones::FileId;
using funciones::name_is_undecodable;
using funciones::printable_name;
using funciones::same_file;
using funciones::undecodable_name_reason;

// The path a written image lands at: `path`, with ".png" appended when it has no
// extension (as the writer does).
[[nodiscard]] QString written_path(const QString &path);

} // namespace cli
