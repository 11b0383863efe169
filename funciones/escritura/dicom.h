#pragma once

// DICOM photographs out, through GDCM: a derived instance written from a DICOM source
// read by the reading path (lectura/lectura_dicom.cpp), which keeps what the file says about
// patient, study, series and instance (never shown, printed nor logged).

#include <QString>

#include <opencv2/core.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace funciones {

// What a DICOM source says beyond its pixels: its attributes (pixel data excluded) and
// its compression history. Only the DICOM reading and writing look inside
// (dicom_fuente.h).
struct DicomSource;

// One restoration run's derived series: all the instances a run (a batch) derives
// from one source series join one new series, so that an archive shows the run's
// results of a series together. Any number of threads may ask at once.
class DerivedSeriesRun {
public:
    // The new series' UID for instances derived from `source_series` in this run.
    [[nodiscard]] std::string series_for(const std::string &source_series);

private:
    std::mutex _mutex;
    std::map<std::string, std::string> _series;
};

// The encoded bytes of a new instance derived from `source` holding `image` (8-bit or
// 16-bit, grey or BGR): the source's patient, study, laterality and frame of reference
// kept; a new SOP instance in a new series described by `series_description` (cut to
// 64 characters); Image Type DERIVED, Derivation Description `derivation`, the Source
// Image Sequence pointing at the source instance (and its first frame when it had
// several), uncompressed little-endian pixels, and the source's lossy-compression
// history carried over. An Ophthalmic Photography source gives an Ophthalmic
// Photography instance of the result's bit depth (Image Type value 2 stays PRIMARY);
// any other source a Secondary Capture instance (DERIVED\SECONDARY). `restored` adds
// the derivation code for the sharpening. The derived series is numbered after the
// source's (its number plus 1000, or 1000 when the source has none) and the
// instance keeps the source's Instance Number (1 when it has none); Manufacturer
// "Lumora" and Software Versions the program's version say what made it. With
// `run`, the series is the run's series for the source's series (DerivedSeriesRun);
// without, a series of its own. Empty with `error` set on failure.
[[nodiscard]] std::vector<uchar> encode_derived_dicom(const DicomSource &source, const cv::Mat &image,
    const QString &series_description, const QString &derivation, bool restored, QString *error = nullptr,
    DerivedSeriesRun *run = nullptr);

// The SOP Instance UID of the source (for tests and messages that must not show
// patient data: a UID names no one).
[[nodiscard]] QString dicom_source_instance_uid(const DicomSource &source);

} // namespace funciones
