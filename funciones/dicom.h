#pragma once

// DICOM photographs in and out, through GDCM: the picture of the first frame with what
// the file says about patient, study, series and instance kept aside (never shown,
// printed nor logged), and a derived instance written from that source.

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace funciones {

// What a DICOM source says beyond its pixels: its attributes (pixel data excluded) and
// its compression history. Only this module looks inside.
struct DicomSource;

// The first frame of a DICOM picture, as OpenCV lays a decoded file out: one channel
// for grey, three in blue, green, red order for colour; 8-bit or 16-bit samples
// (16-bit signed for signed pixel data; the reading path shifts them to unsigned).
// On failure `image` is empty and `error` says why in one English line that names
// nothing from the file's attributes.
struct DicomRead {
    cv::Mat image;
    QString error;
    int frames = 0; // frames the file holds; only the first is decoded
    QByteArray icc_profile; // the file's ICC profile, empty when it has none
    std::shared_ptr<const DicomSource> source;
    [[nodiscard]] bool ok() const { return !image.empty(); }
};

// True for the DICOM file format: a 128-byte preamble followed by "DICM".
[[nodiscard]] bool is_dicom(const uchar *data, std::size_t size);

// Decodes the first frame. The frame's size is read from the header and compared with
// the memory the process may still use before any pixel is decoded; a frame whose
// compressed stream is cut short (no end marker), native pixel data shorter than the
// header says, and a layout this program does not read (palette colour, more than 16
// bits) are refused with the reason. Uncompressed, RLE, JPEG (baseline, extended,
// lossless), JPEG-LS and JPEG 2000 transfer syntaxes; grey, RGB, YBR_FULL,
// YBR_FULL_422, YBR_RCT and YBR_ICT. Nothing is printed.
[[nodiscard]] DicomRead decode_dicom(const uchar *data, std::size_t size);

// The encoded bytes of a new instance derived from `source` holding `image` (8-bit or
// 16-bit, grey or BGR): the source's patient, study, laterality and frame of reference
// kept; a new SOP instance in a new series described by `series_description` (cut to
// 64 characters); Image Type DERIVED, Derivation Description `derivation`, the Source
// Image Sequence pointing at the source instance (and its first frame when it had
// several), uncompressed little-endian pixels, and the source's lossy-compression
// history carried over. An Ophthalmic Photography source gives an Ophthalmic
// Photography instance of the result's bit depth (Image Type value 2 stays PRIMARY);
// any other source a Secondary Capture instance (DERIVED\SECONDARY). `restored` adds
// the derivation code for the sharpening. Empty with `error` set on failure.
[[nodiscard]] std::vector<uchar> encode_derived_dicom(const DicomSource &source, const cv::Mat &image,
    const QString &series_description, const QString &derivation, bool restored, QString *error = nullptr);

// The SOP Instance UID of the source (for tests and messages that must not show
// patient data: a UID names no one).
[[nodiscard]] QString dicom_source_instance_uid(const DicomSource &source);

} // namespace funciones
