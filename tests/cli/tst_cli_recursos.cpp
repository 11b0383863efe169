// The machine's resources: a batch asked for more images at once than an
// address-space limit leaves threads for runs with fewer instead of ending the
// process; encoders that write only to files (JPEG 2000, Radiance HDR, PFM, Sun
// raster) work and leave no temporary file behind; --format is a plain extension.

#include "batch_fixture.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace batch_test;

class TestCliRecursos : public QObject {
    Q_OBJECT

private slots:
    void init();
    void more_images_at_once_than_threads_fit_data();
    void more_images_at_once_than_threads_fit();
    void file_encoders_leave_nothing_behind_data();
    void file_encoders_leave_nothing_behind();
    void format_is_a_plain_extension_data();
    void format_is_a_plain_extension();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    QString path(const QString &name) const { return _tmp->filePath(name); }
    bool write_photo(const QString &name, const cv::Mat &image) const
    {
        return !image.empty() && QDir(_tmp->path()).mkpath(QFileInfo(path(name)).path())
            && funciones::cv_imwrite_unicode(path(name), image);
    }
};

void TestCliRecursos::init()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
}

void TestCliRecursos::more_images_at_once_than_threads_fit_data()
{
    QTest::addColumn<QString>("address_space"); // prlimit --as, bytes
    QTest::addColumn<QString>("jobs");
    QTest::newRow("--jobs 32 under 350 MB") << "350000000"
                                            << "32";
    QTest::newRow("--jobs 32 under 600 MB") << "600000000"
                                            << "32";
    QTest::newRow("--jobs 12 under 450 MB") << "450000000"
                                            << "12";
}

// Each worker thread reserves address space for its stack and its memory arena: the
// run does every image with as many at once as the limit leaves room for, and says so.
void TestCliRecursos::more_images_at_once_than_threads_fit()
{
#ifdef __SANITIZE_ADDRESS__
    QSKIP("AddressSanitizer's shadow memory does not start under an address-space limit");
#endif
    QFETCH(QString, address_space);
    QFETCH(QString, jobs);
    const QString prlimit = QStandardPaths::findExecutable("prlimit");
    if (prlimit.isEmpty())
        QSKIP("prlimit (util-linux) is not installed");
    const int count = 24;
    const cv::Mat photo = small_photo("hrf_01_h_1051x701.jpg", 160, 120);
    for (int i = 0; i < count; ++i)
        QVERIFY(write_photo(QStringLiteral("in/p%1.png").arg(i, 2, 10, QLatin1Char('0')), photo + cv::Scalar::all(i)));
    const CliResult r = run_program(prlimit,
        { "--as=" + address_space, lumora_cli_path(), "batch", path("in"), "--out", path("out"), "--jobs", jobs },
        clean_environment());
    QVERIFY2(r.code == 0, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QVERIFY2(r.err.contains(QStringLiteral("images at once instead of %1").arg(std::min(jobs.toInt(), count))),
        qPrintable(r.err));
    QVERIFY2(r.err.contains(QStringLiteral("%1 done, 0 skipped, 0 failed").arg(count)), qPrintable(r.err));
    int done = 0;
    for (const auto &row : read_manifest(path("out/lumora-manifest.csv")))
        done += row.at("status") == "done";
    QCOMPARE(done, count);
}

void TestCliRecursos::file_encoders_leave_nothing_behind_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("ext");
    QTest::addColumn<int>("side"); // of the square photograph
    QTest::addColumn<int>("code");
    QTest::newRow("batch to JPEG 2000") << "batch"
                                        << "jp2" << 64 << 0;
    QTest::newRow("restore to JPEG 2000") << "restore"
                                          << "jp2" << 64 << 0;
    // Its encoder refuses pictures smaller than its resolution levels need.
    QTest::newRow("JPEG 2000 refusing a tiny picture") << "restore"
                                                       << "jp2" << 12 << 1;
    QTest::newRow("batch to Radiance HDR") << "batch"
                                           << "hdr" << 40 << 0;
    QTest::newRow("batch to PFM") << "batch"
                                  << "pfm" << 40 << 0;
    QTest::newRow("batch to Sun raster") << "batch"
                                         << "ras" << 40 << 0;
}

// Written whole and decoded back at its size; the temporary folder, where OpenCV
// puts such encoders' files, is as empty afterwards as before.
void TestCliRecursos::file_encoders_leave_nothing_behind()
{
    QFETCH(QString, command);
    QFETCH(QString, ext);
    QFETCH(int, side);
    QFETCH(int, code);
    QVERIFY(write_photo("in/eye.png", small_photo("hrf_01_h_1051x701.jpg", side, side)));
    QVERIFY(QDir(_tmp->path()).mkpath("temp"));
    QProcessEnvironment env = clean_environment();
    env.insert("TMPDIR", path("temp"));
    env.insert("OPENCV_TEMP_PATH", path("temp"));
    const QString output = command == "batch" ? path("out/eye_p_0.34_q_0.6_k_0.07." + ext) : path("eye." + ext);
    const QStringList args = command == "batch"
        ? QStringList { "batch", path("in"), "--out", path("out"), "--format", ext }
        : QStringList { "restore", path("in/eye.png"), output };
    const CliResult r = run_cli(args, env);
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QCOMPARE(QDir(path("temp")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    if (code == 0) {
        const cv::Mat written = funciones::cv_imread_unicode(output);
        QCOMPARE(written.cols, side);
        QCOMPARE(written.rows, side);
    } else {
        QVERIFY2(r.err.contains("the image format cannot hold this picture"), qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(output));
    }
}

void TestCliRecursos::format_is_a_plain_extension_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("code");
    QTest::newRow("upper case") << "PNG" << 0;
    QTest::newRow("with its dot") << ".tif" << 0;
    QTest::newRow("a trailing blank") << "png " << 2;
    QTest::newRow("a leading blank") << " png" << 2;
    QTest::newRow("a trailing separator") << "png/" << 2;
    QTest::newRow("a separator inside") << "png/x" << 2;
    QTest::newRow("a parent folder") << "../png" << 2;
    QTest::newRow("a tab") << "png\t" << 2;
}

// Refused as wrong usage before anything is written; a plain one names every output.
void TestCliRecursos::format_is_a_plain_extension()
{
    QFETCH(QString, format);
    QFETCH(int, code);
    QVERIFY(write_photo("in/eye.png", small_photo("hrf_01_h_1051x701.jpg", 40, 30)));
    const CliResult r
        = run_cli({ "batch", path("in"), "--out", path("out"), "--format", format, "--quiet" }, clean_environment());
    QVERIFY2(r.code == code, qPrintable(r.err));
    if (code == 2) {
        QVERIFY2(r.err.startsWith("lumora-cli: --format: ") && r.err.count('\n') == 1, qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(path("out")));
    } else {
        const QString ext = format.startsWith('.') ? format : "." + format;
        QCOMPARE(QDir(path("out")).entryList(QDir::Files),
            QStringList({ "eye_p_0.34_q_0.6_k_0.07" + ext, "lumora-manifest.csv" }));
    }
}

QTEST_GUILESS_MAIN(TestCliRecursos)
#include "tst_cli_recursos.moc"
