#pragma once

// The structure of a DICOM file, walked from its bytes before GDCM sees them. GDCM
// trusts every length a file states: it allocates a value, a fragment or a sequence
// delimiter's "value" as long as the file says, and (as Debian builds it) stops the
// whole process on an assertion where the lengths or the encoding lie. So every
// element, item and fragment must lie inside the file and be encoded as GDCM reads it,
// and the file must end where its last element ends. Only dicom*.cpp and
// lectura_dicom.cpp include this.

#include "funciones/base/motivos.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace funciones::dicom {

// What the walk found. The picture's attributes are those of the top level, read
// from bytes the walk has checked; 0 when absent.
struct Structure {
    std::optional<ReadFailure> problem; // none when the structure holds; otherwise why the file is refused
    bool explicit_vr = true;
    std::string transfer_syntax; // the UID without its padding
    unsigned rows = 0;
    unsigned cols = 0;
    unsigned samples = 0;
    unsigned bits_allocated = 0;
};

// Walks a file that `is_dicom` recognised. Work and memory grow with the file's size
// only: a sequence nests at most 16 deep and at most a million elements are visited.
[[nodiscard]] Structure walk_structure(const uchar *data, std::size_t size);

} // namespace funciones::dicom
