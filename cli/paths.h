#pragma once

// Paths as the tool meets them: the names of pictures, decoded and compared as the
// library does (funciones/nombres.h).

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

} // namespace cli
