// The command-line tool on inputs that are damaged, odd or too large: one line on
// standard error saying why, exit 1, nothing written; and odd sample types that do
// open.

#include "../common/cli_run.h"
#include "../common/test_files.h"
#include "funciones/imagen_utils.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <cmath>

using namespace funciones;

namespace {

QByteArray fundus(const char *name)
{
    return file_bytes(test_photograph(QLatin1String(name)));
}

// The data window an OpenEXR header claims, changed in place.
QByteArray with_exr_size(QByteArray bytes, int width, int height)
{
    const QByteArray key("dataWindow\0box2i\0", 17);
    const int at = bytes.indexOf(key);
    if (at < 0)
        return {};
    const int box = at + key.size() + 4;
    const qint32 values[] = { 0, 0, width - 1, height - 1 };
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            bytes[box + 4 * i + b] = static_cast<char>((values[i] >> (8 * b)) & 0xFF);
    return bytes;
}

} // namespace

class TestCliLectura : public QObject {
    Q_OBJECT

private slots:
    void init();
    void unreadable_inputs_fail_in_one_line_data();
    void unreadable_inputs_fail_in_one_line();
    void huge_exr_header_refused_without_leftovers();
    void signed_samples_restore();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    QString in_tmp(const QString &name) const { return _tmp->filePath(name); }
};

void TestCliLectura::init()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
}

void TestCliLectura::unreadable_inputs_fail_in_one_line_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("why");
    const QByteArray jpeg = fundus("hrf_01_h_1051x701.jpg");
    const QByteArray png = fundus("chasedb1_08L_green_grey.png");
    const QByteArray tiff = fundus("retina_565x584_rgb16.tif");
    const QString damaged = QStringLiteral("damaged or incomplete");
    // Formerly: exit 0 and a black or smeared picture made of uninitialised memory.
    QTest::newRow("jpeg, first 600 bytes") << "cut.jpg" << jpeg.left(600) << damaged;
    QTest::newRow("jpeg cut at half") << "half.jpg" << jpeg.left(jpeg.size() / 2) << damaged;
    // Formerly: libpng's own lines on the terminal before ours.
    QTest::newRow("png cut at half") << "half.png" << png.left(png.size() / 2) << damaged;
    QTest::newRow("tiff cut at half") << "half.tif" << tiff.left(tiff.size() / 2) << damaged;
    QTest::newRow("text") << "notes.jpg" << QByteArray("no picture here\n") << "not an image";
    QTest::newRow("empty") << "empty.png" << QByteArray("") << "empty";
    // Formerly: decoded to 768 MB without a look at the memory left.
    QTest::newRow("jpeg header claiming 16384 x 16384")
        << "huge.jpg" << with_jpeg_size(jpeg, 16384, 16384) << "16384 x 16384 pixels; decoding it needs 768 MB";

    cv::Mat nan_image(20, 30, CV_32FC3, cv::Scalar::all(0.5));
    nan_image.at<cv::Vec3f>(3, 4)[1] = std::nanf("");
    std::vector<uchar> encoded;
    QVERIFY(cv::imencode(".tif", nan_image, encoded, { cv::IMWRITE_TIFF_COMPRESSION, 1 }));
    // Formerly: exit 0 with a channel that is NaN everywhere.
    QTest::newRow("float tiff with a NaN")
        << "nan.tif" << QByteArray(reinterpret_cast<const char *>(encoded.data()), int(encoded.size()))
        << "not finite numbers";
}

void TestCliLectura::unreadable_inputs_fail_in_one_line()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);
    QVERIFY(write_file_bytes(in_tmp(name), bytes));
    const QMap<QString, QString> env { { "LUMORA_MEMORY_LIMIT", QString::number(200 * 1024 * 1024) } };
    for (const char *command : { "restore", "clahe" }) {
        const CliResult r = run_cli({ command, in_tmp(name), in_tmp("out.png") }, env);
        QCOMPARE(r.code, 1);
        const QString expected_start = QStringLiteral("lumora-cli: cannot read '%1': ").arg(in_tmp(name));
        QVERIFY2(r.err.startsWith(expected_start), qPrintable(r.err));
        QVERIFY2(r.err.endsWith('\n') && r.err.count('\n') == 1, qPrintable(r.err));
        QVERIFY2(r.err.contains(why), qPrintable(r.err));
        QVERIFY(!QFile::exists(in_tmp("out.png")));
    }
}

// An OpenEXR header claiming 20000 x 20000 pixels (6 GB decoded) under a 2 GB
// address-space limit: refused from its header, saying why, and OpenCV's temporary
// copy of the input (it decodes OpenEXR only from a file) is never made.
void TestCliLectura::huge_exr_header_refused_without_leftovers()
{
#ifdef __SANITIZE_ADDRESS__
    QSKIP("AddressSanitizer's shadow memory does not start under an address-space limit");
#endif
    const QString prlimit = QStandardPaths::findExecutable("prlimit");
    if (prlimit.isEmpty())
        QSKIP("prlimit (util-linux) is not installed");
    std::vector<uchar> encoded;
    QVERIFY(cv::imencode(".exr", cv::Mat(32, 40, CV_32FC3, cv::Scalar::all(0.25)), encoded));
    const QByteArray huge
        = with_exr_size(QByteArray(reinterpret_cast<const char *>(encoded.data()), int(encoded.size())), 20000, 20000);
    QVERIFY(!huge.isEmpty());
    QVERIFY(write_file_bytes(in_tmp("huge.exr"), huge));
    QVERIFY(QDir(_tmp->path()).mkdir("temp"));
    const QMap<QString, QString> env { { "OPENCV_TEMP_PATH", in_tmp("temp") }, { "TMPDIR", in_tmp("temp") } };
    const CliResult r = run_program(
        prlimit, { "--as=2000000000", lumora_cli_path(), "restore", in_tmp("huge.exr"), in_tmp("out.png") }, env);
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("20000 x 20000 pixels") && r.err.contains("available"), qPrintable(r.err));
    QCOMPARE(r.err.count('\n'), 1);
    QCOMPARE(QDir(in_tmp("temp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// A 16-bit signed grey TIFF (formerly refused by the colour conversion) restores as
// 16-bit unsigned, shifted by 32768.
void TestCliLectura::signed_samples_restore()
{
    cv::Mat signed_grey(24, 32, CV_16SC1);
    cv::randu(signed_grey, -2000, 2000);
    QVERIFY(cv_imwrite_unicode(in_tmp("signed.tif"), signed_grey));
    const CliResult r = run_cli({ "restore", in_tmp("signed.tif"), in_tmp("out.tif") });
    QCOMPARE(r.err, QString());
    QCOMPARE(r.code, 0);
    const cv::Mat out = cv_imread_unicode(in_tmp("out.tif"));
    QCOMPARE(out.type(), CV_16UC1);
    QCOMPARE(out.size(), signed_grey.size());
    // Around the mean of the shifted input, not stuck at 0 (a clipped signed image).
    QVERIFY(std::abs(cv::mean(out)[0] - (cv::mean(signed_grey)[0] + 32768.0)) < 2000.0);
}

QTEST_GUILESS_MAIN(TestCliLectura)
#include "tst_cli_lectura.moc"
