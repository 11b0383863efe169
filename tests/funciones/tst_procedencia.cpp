// What a saved picture records about its making, read back by readers that share no
// code with ours (exiftool, libtiff's tiffinfo): the program, the version and the
// parameters, and the source's ICC profile byte for byte; the pixels stay exactly as
// the encoder made them.

#include "../common/run_tool.h"
#include "../common/test_files.h"
#include "funciones/escritura/procedencia.h"
#include "funciones/lectura/lectura.h"

#include <QColorSpace>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace funciones;

namespace {

cv::Mat photo(int depth)
{
    const QByteArray bytes = file_bytes(test_photograph("hrf_01_h_1051x701.jpg"));
    cv::Mat decoded = cv::imdecode(cv::Mat(1, bytes.size(), CV_8U, const_cast<char *>(bytes.data())), cv::IMREAD_COLOR);
    cv::Mat crop = decoded(cv::Rect(400, 250, 97, 61)).clone(); // odd sizes: no alignment luck
    if (depth == CV_16U)
        crop.convertTo(crop, CV_16UC3, 257);
    else if (depth == CV_32F)
        crop.convertTo(crop, CV_32FC3, 1.0 / 255);
    return crop;
}

// A real profile, as Qt writes one for sRGB, made larger than one JPEG segment holds
// when `large` (so it must be split and put together again).
QByteArray profile(bool large)
{
    QByteArray icc = QColorSpace(QColorSpace::SRgb).iccProfile();
    // A JPEG segment stores its length in 16 bits, so it holds less than 65536 bytes; 70000 bytes
    // of padding force at least two segments.
    if (large) {
        // Profile size field and a tail of padding: still a profile exiftool reads.
        QByteArray padded = icc + QByteArray(70000, '\x5a');
        // An ICC profile begins with its own total size, most significant byte first. It must
        // match the padded length, or a reader could cut the tail off or reject the profile.
        const quint32 size = static_cast<quint32>(padded.size());
        padded[0] = static_cast<char>(size >> 24);
        padded[1] = static_cast<char>(size >> 16);
        padded[2] = static_cast<char>(size >> 8);
        padded[3] = static_cast<char>(size);
        icc = padded;
    }
    return icc;
}

// The -G1 option puts the group before each name, which yields keys such as PNG:Description, and
// -j returns an array with one object per file. If the tool gives no usable output the object is
// empty, which the caller checks for.
QJsonObject exiftool(const QString &path)
{
    const ToolOutput out = run_tool(
        QStringLiteral("exiftool"), { QStringLiteral("-j"), QStringLiteral("-a"), QStringLiteral("-G1"), path });
    return QJsonDocument::fromJson(out.text.toUtf8()).array().at(0).toObject();
}

// Reads the profile as raw bytes straight from the process, because run_tool delivers text and
// binary data would not survive that conversion.
QByteArray exiftool_icc(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("exiftool"), { QStringLiteral("-b"), QStringLiteral("-icc_profile"), path });
    p.waitForFinished(30000);
    return p.readAllStandardOutput();
}

} // namespace

class TestProcedencia : public QObject {
    Q_OBJECT

private slots:
    void describesTheWork_data()
    {
        QTest::addColumn<bool>("restored");
        // A clip of 0 stands for no enhancement in this table; the test then leaves the field
        // untouched.
        QTest::addColumn<double>("clip");
        QTest::addColumn<QString>("text");
        QTest::newRow("restored") << true << 0.0 << "Lumora 2.0: restored with p 0.34, q 0.6, K 0.07";
        QTest::newRow("restored and enhanced")
            << true << 2.5
            << "Lumora 2.0: restored with p 0.34, q 0.6, K 0.07; contrast enhanced with CLAHE, clip limit 2.5";
        // The expected text drops trailing zeros: 1.0 is written as 1, just as 0.6 is not padded
        // to 0.60.
        QTest::newRow("enhanced") << false << 1.0 << "Lumora 2.0: contrast enhanced with CLAHE, clip limit 1";
        QTest::newRow("as opened") << false << 0.0 << "Lumora 2.0: not processed";
    }

    void describesTheWork()
    {
        QFETCH(bool, restored);
        QFETCH(double, clip);
        QFETCH(QString, text);
        Processing work;
        if (restored) {
            work.filter = FilterParams { 0.34, 0.6, 0.07 };
        }
        if (clip > 0)
            work.clahe_clip = clip;
        QCOMPARE(provenance_text(work), text);
        QVERIFY(series_description(work).size() <= 64);
        QVERIFY(series_description(work).startsWith(QLatin1String("Lumora")));
    }

    void recordedInTheFile_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("large_profile");
        QTest::addColumn<QString>("text_tag"); // exiftool's group:name of the text

        QTest::newRow("PNG") << ".png" << CV_8U << false << "PNG:Description";
        QTest::newRow("16-bit PNG") << ".png" << CV_16U << false << "PNG:Description";
        QTest::newRow("JPEG") << ".jpg" << CV_8U << false << "File:Comment";
        // The profile must come back in one piece although it is spread over segments, so their
        // order and their joins are tested as well.
        QTest::newRow("JPEG, profile over several segments") << ".jpg" << CV_8U << true << "File:Comment";
        QTest::newRow("TIFF") << ".tif" << CV_8U << false << "IFD0:ImageDescription";
        QTest::newRow("16-bit TIFF") << ".tiff" << CV_16U << false << "IFD0:ImageDescription";
        QTest::newRow("floating TIFF") << ".tif" << CV_32F << true << "IFD0:ImageDescription";
    }

    void recordedInTheFile()
    {
        QFETCH(QString, ext);
        QFETCH(int, depth);
        QFETCH(bool, large_profile);
        QFETCH(QString, text_tag);
        const cv::Mat image = photo(depth);
        std::vector<uchar> bytes;
        QVERIFY(cv::imencode(ext.toStdString(), image, bytes));
        const std::vector<uchar> plain = bytes;
        Processing work;
        work.filter = FilterParams { 0.26, 0.9, 0.01 };
        work.clahe_clip = 3.0;
        const Provenance provenance { provenance_text(work), profile(large_profile) };
        QVERIFY(embed_provenance(bytes, ext, provenance));
        QVERIFY(bytes.size() > plain.size());

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("saved") + ext);
        QVERIFY(write_file_bytes(path, QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()))));
        const QJsonObject tags = exiftool(path);
        QVERIFY2(!tags.isEmpty(), "exiftool read nothing");
        QCOMPARE(tags.value(text_tag).toString(), provenance.text);
        if (!ext.startsWith(QLatin1String(".jp")))
            QCOMPARE(tags.value(ext == QLatin1String(".png") ? QStringLiteral("PNG:Software")
                                                             : QStringLiteral("IFD0:Software"))
                         .toString(),
                QStringLiteral("Lumora 2.0"));
        QCOMPARE(exiftool_icc(path), provenance.icc_profile);
        QCOMPARE(read_icc_profile(bytes.data(), bytes.size()), provenance.icc_profile);
        if (ext.startsWith(QLatin1String(".tif"))) {
            const ToolOutput info = run_tool(QStringLiteral("tiffinfo"), { path });
            QCOMPARE(info.exit_code, 0);
            QVERIFY2(info.text.contains(provenance.text), qPrintable(info.text));
        }

        // The pixels are the encoder's, untouched.
        const cv::Mat back = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
        const cv::Mat reference = cv::imdecode(plain, cv::IMREAD_UNCHANGED);
        QCOMPARE(back.type(), reference.type());
        QCOMPARE(cv::norm(back, reference, cv::NORM_INF), 0.0);
    }

    // No profile in, none out; and what has no place for text stays as it was.
    void nothingToAddChangesNothing_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<QString>("text");
        // Neither text nor profile is given here, so even a format that has room for both must
        // come back byte for byte the same.
        QTest::newRow("PNG without provenance") << ".png" << QString();
        QTest::newRow("BMP has no place for text") << ".bmp"
                                                   << "Lumora 2.0: not processed";
        QTest::newRow("PPM has no place for text") << ".ppm"
                                                   << "Lumora 2.0: not processed";
    }

    void nothingToAddChangesNothing()
    {
        QFETCH(QString, ext);
        QFETCH(QString, text);
        std::vector<uchar> bytes;
        QVERIFY(cv::imencode(ext.toStdString(), photo(CV_8U), bytes));
        const std::vector<uchar> plain = bytes;
        // Having nothing to write, or no place to write it, counts as success: the call returns
        // true and the bytes stay equal.
        QVERIFY(embed_provenance(bytes, ext, Provenance { text, QByteArray() }));
        QVERIFY(bytes == plain);
        QVERIFY(read_icc_profile(bytes.data(), bytes.size()).isEmpty());
    }

    // The extension alone must not decide how the bytes are edited. BMP data under three other
    // extensions has to be refused with false, and the buffer must still be intact after all three
    // attempts.
    void refusesBytesOfAnotherFormat()
    {
        std::vector<uchar> bytes;
        QVERIFY(cv::imencode(".bmp", photo(CV_8U), bytes));
        const std::vector<uchar> plain = bytes;
        QVERIFY(!embed_provenance(bytes, QStringLiteral(".png"), Provenance { QStringLiteral("x"), QByteArray() }));
        QVERIFY(!embed_provenance(bytes, QStringLiteral(".jpg"), Provenance { QStringLiteral("x"), QByteArray() }));
        QVERIFY(!embed_provenance(bytes, QStringLiteral(".tif"), Provenance { QStringLiteral("x"), QByteArray() }));
        QVERIFY(bytes == plain);
    }
};

// This main creates an application object without a GUI, so the tests run with no display.
QTEST_GUILESS_MAIN(TestProcedencia)
#include "tst_procedencia.moc"
