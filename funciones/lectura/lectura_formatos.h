#pragma once

// Inside the reader: what the decoders of each format share with the entry
// (lectura.cpp), and the table of formats it dispatches on. Only lectura*.cpp
// include this.

#include "lectura.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace funciones::reader {

[[nodiscard]] ImageRead failure(const ReadFailure &why);
[[nodiscard]] ImageRead failure(ReadFailure::Cause cause);
// A decoder's report of damaged or missing data, in its own words.
[[nodiscard]] ReadFailure damaged(const QString &decoder, const std::string &detail);
[[nodiscard]] ReadFailure decoder_unavailable(const QString &decoder);
// A way of storing the picture that no decoder here reads, named in the file's terms.
[[nodiscard]] ReadFailure unsupported(const QString &decoder, const QString &what);
[[nodiscard]] ReadFailure out_of_memory(ReadFailure::Stage stage);

// Bytes the decoded samples of a picture of this size take (saturating).
[[nodiscard]] std::uint64_t decoded_bytes(const PictureSize &size);

// None when a picture of this size may be decoded: non-zero, within OpenCV's own
// limits, and its decoded samples (plus `extra` working bytes of the decoder) fit in
// the memory the process may still use; otherwise why not.
[[nodiscard]] std::optional<ReadFailure> size_refusal(const PictureSize &size, std::uint64_t extra = 0);

// OpenCV's decoder, for the formats no checked decoder of ours reads in full.
[[nodiscard]] ImageRead decode_with_opencv(const uchar *data, std::size_t size);

// One readable format. `recognises` looks at the first bytes only; `header_size`
// sizes the picture from its header without decoding a pixel (none when the header
// is unreadable); `decode`, when set, is a checked decoder of ours that sizes, refuses
// and decodes by itself; when it is null, OpenCV decodes once the header's size has
// passed size_refusal. A format whose header cannot be sized is not in the table:
// its picture could need any memory.
struct Format {
    const char *name;
    bool (*recognises)(const uchar *data, std::size_t size);
    std::optional<PictureSize> (*header_size)(const uchar *data, std::size_t size);
    ImageRead (*decode)(const uchar *data, std::size_t size);
};

// The format of these bytes, from the table in lectura_cabeceras.cpp; null for bytes
// no entry recognises.
[[nodiscard]] const Format *format_of(const uchar *data, std::size_t size);

// The checked decoders and their header sizes, one file each.
[[nodiscard]] bool is_jpeg(const uchar *data, std::size_t size);
[[nodiscard]] std::optional<PictureSize> jpeg_size(const uchar *data, std::size_t size);
[[nodiscard]] ImageRead decode_jpeg(const uchar *data, std::size_t size);

[[nodiscard]] bool is_png(const uchar *data, std::size_t size);
[[nodiscard]] std::optional<PictureSize> png_size(const uchar *data, std::size_t size);
[[nodiscard]] ImageRead decode_png(const uchar *data, std::size_t size);

[[nodiscard]] bool is_tiff(const uchar *data, std::size_t size);
[[nodiscard]] std::optional<PictureSize> tiff_size(const uchar *data, std::size_t size);
[[nodiscard]] ImageRead decode_tiff(const uchar *data, std::size_t size);
// The ICC profile of tag 34675 (lectura_icc.cpp reads those of the other formats).
[[nodiscard]] QByteArray tiff_icc(const uchar *data, std::size_t size);

// DICOM (recognised by funciones::is_dicom): the first frame, with the source's
// attributes, ICC profile and frame count in the ImageRead.
[[nodiscard]] std::optional<PictureSize> dicom_size(const uchar *data, std::size_t size);
[[nodiscard]] ImageRead decode_dicom(const uchar *data, std::size_t size);

} // namespace funciones::reader
