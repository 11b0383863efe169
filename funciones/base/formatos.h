#pragma once

// The picture formats the program knows by a file name's extension, in one table:
// which extensions name each, how its bytes are made, which sample types it keeps,
// where the record of a picture's making goes, and which of them the open and save
// dialogs offer. The open dialog, folder listings, the save dialog, the writer, the
// batch's --format and the tool's help all read it, so a format added or changed
// here reaches every one of them at once.

#include <QString>
#include <QStringList>
#include <QVector>

#include <vector>

namespace funciones {

// How a format's bytes are made.
enum class FormatEncoder {
    in_memory, // OpenCV's encoder, into memory
    through_file, // OpenCV's encoder, which writes only to a named file (imagen_utils.h)
    dicom, // a derived DICOM instance of the source's (escritura/dicom.h)
};

// Where the text of how a picture was made and the source's ICC profile go
// (escritura/procedencia.h).
enum class FormatRecord {
    none, // no place for them
    png, // text chunks and the iCCP chunk
    jpeg, // a comment segment and APP2 segments
    tiff, // the ImageDescription and Software tags and tag 34675
};

struct ImageFormat {
    // Lower case, dot included; the first is the usual one.
    QStringList extensions;
    FormatEncoder encoder = FormatEncoder::in_memory;
    // Sample types written as they are besides 8-bit, which every format takes; a
    // picture of any other type is scaled to 8 bits first, since OpenCV would
    // otherwise saturate 16-bit or 0 … 1 floating samples.
    QVector<int> depths_kept;
    // Settings for OpenCV's encoder when the samples are floating.
    std::vector<int> float_params;
    FormatRecord record = FormatRecord::none;
    // The window opens it: the open dialog, folder listings and a batch's folders
    // take every one of its extensions.
    bool opened = false;
    // How many of the first `extensions` the save dialog lists (none: not offered).
    int saved = 0;

    [[nodiscard]] bool is_dicom() const { return encoder == FormatEncoder::dicom; }
};

// Every format, in the order the open dialog lists them.
[[nodiscard]] const std::vector<ImageFormat> &image_formats();

// The format of `ext` (".png", dot included, any case), or null when the table does
// not list it: OpenCV may still write it, in memory, at 8 bits, with no record.
[[nodiscard]] const ImageFormat *format_of_extension(const QString &ext);

// The format a name without extension is written in (PNG); the save dialog lists it
// first.
[[nodiscard]] const ImageFormat &default_format();

// DICOM's format.
[[nodiscard]] const ImageFormat &dicom_format();

// True for DICOM's extension, in any case.
[[nodiscard]] bool is_dicom_extension(const QString &ext);

// Whether the format of `ext` writes samples of `depth` (CV_8U, CV_16U, …) as they
// are: 8-bit always, others where the table says so.
[[nodiscard]] bool format_keeps_depth(const QString &ext, int depth);

// The settings OpenCV's encoder for `ext` is given for samples of `depth`.
[[nodiscard]] std::vector<int> format_encoder_params(const QString &ext, int depth);

} // namespace funciones
