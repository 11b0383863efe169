#include "dicom_resumen.h"

#include "dicom_fuente.h"

#include <initializer_list>

namespace funciones {

namespace {

QString text(const gdcm::DataSet &ds, const gdcm::Tag &tag)
{
    return QString::fromStdString(dicom::text_of(ds, tag)).trimmed();
}

// The first of the tags that holds a value.
QString first_of(const gdcm::DataSet &ds, std::initializer_list<gdcm::Tag> tags)
{
    for (const gdcm::Tag &tag : tags) {
        const QString value = text(ds, tag);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

} // namespace

DicomSummary dicom_summary(const DicomSource &source)
{
    const gdcm::DataSet &ds = source.attributes;
    DicomSummary summary;
    summary.patient_id = text(ds, gdcm::Tag(0x0010, 0x0020));
    // Image Laterality belongs to the photograph itself (ophthalmic photography);
    // Laterality to its series.
    const QString side = first_of(ds, { gdcm::Tag(0x0020, 0x0062), gdcm::Tag(0x0020, 0x0060) }).toUpper();
    if (side == QLatin1String("R") || side == QLatin1String("L"))
        summary.laterality = side;
    // Acquisition date, the date part of Acquisition DateTime, Content Date, Study Date.
    QString date = text(ds, gdcm::Tag(0x0008, 0x0022));
    if (date.isEmpty())
        date = text(ds, gdcm::Tag(0x0008, 0x002A)).left(8);
    if (date.isEmpty())
        date = first_of(ds, { gdcm::Tag(0x0008, 0x0023), gdcm::Tag(0x0008, 0x0020) });
    // Only a plain YYYYMMDD is shown as a date; anything else is left out.
    bool digits = date.size() == 8;
    for (const QChar c : qAsConst(date))
        digits = digits && c.isDigit();
    if (digits)
        summary.date = date;
    return summary;
}

} // namespace funciones
