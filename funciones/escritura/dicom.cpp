#include "dicom.h"

#include "funciones/base/motivos.h"
#include "funciones/lectura/dicom_fuente.h"

#include <QDateTime>

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstring>
#include <gdcmFile.h>
#include <gdcmFileExplicitFilter.h>
#include <gdcmItem.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>

namespace funciones {

namespace dicom {

void quiet_gdcm()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gdcm::Trace::SetDebug(false);
        gdcm::Trace::SetWarning(false);
        gdcm::Trace::SetError(false);
    });
}

const gdcm::ByteValue *bytes_of(const gdcm::DataSet &ds, const gdcm::Tag &tag)
{
    if (!ds.FindDataElement(tag))
        return nullptr;
    const gdcm::DataElement &de = ds.GetDataElement(tag);
    return de.IsEmpty() ? nullptr : de.GetByteValue();
}

std::string text_of(const gdcm::DataSet &ds, const gdcm::Tag &tag)
{
    const gdcm::ByteValue *bv = bytes_of(ds, tag);
    if (!bv || !bv->GetPointer())
        return {};
    std::string s(bv->GetPointer(), bv->GetLength());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    const std::size_t start = s.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : s.substr(start);
}

int integer_of(const std::string &text, int fallback)
{
    if (text.empty() || text.size() > 9)
        return fallback;
    int value = 0;
    std::size_t i = text.front() == '+' ? 1 : 0;
    if (i == text.size())
        return fallback;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return fallback;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace dicom

QString dicom_source_instance_uid(const DicomSource &source)
{
    return QString::fromStdString(source.sop_instance);
}

namespace {

using dicom::integer_of;
using dicom::text_of;

// Standard SOP classes this module names.
constexpr char op8_class[] = "1.2.840.10008.5.1.4.1.1.77.1.5.1";
constexpr char op16_class[] = "1.2.840.10008.5.1.4.1.1.77.1.5.2";
constexpr char secondary_capture_class[] = "1.2.840.10008.5.1.4.1.1.7";

const gdcm::Tag pixel_data_tag(0x7fe0, 0x0010);

void put(gdcm::DataSet &ds, const gdcm::Tag &tag, gdcm::VR vr, std::string value)
{
    if (value.size() % 2 != 0)
        value += vr == gdcm::VR::UI ? '\0' : ' ';
    gdcm::DataElement de(tag);
    de.SetVR(vr);
    de.SetByteValue(value.data(), static_cast<std::uint32_t>(value.size()));
    ds.Replace(de);
}

void put_us(gdcm::DataSet &ds, const gdcm::Tag &tag, unsigned value)
{
    const char bytes[2] = { static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF) };
    gdcm::DataElement de(tag);
    de.SetVR(gdcm::VR::US);
    de.SetByteValue(bytes, 2);
    ds.Replace(de);
}

gdcm::Item code_item(const char *value, const char *scheme, const char *meaning)
{
    gdcm::Item item;
    item.SetVLToUndefined();
    gdcm::DataSet &nested = item.GetNestedDataSet();
    put(nested, gdcm::Tag(0x0008, 0x0100), gdcm::VR::SH, value);
    put(nested, gdcm::Tag(0x0008, 0x0102), gdcm::VR::SH, scheme);
    put(nested, gdcm::Tag(0x0008, 0x0104), gdcm::VR::LO, meaning);
    return item;
}

void put_sequence(gdcm::DataSet &ds, const gdcm::Tag &tag, const std::vector<gdcm::Item> &items)
{
    gdcm::SmartPointer<gdcm::SequenceOfItems> sq = new gdcm::SequenceOfItems;
    sq->SetLengthToUndefined();
    for (const gdcm::Item &item : items)
        sq->AddItem(item);
    gdcm::DataElement de(tag);
    de.SetVR(gdcm::VR::SQ);
    de.SetValue(*sq);
    de.SetVLToUndefined();
    ds.Replace(de);
}

// Removes the group lengths from a data set and from the items of its sequences:
// they describe the source's encoding of its groups, not ours (and the standard
// retired them outside the file meta information). Sequences whose items lose
// elements are given undefined lengths, which the writer needs not compute.
void drop_group_lengths(gdcm::DataSet &ds)
{
    std::vector<gdcm::Tag> lengths;
    std::vector<gdcm::DataElement> sequences;
    for (const gdcm::DataElement &de : ds.GetDES()) {
        if (de.GetTag().GetElement() == 0x0000 && de.GetTag().GetGroup() != 0x0002) {
            lengths.push_back(de.GetTag());
        } else if (const auto *sq
            = de.IsEmpty() ? nullptr : dynamic_cast<const gdcm::SequenceOfItems *>(&de.GetValue())) {
            gdcm::SmartPointer<gdcm::SequenceOfItems> copy = new gdcm::SequenceOfItems(*sq);
            copy->SetLengthToUndefined();
            for (gdcm::SequenceOfItems::SizeType i = 1; i <= copy->GetNumberOfItems(); ++i) {
                gdcm::Item &item = copy->GetItem(i);
                item.SetVLToUndefined();
                drop_group_lengths(item.GetNestedDataSet());
            }
            gdcm::DataElement replaced(de);
            replaced.SetValue(*copy);
            replaced.SetVLToUndefined();
            sequences.push_back(replaced);
        }
    }
    for (const gdcm::Tag &tag : lengths)
        ds.Remove(tag);
    for (const gdcm::DataElement &de : sequences)
        ds.Replace(de);
}

std::string ascii(const QString &text, int max_length)
{
    QString clean;
    for (const QChar c : text)
        clean += (c.unicode() >= 0x20 && c.unicode() < 0x7F && c != QLatin1Char('\\')) ? c : QLatin1Char(' ');
    return clean.left(max_length).toStdString();
}

} // namespace

std::string DerivedSeriesRun::series_for(const std::string &source_series)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    std::string &series = _series[source_series];
    if (series.empty()) {
        gdcm::UIDGenerator uids;
        series = uids.Generate();
    }
    return series;
}

namespace {

// The source's attributes less those that described its pixels, which are not these.
void keep_source_attributes(gdcm::DataSet &ds, const DicomSource &source)
{
    ds = source.attributes;
    // Private attributes may describe the source's pixels, which are not these.
    std::vector<gdcm::Tag> drop;
    for (const gdcm::DataElement &de : ds.GetDES())
        if (de.GetTag().IsPrivate() || de.GetTag().GetGroup() == 0x0002)
            drop.push_back(de.GetTag());
    // What described the source's pixels and no longer holds for the result.
    for (const auto &[group, element] : std::initializer_list<std::pair<uint16_t, uint16_t>> { { 0x0028, 0x0106 },
             { 0x0028, 0x0107 }, { 0x0028, 0x0120 }, { 0x0028, 0x1050 }, { 0x0028, 0x1051 }, { 0x0028, 0x1052 },
             { 0x0028, 0x1053 }, { 0x0028, 0x1054 }, { 0x0028, 0x1055 }, { 0x0028, 0x3010 }, { 0x0028, 0x1101 },
             { 0x0028, 0x1102 }, { 0x0028, 0x1103 }, { 0x0028, 0x1201 }, { 0x0028, 0x1202 }, { 0x0028, 0x1203 },
             { 0x0028, 0x0006 }, { 0x0088, 0x0200 }, { 0x2050, 0x0020 }, { 0x0018, 0x1065 }, { 0x0008, 0x2112 },
             { 0x0008, 0x9215 }, { 0x0008, 0x2111 } })
        drop.emplace_back(group, element);
    for (const gdcm::Tag &tag : drop)
        ds.Remove(tag);
}

// The new instance's identity: its class, UIDs, dates, numbers and maker.
void put_new_instance(gdcm::DataSet &ds, const DicomSource &source, const std::string &sop_class,
    const QString &series_description, DerivedSeriesRun *run)
{
    gdcm::UIDGenerator uids;
    const std::string instance = uids.Generate();
    const std::string series
        = run ? run->series_for(text_of(source.attributes, gdcm::Tag(0x0020, 0x000e))) : uids.Generate();
    const QDateTime now = QDateTime::currentDateTime();
    const std::string date = now.toString(QStringLiteral("yyyyMMdd")).toStdString();
    const std::string time = now.toString(QStringLiteral("HHmmss")).toStdString();

    put(ds, gdcm::Tag(0x0008, 0x0016), gdcm::VR::UI, sop_class);
    put(ds, gdcm::Tag(0x0008, 0x0018), gdcm::VR::UI, instance);
    put(ds, gdcm::Tag(0x0020, 0x000e), gdcm::VR::UI, series);
    put(ds, gdcm::Tag(0x0008, 0x0012), gdcm::VR::DA, date);
    put(ds, gdcm::Tag(0x0008, 0x0013), gdcm::VR::TM, time);
    put(ds, gdcm::Tag(0x0008, 0x0021), gdcm::VR::DA, date);
    put(ds, gdcm::Tag(0x0008, 0x0031), gdcm::VR::TM, time);
    put(ds, gdcm::Tag(0x0008, 0x0023), gdcm::VR::DA, date);
    put(ds, gdcm::Tag(0x0008, 0x0033), gdcm::VR::TM, time);
    put(ds, gdcm::Tag(0x0008, 0x103e), gdcm::VR::LO, ascii(series_description, 64));
    // A series of its own beside the source's: its number is the source's moved by
    // 1000, so viewers list it after it (1000 when the source has none, as viewers
    // sort series by number and an empty one sorts nowhere).
    const int source_series = integer_of(text_of(source.attributes, gdcm::Tag(0x0020, 0x0011)), -1);
    put(ds, gdcm::Tag(0x0020, 0x0011), gdcm::VR::IS,
        std::to_string(source_series >= 0 && source_series < 99999000 ? source_series + 1000 : 1000));
    // The source's place in its series, so that a run's series keeps its order.
    const int source_instance = integer_of(text_of(source.attributes, gdcm::Tag(0x0020, 0x0013)), -1);
    put(ds, gdcm::Tag(0x0020, 0x0013), gdcm::VR::IS, std::to_string(source_instance >= 1 ? source_instance : 1));
    put(ds, gdcm::Tag(0x0008, 0x0070), gdcm::VR::LO, "Lumora");
    put(ds, gdcm::Tag(0x0018, 0x1020), gdcm::VR::LO, LUMORA_VERSION);
    if (!ds.FindDataElement(gdcm::Tag(0x0020, 0x0020)))
        put(ds, gdcm::Tag(0x0020, 0x0020), gdcm::VR::CS, std::string());
}

// Image Type and what each class asks beside it (frames for the ophthalmic photograph,
// the conversion type for the secondary capture).
void put_image_type(gdcm::DataSet &ds, bool ophthalmic, bool restored)
{
    // Image Type: value 1 DERIVED; the ophthalmic photograph keeps value 2 PRIMARY
    // (the only value its module allows) and, being derived, must say how in value
    // 3; the secondary capture says SECONDARY.
    const std::string how = restored ? "RESTORED" : "ENHANCED";
    put(ds, gdcm::Tag(0x0008, 0x0008), gdcm::VR::CS,
        ophthalmic ? "DERIVED\\PRIMARY\\" + how : "DERIVED\\SECONDARY\\" + how);
    if (!ophthalmic) {
        put(ds, gdcm::Tag(0x0008, 0x0064), gdcm::VR::CS, "WSD");
        ds.Remove(gdcm::Tag(0x0028, 0x0008));
        ds.Remove(gdcm::Tag(0x0028, 0x0009));
    } else {
        put(ds, gdcm::Tag(0x0028, 0x0008), gdcm::VR::IS, "1");
        if (!ds.FindDataElement(gdcm::Tag(0x0028, 0x0009))) {
            // One frame: the increment points at Frame Time, as a camera writes it.
            const char pointer[4] = { 0x18, 0x00, 0x63, 0x10 };
            gdcm::DataElement de(gdcm::Tag(0x0028, 0x0009));
            de.SetVR(gdcm::VR::AT);
            de.SetByteValue(pointer, 4);
            ds.Replace(de);
        }
        if (!ds.FindDataElement(gdcm::Tag(0x0018, 0x1063)))
            put(ds, gdcm::Tag(0x0018, 0x1063), gdcm::VR::DS, "0");
    }
}

// How the result was made and from which instance (its Source Image Sequence).
void put_derivation(gdcm::DataSet &ds, const DicomSource &source, const QString &derivation, bool restored)
{
    put(ds, gdcm::Tag(0x0008, 0x2111), gdcm::VR::ST, ascii(derivation, 1024));
    if (restored)
        put_sequence(ds, gdcm::Tag(0x0008, 0x9215), { code_item("113086", "DCM", "Edge enhancement") });
    gdcm::Item reference;
    reference.SetVLToUndefined();
    gdcm::DataSet &nested = reference.GetNestedDataSet();
    put(nested, gdcm::Tag(0x0008, 0x1150), gdcm::VR::UI, source.sop_class);
    put(nested, gdcm::Tag(0x0008, 0x1155), gdcm::VR::UI, source.sop_instance);
    if (source.frames > 1)
        put(nested, gdcm::Tag(0x0008, 0x1160), gdcm::VR::IS, "1");
    put_sequence(nested, gdcm::Tag(0x0040, 0xa170),
        { code_item("121322", "DCM", "Source image for image processing operation") });
    put_sequence(ds, gdcm::Tag(0x0008, 0x2112), { reference });
}

// Once lossy, always lossy: the history of the source's pixels goes with them.
void carry_lossy_history(gdcm::DataSet &ds, const DicomSource &source)
{
    const std::string lossy = text_of(source.attributes, gdcm::Tag(0x0028, 0x2110));
    if (lossy == "01") {
        // Ratio and method as the source recorded them (kept from its attributes);
        // a method it left out is the one its own stream was compressed with, when
        // that stream is of a lossy kind.
        if (text_of(source.attributes, gdcm::Tag(0x0028, 0x2114)).empty()) {
            const gdcm::TransferSyntax &ts = source.transfer_syntax;
            std::string method = source.lossy_stream ? source.lossy_method : std::string();
            if (method.empty() && ts.IsEncapsulated() && ts.IsLossy() && ts != gdcm::TransferSyntax::RLELossless)
                method = ts == gdcm::TransferSyntax::JPEG2000 || ts == gdcm::TransferSyntax::JPEG2000Part2
                    ? "ISO_15444_1"
                    : ts == gdcm::TransferSyntax::JPEGLSNearLossless ? "ISO_14495_1"
                                                                     : "ISO_10918_1";
            if (!method.empty())
                put(ds, gdcm::Tag(0x0028, 0x2114), gdcm::VR::CS, method);
        }
    } else if (source.lossy_stream) {
        put(ds, gdcm::Tag(0x0028, 0x2110), gdcm::VR::CS, "01");
        std::ostringstream ratio;
        ratio.precision(6);
        ratio << source.compression_ratio;
        put(ds, gdcm::Tag(0x0028, 0x2112), gdcm::VR::DS, ratio.str().substr(0, 16));
        put(ds, gdcm::Tag(0x0028, 0x2114), gdcm::VR::CS, source.lossy_method);
    } else {
        put(ds, gdcm::Tag(0x0028, 0x2110), gdcm::VR::CS, "00");
    }
}

// The pixels and their description: uncompressed, interleaved RGB or MONOCHROME2.
// False with `why` set when they do not fit a DICOM element.
bool put_pixels(gdcm::DataSet &ds, const cv::Mat &image, bool ophthalmic, QString &why)
{
    const int channels = image.channels();
    const bool sixteen = image.depth() == CV_16U;
    cv::Mat samples;
    if (channels == 3)
        cv::cvtColor(image, samples, cv::COLOR_BGR2RGB);
    else
        samples = image.isContinuous() ? image : image.clone();
    const unsigned bits = sixteen ? 16 : 8;
    put_us(ds, gdcm::Tag(0x0028, 0x0002), static_cast<unsigned>(channels));
    put(ds, gdcm::Tag(0x0028, 0x0004), gdcm::VR::CS, channels == 3 ? "RGB" : "MONOCHROME2");
    if (ophthalmic && channels == 1) // the ophthalmic photograph says how grey is shown
        put(ds, gdcm::Tag(0x2050, 0x0020), gdcm::VR::CS, "IDENTITY");
    if (channels == 3)
        put_us(ds, gdcm::Tag(0x0028, 0x0006), 0);
    put_us(ds, gdcm::Tag(0x0028, 0x0010), static_cast<unsigned>(image.rows));
    put_us(ds, gdcm::Tag(0x0028, 0x0011), static_cast<unsigned>(image.cols));
    put_us(ds, gdcm::Tag(0x0028, 0x0100), bits);
    put_us(ds, gdcm::Tag(0x0028, 0x0101), bits);
    put_us(ds, gdcm::Tag(0x0028, 0x0102), bits - 1);
    put_us(ds, gdcm::Tag(0x0028, 0x0103), 0);
    const std::size_t length = samples.total() * samples.elemSize();
    if (length > std::numeric_limits<std::uint32_t>::max() - 1) {
        why = QStringLiteral("the picture is too large for a DICOM file");
        return false;
    }
    gdcm::DataElement pixels(pixel_data_tag);
    pixels.SetVR(sixteen ? gdcm::VR::OW : gdcm::VR::OB);
    std::vector<char> bytes(
        reinterpret_cast<const char *>(samples.data), reinterpret_cast<const char *>(samples.data) + length);
    if (bytes.size() % 2 != 0)
        bytes.push_back('\0');
    pixels.SetByteValue(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    ds.Replace(pixels);
    return true;
}

// The file's bytes in explicit little endian; empty with `why` set on failure.
std::vector<uchar> write_file(gdcm::File &file, const DicomSource &source, QString &why)
{
    file.GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
    if (!source.transfer_syntax.IsExplicit()) {
        // Attributes read without their value representations get them from the
        // dictionary, as the explicit encoding needs.
        gdcm::FileExplicitFilter explicit_filter;
        explicit_filter.SetFile(file);
        if (!explicit_filter.Change()) {
            why = QStringLiteral("the source's attributes cannot be written again");
            return {};
        }
    }
    drop_group_lengths(file.GetDataSet());
    std::ostringstream out;
    gdcm::Writer writer;
    writer.SetFile(file);
    writer.SetStream(out);
    writer.SetCheckFileMetaInformation(true);
    if (!writer.Write()) {
        why = QStringLiteral("the DICOM file could not be encoded");
        return {};
    }
    const std::string encoded = out.str();
    return std::vector<uchar>(encoded.begin(), encoded.end());
}

} // namespace

std::vector<uchar> encode_derived_dicom(const DicomSource &source, const cv::Mat &image,
    const QString &series_description, const QString &derivation, bool restored, QString *error, DerivedSeriesRun *run)
{
    QString ignored;
    QString &why = error ? *error : ignored;
    why.clear();
    const int channels = image.channels();
    const int depth = image.depth();
    if (image.empty() || (channels != 1 && channels != 3) || (depth != CV_8U && depth != CV_16U)) {
        why = QStringLiteral("DICOM output takes 8-bit or 16-bit grey or colour pictures");
        return {};
    }
    // A derived instance names the instance it comes from (its Source Image Sequence);
    // a source that does not say which it is cannot be referred to.
    if (source.sop_class.empty() || source.sop_instance.empty()) {
        why = QStringLiteral("the source names no SOP Class or SOP Instance UID to refer to");
        return {};
    }
    dicom::quiet_gdcm();
    try {
        // GDCM's writer and filters keep a counted reference to the file they are given
        // and delete it with the last one, so the file lives on the heap.
        const gdcm::SmartPointer<gdcm::File> file = new gdcm::File;
        gdcm::DataSet &ds = file->GetDataSet();
        keep_source_attributes(ds, source);
        const bool ophthalmic = source.sop_class == op8_class || source.sop_class == op16_class;
        const std::string sop_class = ophthalmic ? (depth == CV_16U ? op16_class : op8_class) : secondary_capture_class;
        put_new_instance(ds, source, sop_class, series_description, run);
        put_image_type(ds, ophthalmic, restored);
        put_derivation(ds, source, derivation, restored);
        carry_lossy_history(ds, source);
        if (!put_pixels(ds, image, ophthalmic, why))
            return {};
        return write_file(*file, source, why);
    } catch (...) {
        why = is_out_of_memory(std::current_exception()) ? QStringLiteral("not enough memory")
                                                         : QStringLiteral("the DICOM file could not be encoded");
    }
    return {};
}

} // namespace funciones
