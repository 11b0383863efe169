#include "guardado.h"

#include "dicom.h"
#include "funciones/base/formatos.h"

namespace funciones {

bool save_picture(const QString &path, const cv::Mat &img, const SaveContext &context, const std::vector<int> &params,
    WriteFailure *failure)
{
    WriteFailure ignored;
    WriteFailure &why = failure ? *failure : ignored;
    why = {};
    const QString target = output_target(path);
    const QString ext = path_extension(target);
    std::vector<uchar> encoded;
    if (is_dicom_extension(ext)) {
        if (!context.dicom) {
            why.needs_dicom_source = true;
            return false;
        }
        QString error;
        encoded = encode_derived_dicom(*context.dicom, img, series_description(context.processing),
            provenance_text(context.processing), context.processing.restored(), &error, context.dicom_run.get());
        if (encoded.empty()) {
            why.encoder = true;
            why.detail = error;
            return false;
        }
    } else {
        if (!encode_image(ext, img, params, encoded, why))
            return false;
        const Provenance provenance { context.processing_known ? provenance_text(context.processing) : QString(),
            format_holds_icc(ext) ? context.icc_profile : QByteArray() };
        if (!embed_provenance(encoded, ext, provenance)) {
            why.encoder = true;
            return false;
        }
    }
    return write_file_atomically(target, encoded, &why);
}

} // namespace funciones
