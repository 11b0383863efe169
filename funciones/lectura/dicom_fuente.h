#pragma once

// Inside the DICOM reading (lectura_dicom.cpp) and writing (escritura/dicom.cpp): what a DICOM
// source keeps for the instances derived from it, and the small readers of attribute
// values both sides use.

#include <gdcmDataSet.h>
#include <gdcmTag.h>
#include <gdcmTransferSyntax.h>
#include <string>

namespace funciones {

struct DicomSource {
    gdcm::DataSet attributes; // pixel data and file meta information excluded
    gdcm::TransferSyntax transfer_syntax;
    std::string sop_class;
    std::string sop_instance;
    int frames = 1;
    bool lossy_stream = false; // the pixels came through a lossy compression
    std::string lossy_method; // of that compression, when the file does not say
    double compression_ratio = 0; // uncompressed over compressed size of the first frame
};

namespace dicom {

// GDCM reports through its trace streams, which are process-wide: switched off once,
// before the first file is parsed or written, and never switched back.
void quiet_gdcm();

// The bytes of an attribute's value; null when absent or empty.
[[nodiscard]] const gdcm::ByteValue *bytes_of(const gdcm::DataSet &ds, const gdcm::Tag &tag);

// A text value without its padding (spaces, NULs).
[[nodiscard]] std::string text_of(const gdcm::DataSet &ds, const gdcm::Tag &tag);

// A non-negative integer string (IS) of at most 9 digits; `fallback` for anything else.
[[nodiscard]] int integer_of(const std::string &text, int fallback);

} // namespace dicom

} // namespace funciones
