// DICOM photographs: every transfer syntax and colour a camera or an archive uses
// reads as the same picture; damaged files are refused; a derived instance passes the
// standard's validator and an independent reader finds the patient, the study, the
// reference to its source and exactly the pixels written.

#include "../common/dicom_fixtures.h"
#include "../common/dicom_readers.h"
#include "../common/test_files.h"
#include "funciones/escritura/dicom.h"
#include "funciones/lectura/lectura.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>

using namespace funciones;

namespace {

ImageRead read_dicom(const QString &path)
{
    return decode_image(file_bytes(path));
}

// The file with its last compressed fragment `n` bytes shorter and its item length
// mended, so the file stays whole and only the frame's stream is cut short. Empty
// when the file holds no compressed fragments.
QByteArray with_short_fragment(QByteArray bytes, int n)
{
    const int end = bytes.lastIndexOf(QByteArray("\xFE\xFF\xDD\xE0", 4));
    for (int item = end - 8; item > 132; --item) {
        if (bytes.mid(item, 4) != QByteArray("\xFE\xFF\x00\xE0", 4))
            continue;
        quint32 length = 0;
        std::memcpy(&length, bytes.constData() + item + 4, 4);
        if (item + 8 + int(length) != end)
            continue;
        length -= static_cast<quint32>(n);
        std::memcpy(bytes.data() + item + 4, &length, 4);
        bytes.remove(end - n, n);
        return bytes;
    }
    return {};
}

// The file with `padding` after the end of its last compressed fragment's stream, the
// item length mended (fragments may carry padding after the end marker). Empty when
// the file holds no compressed fragments.
QByteArray with_padded_fragment(QByteArray bytes, const QByteArray &padding)
{
    const int end = bytes.lastIndexOf(QByteArray("\xFE\xFF\xDD\xE0", 4));
    for (int item = end - 8; item > 132; --item) {
        if (bytes.mid(item, 4) != QByteArray("\xFE\xFF\x00\xE0", 4))
            continue;
        quint32 length = 0;
        std::memcpy(&length, bytes.constData() + item + 4, 4);
        if (item + 8 + int(length) != end)
            continue;
        length += static_cast<quint32>(padding.size());
        std::memcpy(bytes.data() + item + 4, &length, 4);
        bytes.insert(end, padding);
        return bytes;
    }
    return {};
}

// The file with the length of its compressed pixel data's closing delimiter set to
// `length` (0 in a sound file). Empty when the file has no such delimiter.
QByteArray with_delimiter_length(QByteArray bytes, quint32 length)
{
    const int end = bytes.lastIndexOf(QByteArray("\xFE\xFF\xDD\xE0\0\0\0\0", 8));
    if (end < 0 || end + 8 != bytes.size())
        return {};
    std::memcpy(bytes.data() + end + 4, &length, 4);
    return bytes;
}

// An implicit-VR file whose Anatomic Region Sequence (of defined length) holds
// `value` instead of items. Empty when the file has no such sequence.
QByteArray with_sequence_value(QByteArray bytes, const QByteArray &value)
{
    const QByteArray tag("\x08\x00\x18\x22", 4);
    const int at = bytes.indexOf(tag, 132);
    if (at < 0)
        return {};
    quint32 length = 0;
    std::memcpy(&length, bytes.constData() + at + 4, 4);
    if (length == 0xFFFFFFFFu || at + 8 + int(length) > bytes.size())
        return {};
    const quint32 replaced = static_cast<quint32>(value.size());
    QByteArray element = tag + QByteArray(reinterpret_cast<const char *>(&replaced), 4) + value;
    return bytes.replace(at, 8 + int(length), element);
}

double max_difference(const cv::Mat &a, const cv::Mat &b)
{
    return cv::norm(a, b, cv::NORM_INF);
}

} // namespace

class TestDicom : public QObject {
    Q_OBJECT

private:
    DicomFixtures fixtures;
    cv::Mat jpeg_colour; // the JPEG inside the camera's file, decoded by TurboJPEG
    cv::Mat jpeg_grey;
    cv::Mat colour; // the uncompressed YBR_FULL copy, decoded here
    cv::Mat grey;

    QString fixture(const QString &name)
    {
        const QString path = fixtures.path(name);
        if (path.isEmpty())
            qWarning("%s", qPrintable(fixtures.last_error));
        return path;
    }

private slots:
    void initTestCase()
    {
        jpeg_colour = decode_image(file_bytes(fixtures.colour_jpeg())).image;
        jpeg_grey = decode_image(file_bytes(fixtures.grey_jpeg())).image;
        QVERIFY(!jpeg_colour.empty() && !jpeg_grey.empty());
        const QString raw = fixture(QStringLiteral("colour_raw"));
        QVERIFY(!raw.isEmpty());
        colour = read_dicom(raw).image;
        grey = read_dicom(fixture(QStringLiteral("grey_raw"))).image;
        QVERIFY(!colour.empty() && !grey.empty());
    }

    // The YBR_FULL samples GDCM keeps from the camera's JPEG become the same colours
    // that a JPEG decoder makes of that JPEG, give or take the rounding of the two
    // colour conversions.
    void ybrMatchesTheJpegDecoder()
    {
        QCOMPARE(colour.type(), CV_8UC3);
        QCOMPARE(colour.size(), jpeg_colour.size());
        QVERIFY2(
            max_difference(colour, jpeg_colour) <= 2, qPrintable(QString::number(max_difference(colour, jpeg_colour))));
        QCOMPARE(grey.type(), CV_8UC1);
        QVERIFY(max_difference(grey, jpeg_grey) <= 1);
    }

    void readsEveryForm_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected"); // jpeg_colour, colour, grey, jpeg_grey, colour16, grey16
        QTest::addColumn<double>("max_diff");
        QTest::addColumn<int>("frames");

        QTest::newRow("8-bit colour, JPEG baseline YBR_FULL_422") << "colour_jpeg"
                                                                  << "jpeg_colour" << 0.0 << 1;
        QTest::newRow("8-bit colour, uncompressed YBR_FULL") << "colour_raw"
                                                             << "colour" << 0.0 << 1;
        QTest::newRow("8-bit colour, uncompressed YBR_FULL, planar") << "colour_planar"
                                                                     << "colour" << 0.0 << 1;
        QTest::newRow("8-bit colour, uncompressed YBR_FULL_422") << "colour_422"
                                                                 << "colour_422_full" << 0.0 << 1;
        QTest::newRow("8-bit colour, uncompressed RGB") << "colour_rgb"
                                                        << "colour" << 0.0 << 1;
        QTest::newRow("8-bit colour, implicit VR") << "colour_implicit"
                                                   << "colour" << 0.0 << 1;
        QTest::newRow("8-bit colour, RLE") << "colour_rle"
                                           << "colour" << 0.0 << 1;
        QTest::newRow("8-bit colour, JPEG-LS lossless") << "colour_jls"
                                                        << "colour" << 0.0 << 1;
        QTest::newRow("8-bit colour, JPEG-LS near-lossless") << "colour_jls_near"
                                                             << "colour" << 8.0 << 1;
        QTest::newRow("8-bit colour, JPEG 2000 lossless") << "colour_j2k"
                                                          << "colour" << 0.0 << 1;
        QTest::newRow("8-bit colour, JPEG 2000 YBR_RCT") << "colour_rct"
                                                         << "colour" << 0.0 << 1;
        QTest::newRow("8-bit colour, JPEG 2000 lossy") << "colour_j2k_lossy"
                                                       << "colour" << 48.0 << 1;
        QTest::newRow("8-bit colour, JPEG lossless") << "colour_jpegll"
                                                     << "colour" << 0.0 << 1;
        QTest::newRow("8-bit grey, JPEG baseline") << "grey_jpeg"
                                                   << "jpeg_grey" << 0.0 << 1;
        QTest::newRow("8-bit grey, uncompressed") << "grey_raw"
                                                  << "grey" << 0.0 << 1;
        QTest::newRow("8-bit grey, RLE") << "grey_rle"
                                         << "grey" << 0.0 << 1;
        QTest::newRow("8-bit grey, JPEG-LS") << "grey_jls"
                                             << "grey" << 0.0 << 1;
        QTest::newRow("8-bit grey, JPEG 2000") << "grey_j2k"
                                               << "grey" << 0.0 << 1;
        QTest::newRow("8-bit grey, JPEG lossless") << "grey_jpegll"
                                                   << "grey" << 0.0 << 1;
        QTest::newRow("16-bit grey, uncompressed") << "grey16_raw"
                                                   << "grey16" << 0.0 << 1;
        QTest::newRow("16-bit grey, RLE") << "grey16_rle"
                                          << "grey16" << 0.0 << 1;
        QTest::newRow("16-bit grey, JPEG-LS") << "grey16_jls"
                                              << "grey16" << 0.0 << 1;
        QTest::newRow("16-bit grey, JPEG 2000") << "grey16_j2k"
                                                << "grey16" << 0.0 << 1;
        QTest::newRow("16-bit grey, JPEG lossless") << "grey16_jpegll"
                                                    << "grey16" << 0.0 << 1;
        QTest::newRow("16-bit colour, uncompressed") << "colour16_raw"
                                                     << "colour16" << 0.0 << 1;
        QTest::newRow("16-bit colour, RLE") << "colour16_rle"
                                            << "colour16" << 0.0 << 1;
        QTest::newRow("16-bit colour, JPEG 2000") << "colour16_j2k"
                                                  << "colour16" << 0.0 << 1;
        QTest::newRow("three frames, uncompressed") << "frames_raw"
                                                    << "colour" << 0.0 << 3;
        QTest::newRow("three frames, JPEG 2000") << "frames_j2k"
                                                 << "colour" << 0.0 << 3;
    }

    void readsEveryForm()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QFETCH(double, max_diff);
        QFETCH(int, frames);
        const QString path = fixture(name);
        QVERIFY(!path.isEmpty());
        const ImageRead read = read_dicom(path);
        QVERIFY2(read.ok(), qPrintable(read_failure_reason(read.failure)));
        QCOMPARE(read.frames, frames);
        QVERIFY(read.dicom);

        cv::Mat want;
        if (expected == QLatin1String("jpeg_colour"))
            want = jpeg_colour;
        else if (expected == QLatin1String("jpeg_grey"))
            want = jpeg_grey;
        else if (expected == QLatin1String("colour"))
            want = colour;
        else if (expected == QLatin1String("grey"))
            want = grey;
        else if (expected == QLatin1String("colour16"))
            colour.convertTo(want, CV_16UC3, 257);
        else if (expected == QLatin1String("grey16"))
            grey.convertTo(want, CV_16UC1, 257);
        else
            want = read_dicom(fixture(expected)).image;
        QCOMPARE(read.image.type(), want.type());
        QCOMPARE(read.image.size(), want.size());
        const double diff = max_difference(read.image, want);
        QVERIFY2(diff <= max_diff, qPrintable(QStringLiteral("differs by %1").arg(diff)));
        if (max_diff > 0) // a lossy form still looks like the picture
            QVERIFY(cv::PSNR(read.image, want) > 30);
    }

    // The whole reading path takes DICOM by its content, whatever the file's name.
    void readingPathTakesDicom()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("photo.jpg"));
        QVERIFY(write_file_bytes(path, file_bytes(fixture(QStringLiteral("colour_rle")))));
        const ImageRead read = read_image_file(path);
        QVERIFY2(read.ok(), qPrintable(read_failure_reason(read.failure)));
        QVERIFY(read.dicom);
        QCOMPARE(max_difference(read.image, colour), 0.0);
    }

    void keepsTheIccProfile()
    {
        const ImageRead read = read_dicom(fixture(QStringLiteral("colour_icc")));
        QVERIFY2(read.ok(), qPrintable(read_failure_reason(read.failure)));
        QCOMPARE(read.icc_profile, DicomFixtures::icc_profile());
        QVERIFY(read_dicom(fixture(QStringLiteral("colour_jpeg"))).icc_profile.isEmpty());
    }

    void refusesDamagedFiles_data()
    {
        QTest::addColumn<QString>("name");
        // cut:N, frag:N, delim:N (the length of the pixel data's end), sq:TEXT (a
        // sequence's value), header, or dcmodify options separated by '|'
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason"); // a word the reason holds

        QTest::newRow("file cut short") << "colour_jpeg"
                                        << "cut:400"
                                        << "damaged";
        QTest::newRow("uncompressed file cut short") << "colour_raw"
                                                     << "cut:400"
                                                     << "past the end";
        QTest::newRow("16-bit file cut short") << "grey16_raw"
                                               << "cut:400"
                                               << "past the end";
        QTest::newRow("compressed file cut short") << "colour_j2k"
                                                   << "cut:400"
                                                   << "past the end";
        QTest::newRow("JPEG baseline stream cut short") << "colour_jpeg"
                                                        << "frag:400"
                                                        << "damaged";
        QTest::newRow("RLE stream cut short") << "colour_rle"
                                              << "frag:400"
                                              << "RLE";
        QTest::newRow("16-bit RLE stream cut short") << "grey16_rle"
                                                     << "frag:400"
                                                     << "RLE";
        QTest::newRow("JPEG-LS stream cut short") << "colour_jls"
                                                  << "frag:400"
                                                  << "cut short";
        QTest::newRow("JPEG 2000 stream cut short") << "colour_j2k"
                                                    << "frag:400"
                                                    << "JPEG 2000";
        QTest::newRow("JPEG 2000 YBR_RCT stream cut short") << "colour_rct"
                                                            << "frag:120"
                                                            << "JPEG 2000";
        QTest::newRow("JPEG 2000 end marker dropped") << "grey16_j2k"
                                                      << "frag:2"
                                                      << "JPEG 2000";
        QTest::newRow("JPEG lossless stream cut short") << "colour_jpegll"
                                                        << "frag:400"
                                                        << "cut short";
        // GDCM allocates the 1.5 GB the delimiter claims, then shows the picture.
        QTest::newRow("end of the compressed pixel data with a length") << "colour_j2k"
                                                                        << "delim:1550188544"
                                                                        << "has a length";
        // GDCM reads it, then writes a derived file no reader can parse.
        QTest::newRow("sequence holding no items, implicit VR") << "colour_implicit"
                                                                << "sq:ABCD"
                                                                << "items";
        QTest::newRow("preamble only") << "colour_raw"
                                       << "header"
                                       << "damaged";
        QTest::newRow("more rows than pixel data") << "colour_raw"
                                                   << "-m|Rows=212"
                                                   << "shorter";
        QTest::newRow("12 bits allocated") << "grey_raw"
                                           << "-m|BitsAllocated=12"
                                           << "12-bit";
        QTest::newRow("palette colour") << "colour_raw"
                                        << "-m|PhotometricInterpretation=PALETTE COLOR"
                                        << "colour";
        QTest::newRow("colour with one sample per pixel") << "colour_raw"
                                                          << "-m|SamplesPerPixel=1"
                                                          << "disagree";
        QTest::newRow("no pixel data") << "colour_raw"
                                       << "-e|(7fe0,0010)"
                                       << "no picture";
        QTest::newRow("JPEG 2000 frame claims another size") << "colour_j2k"
                                                             << "-m|Rows=100"
                                                             << "match";
        QTest::newRow("JPEG frame claims another size") << "colour_jpeg"
                                                        << "-m|Columns=150"
                                                        << "match";
        // GDCM asserts on these: its 8-bit decoders fill 8-bit samples exactly.
        QTest::newRow("8-bit JPEG lossless, 7 bits stored") << "grey_jpegll"
                                                            << "-m|BitsStored=7|-m|HighBit=6"
                                                            << "match";
        QTest::newRow("8-bit JPEG-LS, 7 bits stored") << "grey_jls"
                                                      << "-m|BitsStored=7|-m|HighBit=6"
                                                      << "match";
        QTest::newRow("8-bit JPEG-LS, 16 bits allocated") << "grey_jls"
                                                          << "-m|BitsAllocated=16|-m|BitsStored=16|-m|HighBit=15"
                                                          << "match";
        QTest::newRow("8-bit JPEG lossless, 16 bits allocated") << "grey_jpegll"
                                                                << "-m|BitsAllocated=16|-m|BitsStored=16|-m|HighBit=15"
                                                                << "match";
        // Photometric Interpretation is one of its defined terms, whole, or refused.
        QTest::newRow("no colour encoding") << "grey_raw"
                                            << "-m|PhotometricInterpretation="
                                            << "names no colour encoding";
        for (const char *term : { "M", "MONO", "MONOCHROME", "MONOCHROME22" })
            QTest::addRow("grey labelled %s", term)
                << "grey_raw" << QStringLiteral("-m|PhotometricInterpretation=%1").arg(QLatin1String(term))
                << QStringLiteral("colour encoding %1").arg(QLatin1String(term));
        for (const char *term : { "Y", "YBR", "YBR_F", "RG" })
            QTest::addRow("colour labelled %s", term)
                << "colour_rgb" << QStringLiteral("-m|PhotometricInterpretation=%1").arg(QLatin1String(term))
                << QStringLiteral("colour encoding %1").arg(QLatin1String(term));
        QTest::newRow("escape sequence as colour encoding") << "grey_raw"
                                                            << "-m|PhotometricInterpretation=\x1b[2J\x1b]0;x\x07"
                                                            << "colour encoding ?[2J?]0;x?";
    }

    void refusesDamagedFiles()
    {
        QFETCH(QString, name);
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        const QString source = fixture(name);
        QVERIFY(!source.isEmpty());
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("damaged.dcm"));
        QByteArray bytes = file_bytes(source);
        if (damage.startsWith(QLatin1String("cut:"))) {
            bytes.chop(damage.mid(4).toInt());
            QVERIFY(write_file_bytes(path, bytes));
        } else if (damage.startsWith(QLatin1String("frag:"))) {
            bytes = with_short_fragment(bytes, damage.mid(5).toInt());
            QVERIFY(!bytes.isEmpty());
            QVERIFY(write_file_bytes(path, bytes));
        } else if (damage.startsWith(QLatin1String("delim:"))) {
            bytes = with_delimiter_length(bytes, damage.mid(6).toUInt());
            QVERIFY(!bytes.isEmpty());
            QVERIFY(write_file_bytes(path, bytes));
        } else if (damage.startsWith(QLatin1String("sq:"))) {
            bytes = with_sequence_value(bytes, damage.mid(3).toLatin1());
            QVERIFY(!bytes.isEmpty());
            QVERIFY(write_file_bytes(path, bytes));
        } else if (damage == QLatin1String("header")) {
            QVERIFY(write_file_bytes(path, bytes.left(140)));
        } else {
            QVERIFY(write_file_bytes(path, bytes));
            const ToolOutput edited = run_tool(QStringLiteral("dcmodify"),
                QStringList { QStringLiteral("-q"), QStringLiteral("-nb") } + damage.split(QLatin1Char('|')) << path);
            QCOMPARE(edited.exit_code, 0);
        }
        const ImageRead read = read_dicom(path);
        QVERIFY(!read.ok());
        QVERIFY(read.image.empty());
        const QString why = read_failure_reason(read.failure);
        QVERIFY2(why.contains(reason, Qt::CaseInsensitive), qPrintable(why));
        // Nothing from the file reaches the terminal unfiltered.
        for (const QChar c : why)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() < 0x7F, qPrintable(why.toLatin1().toPercentEncoding()));
        // The reason never repeats what the file says about its patient, in either language.
        QVERIFY(!why.contains(QLatin1String(DicomFixtures::patient_id)));
        QVERIFY(!read_failure_reason_es(read.failure).contains(QLatin1String(DicomFixtures::patient_id)));
        // The whole opening step refuses it as well.
        QVERIFY(!open_image_bgr(path).ok());
    }

    // Forms that archives hold and that GDCM and DCMTK decode: the picture read is the
    // one the reference decoder makes of the same file (a fragment padded after its
    // end marker; RGB in JPEG baseline, said by the stream or by DICOM alone; colour
    // streams whose Planar Configuration wrongly says 1, which their own layout
    // overrides).
    void readsAsTheReferenceDecoderDoes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("edit"); // pad:TEXT or dcmodify options separated by '|'
        QTest::addColumn<QString>("decoder"); // dcmdjpeg, dcmdjpls (DCMTK) or gdcmconv

        QTest::newRow("12-bit grey, JPEG extended") << "grey12_jpeg_ext" << QString() << "dcmdjpeg";
        QTest::newRow("12-bit grey, JPEG extended, padded") << "grey12_jpeg_ext"
                                                            << "pad:PADDED"
                                                            << "dcmdjpeg";
        QTest::newRow("JPEG lossless, padded") << "colour_jpegll"
                                               << "pad:XY"
                                               << "dcmdjpeg";
        QTest::newRow("JPEG-LS, padded") << "grey16_jls"
                                         << "pad:PADDED"
                                         << "dcmdjpls";
        QTest::newRow("JPEG 2000 YBR_RCT, padded") << "colour_rct"
                                                   << "pad:PADDED"
                                                   << "gdcmconv";
        QTest::newRow("RGB JPEG baseline") << "rgb_jpeg" << QString() << "dcmdjpeg";
        QTest::newRow("RGB JPEG baseline, stream names no colour") << "rgb_jpeg_bare" << QString() << "dcmdjpeg";
        QTest::newRow("JPEG lossless, planar configuration 1") << "colour_jpegll"
                                                               << "-i|PlanarConfiguration=1"
                                                               << "dcmdjpeg";
        QTest::newRow("JPEG-LS, planar configuration 1") << "colour_jls"
                                                         << "-i|PlanarConfiguration=1"
                                                         << "dcmdjpls";
        QTest::newRow("JPEG 2000, planar configuration 1") << "colour_j2k"
                                                           << "-i|PlanarConfiguration=1"
                                                           << "gdcmconv";
    }

    void readsAsTheReferenceDecoderDoes()
    {
        QFETCH(QString, name);
        QFETCH(QString, edit);
        QFETCH(QString, decoder);
        const QString source = fixture(name);
        QVERIFY(!source.isEmpty());
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("file.dcm"));
        QByteArray bytes = file_bytes(source);
        if (edit.startsWith(QLatin1String("pad:"))) {
            bytes = with_padded_fragment(bytes, edit.mid(4).toLatin1());
            QVERIFY(!bytes.isEmpty());
        }
        QVERIFY(write_file_bytes(path, bytes));
        if (!edit.isEmpty() && !edit.startsWith(QLatin1String("pad:"))) {
            const ToolOutput edited = run_tool(QStringLiteral("dcmodify"),
                QStringList { QStringLiteral("-q"), QStringLiteral("-nb") } + edit.split(QLatin1Char('|')) << path);
            QCOMPARE(edited.exit_code, 0);
        }
        const QString reference = dir.filePath(QStringLiteral("reference.dcm"));
        const QStringList args = decoder == QLatin1String("gdcmconv")
            ? QStringList { QStringLiteral("--quiet"), QStringLiteral("-w"), path, reference }
            : QStringList { path, reference };
        const ToolOutput decoded = run_tool(decoder, args);
        QVERIFY2(decoded.exit_code == 0, qPrintable(decoded.text));
        const ImageRead want = read_dicom(reference);
        QVERIFY2(want.ok(), qPrintable(read_failure_reason(want.failure)));

        const ImageRead read = read_dicom(path);
        QVERIFY2(read.ok(), qPrintable(read_failure_reason(read.failure)));
        QCOMPARE(read.image.type(), want.image.type());
        QCOMPARE(read.image.size(), want.image.size());
        QCOMPARE(max_difference(read.image, want.image), 0.0);
    }

    // The frame's size comes from the header and is weighed against the memory left
    // before anything is decoded: on a machine with no more memory than the picture
    // itself (the decoder needs more), or under a header claiming a huge picture, the
    // file is refused at once.
    void sizesFromTheHeaderFirst_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("edit");
        QTest::newRow("uncompressed, small machine") << "colour_raw" << QString();
        QTest::newRow("JPEG 2000, small machine") << "colour_j2k" << QString();
        QTest::newRow("RLE, small machine") << "grey16_rle" << QString();
        QTest::newRow("huge claimed size") << "colour_raw"
                                           << "Rows=30000|Columns=30000";
    }

    void sizesFromTheHeaderFirst()
    {
        QFETCH(QString, name);
        QFETCH(QString, edit);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("big.dcm"));
        QVERIFY(write_file_bytes(path, file_bytes(fixture(name))));
        QByteArray limit("1000000000");
        if (!edit.isEmpty()) {
            QStringList args { QStringLiteral("-q"), QStringLiteral("-nb") };
            for (const QString &e : edit.split(QLatin1Char('|')))
                args << QStringLiteral("-m") << e;
            QCOMPARE(run_tool(QStringLiteral("dcmodify"), args << path).exit_code, 0);
        } else {
            const ImageRead whole = read_dicom(path);
            QVERIFY2(whole.ok(), qPrintable(read_failure_reason(whole.failure)));
            limit = QByteArray::number(qulonglong(whole.image.total() * whole.image.elemSize()));
        }
        qputenv("LUMORA_MEMORY_LIMIT", limit);
        const ImageRead read = read_dicom(path);
        qunsetenv("LUMORA_MEMORY_LIMIT");
        QVERIFY(!read.ok());
        // Refused as too large for the memory left, not as a damaged file.
        QCOMPARE(read.failure.cause, ReadFailure::Cause::too_large_for_memory);
        QVERIFY(read.failure.memory());
    }

    void writesADerivedInstance_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("sop_class");
        QTest::addColumn<QString>("image_type_2");
        QTest::addColumn<QString>("lossy");
        QTest::addColumn<bool>("restored");

        const QString op8 = QStringLiteral("1.2.840.10008.5.1.4.1.1.77.1.5.1");
        const QString op16 = QStringLiteral("1.2.840.10008.5.1.4.1.1.77.1.5.2");
        const QString sc = QStringLiteral("1.2.840.10008.5.1.4.1.1.7");
        QTest::newRow("camera JPEG, restored") << "colour_jpeg" << op8 << "PRIMARY"
                                               << "01" << true;
        QTest::newRow("grey JPEG-LS, enhanced only") << "grey_jls" << op8 << "PRIMARY"
                                                     << "01" << false;
        QTest::newRow("16-bit grey, lossless") << "grey16_raw" << op16 << "PRIMARY"
                                               << "00" << true;
        QTest::newRow("16-bit colour RLE") << "colour16_rle" << op16 << "PRIMARY"
                                           << "00" << true;
        QTest::newRow("secondary capture") << "sc_jpeg" << sc << "SECONDARY"
                                           << "01" << true;
        QTest::newRow("three frames") << "frames_raw" << op8 << "PRIMARY"
                                      << "01" << true;
        QTest::newRow("lossy JPEG 2000") << "colour_j2k_lossy" << op8 << "PRIMARY"
                                         << "01" << true;
        QTest::newRow("with an ICC profile") << "colour_icc" << op8 << "PRIMARY"
                                             << "01" << true;
        QTest::newRow("implicit VR source") << "colour_implicit" << op8 << "PRIMARY"
                                            << "01" << true;
    }

    void writesADerivedInstance()
    {
        QFETCH(QString, name);
        QFETCH(QString, sop_class);
        QFETCH(QString, image_type_2);
        QFETCH(QString, lossy);
        QFETCH(bool, restored);
        const QString source_path = fixture(name);
        QVERIFY(!source_path.isEmpty());
        const ImageRead read = read_dicom(source_path);
        QVERIFY2(read.ok(), qPrintable(read_failure_reason(read.failure)));

        // A picture unlike the source's, so that the pixels found must be these.
        cv::Mat result;
        cv::flip(read.image, result, 1);
        if (result.depth() == CV_8U && restored)
            result = cv::Scalar::all(255) - result;
        const QString description = QStringLiteral("Lumora 2.0: restored with p 0.34, q 0.6, K 0.07");
        QString error;
        const std::vector<uchar> bytes
            = encode_derived_dicom(*read.dicom, result, QStringLiteral("Restored"), description, restored, &error);
        QVERIFY2(!bytes.empty(), qPrintable(error));
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("derived.dcm"));
        QVERIFY(write_file_bytes(out, QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()))));

        const QStringList errors = validator_errors(out);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));

        const Described src = describe(source_path, dir.path());
        const Described got = describe(out, dir.path());
        QVERIFY(src.ok && got.ok);
        const QJsonObject &a = got.attributes;
        const QJsonObject &s = src.attributes;
        const auto value = [](const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toString(); };
        QCOMPARE(value(a, "SOPClassUID"), sop_class);
        for (const char *kept : { "PatientName", "PatientID", "StudyInstanceUID", "ImageLaterality", "Laterality",
                 "FrameOfReferenceUID", "Modality" })
            QCOMPARE(value(a, kept), value(s, kept));
        QCOMPARE(value(a, "PatientID"), QString::fromLatin1(DicomFixtures::patient_id));
        QVERIFY(value(a, "SOPInstanceUID") != value(s, "SOPInstanceUID"));
        QCOMPARE(value(a, "MediaStorageSOPInstanceUID"), value(a, "SOPInstanceUID"));
        QVERIFY(value(a, "SeriesInstanceUID") != value(s, "SeriesInstanceUID"));
        QCOMPARE(value(a, "SeriesDescription"), QStringLiteral("Restored"));
        QCOMPARE(value(a, "DerivationDescription"), description);
        QCOMPARE(value(a, "TransferSyntaxUID"), QStringLiteral("1.2.840.10008.1.2.1"));
        const QJsonArray type = a.value(QStringLiteral("ImageType")).toArray();
        QVERIFY(type.size() >= 2);
        QCOMPARE(type.at(0).toString(), QStringLiteral("DERIVED"));
        QCOMPARE(type.at(1).toString(), image_type_2);
        QCOMPARE(value(a, "LossyImageCompression"), lossy);
        if (lossy == QLatin1String("01"))
            QVERIFY(!value(a, "LossyImageCompressionMethod").isEmpty());
        QCOMPARE(a.value(QStringLiteral("DerivationCodes")).toArray().size(), restored ? 1 : 0);

        const QJsonArray refs = a.value(QStringLiteral("SourceImageSequence")).toArray();
        QCOMPARE(refs.size(), 1);
        const QJsonObject ref = refs.at(0).toObject();
        QCOMPARE(ref.value(QStringLiteral("instance")).toString(), value(s, "SOPInstanceUID"));
        QCOMPARE(ref.value(QStringLiteral("class")).toString(), value(s, "SOPClassUID"));
        QCOMPARE(ref.value(QStringLiteral("frame")).toString(), read.frames > 1 ? QStringLiteral("1") : QString());
        QCOMPARE(ref.value(QStringLiteral("purpose")).toArray().at(0).toString(), QStringLiteral("121322"));
        QCOMPARE(QByteArray::fromHex(value(a, "ICC").toLatin1()), read.icc_profile);

        QCOMPARE(got.pixels.type(), result.type());
        QCOMPARE(max_difference(got.pixels, result), 0.0);
        // And this program reads back what it wrote.
        const ImageRead again = read_dicom(out);
        QVERIFY2(again.ok(), qPrintable(read_failure_reason(again.failure)));
        QCOMPARE(max_difference(again.image, result), 0.0);
    }

    // A damaged or incomplete source still gives a derived instance the validator
    // finds nothing wrong with, or none at all: no reference to a frame the source
    // does not hold, no group lengths of its encoding, the method of its lossy
    // compression filled in when the program decoded it; refused when the source
    // cannot be referred to.
    void derivesFromIncompleteSources_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("edit"); // dcmodify options separated by '|'
        QTest::addColumn<QString>("refusal"); // a word of the reason; empty when written
        QTest::addColumn<QString>("absent"); // a tag the output must not hold, as dcmdump prints it
        QTest::addColumn<QString>("present"); // a line the output's dump holds

        QTest::newRow("no SOP Instance UID") << "colour_raw"
                                             << "-e|SOPInstanceUID"
                                             << "SOP Instance UID" << QString() << QString();
        QTest::newRow("no SOP Class UID") << "colour_raw"
                                          << "-e|SOPClassUID"
                                          << "SOP Class" << QString() << QString();
        QTest::newRow("one frame claiming three, uncompressed") << "colour_rgb"
                                                                << "-i|NumberOfFrames=3" << QString() << "(0008,1160)"
                                                                << "SourceImageSequence";
        QTest::newRow("one frame claiming three, JPEG") << "colour_jpeg"
                                                        << "-m|NumberOfFrames=3" << QString() << "(0008,1160)"
                                                        << "SourceImageSequence";
        QTest::newRow("group lengths") << "colour_jpeg"
                                       << "+g|-m|SeriesNumber=4" << QString() << "(0008,0000)"
                                       << "SourceImageSequence";
        QTest::newRow("lossy without its method")
            << "colour_j2k_lossy"
            << "-e|LossyImageCompressionMethod" << QString() << QString() << "[ISO_15444_1]";
    }

    void derivesFromIncompleteSources()
    {
        QFETCH(QString, name);
        QFETCH(QString, edit);
        QFETCH(QString, refusal);
        QFETCH(QString, absent);
        QFETCH(QString, present);
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("source.dcm"));
        QVERIFY(write_file_bytes(source, file_bytes(fixture(name))));
        const ToolOutput edited = run_tool(QStringLiteral("dcmodify"),
            QStringList { QStringLiteral("-q"), QStringLiteral("-nb") } + edit.split(QLatin1Char('|')) << source);
        QCOMPARE(edited.exit_code, 0);
        if (absent.startsWith(QLatin1String("(0008,0000)")))
            QVERIFY(run_tool(QStringLiteral("dcmdump"), { source }).text.contains(absent));
        const ImageRead read = read_dicom(source);
        QVERIFY2(read.ok(), qPrintable(read_failure_reason(read.failure)));
        QCOMPARE(read.frames, 1);

        QString error;
        const std::vector<uchar> bytes = encode_derived_dicom(
            *read.dicom, read.image, QStringLiteral("Restored"), QStringLiteral("restored"), true, &error);
        if (!refusal.isEmpty()) {
            QVERIFY(bytes.empty());
            QVERIFY2(error.contains(refusal), qPrintable(error));
            return;
        }
        QVERIFY2(!bytes.empty(), qPrintable(error));
        const QString out = dir.filePath(QStringLiteral("derived.dcm"));
        QVERIFY(write_file_bytes(out, QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()))));
        const QStringList errors = validator_errors(out);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        const QString dump = run_tool(QStringLiteral("dcmdump"), { out }).text;
        if (!absent.isEmpty())
            QVERIFY2(!dump.contains(absent), qPrintable(dump.mid(dump.indexOf(absent) - 300, 400)));
        QVERIFY2(dump.contains(present), qPrintable(dump));
    }

    void refusesWhatDicomCannotHold()
    {
        const ImageRead read = read_dicom(fixture(QStringLiteral("colour_raw")));
        QVERIFY(read.ok());
        QString error;
        const cv::Mat floating(8, 8, CV_32FC3, cv::Scalar::all(0.5));
        QVERIFY(encode_derived_dicom(*read.dicom, floating, QString(), QString(), true, &error).empty());
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDicom)
#include "tst_dicom.moc"
