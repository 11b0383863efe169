#pragma once

// The few attributes of a DICOM source that the window shows its reader: who, which
// eye and when. Held in memory only; never printed, logged nor written by this.

#include <QString>

namespace funciones {

struct DicomSource;

struct DicomSummary {
    QString patient_id; // Patient ID, as stored
    QString laterality; // "R" or "L" (Image Laterality, else Laterality); empty when unknown
    QString date; // the acquisition date (else content, else study date) as YYYYMMDD
    [[nodiscard]] bool empty() const { return patient_id.isEmpty() && laterality.isEmpty() && date.isEmpty(); }
};

[[nodiscard]] DicomSummary dicom_summary(const DicomSource &source);

} // namespace funciones
