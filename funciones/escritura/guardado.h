#pragma once

// The one way a result is saved, by the window and by the command-line tool alike:
// encoded in the format of the file name's extension (base/formatos.h), with how it
// was made recorded inside the file, and written atomically and durably.

#include "funciones/imagen_utils.h"
#include "procedencia.h"

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace funciones {

struct DicomSource;
class DerivedSeriesRun;

// What a saved picture keeps of its making and its source.
struct SaveContext {
    Processing processing;
    QByteArray icc_profile; // the source's, kept where the output format holds one
    std::shared_ptr<const DicomSource> dicom; // the source's attributes, for DICOM output
    // The run whose series a DICOM output joins (dicom.h); a series of its own when null.
    std::shared_ptr<DerivedSeriesRun> dicom_run;
    // False for a picture this program did not make (an array a Python pipeline hands
    // over): nothing is said of how it was made, rather than something untrue.
    bool processing_known = true;
};

// Writes `img` to `path` as cv_imwrite_unicode does (".png" appended to a name without
// extension, `params` to OpenCV's encoder, the target replaced in one step), with the
// provenance text and the source's ICC profile inside the file (procedencia.h). For
// ".dcm" it writes a derived DICOM instance of `context.dicom` (dicom.h), refused with
// `needs_dicom_source` when the picture does not come from a DICOM file. False on any
// failure, with the reason in `failure`.
[[nodiscard]] bool save_picture(const QString &path, const cv::Mat &img, const SaveContext &context,
    const std::vector<int> &params = {}, WriteFailure *failure = nullptr);

} // namespace funciones
