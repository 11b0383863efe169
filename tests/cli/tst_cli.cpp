#include "../common/cli_run.h"
#include "../common/test_files.h"
#include "../common/test_images.h"
#include "funciones/base/muestras.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/clahe.h"
#include "funciones/restauracion/dehaze.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace funciones;

namespace {

// The generator's seed is fixed, so a given type and scale give the same picture on each call.
// Samples lie between 0.1 and 0.9 and blurring averages them, so a scale of 255 gives about 25 to
// 230 and the conversion clips nothing. The picture is 45 wide and 37 high: unequal sides reveal a
// swapped width and height, and one failure row expects this size in its message.
cv::Mat sample_image(int type, double scale)
{
    cv::Mat base(37, 45, CV_32FC3);
    cv::RNG rng(5);
    rng.fill(base, cv::RNG::UNIFORM, 0.1, 0.9);
    cv::GaussianBlur(base, base, cv::Size(5, 5), 2.0);
    cv::Mat out;
    base.convertTo(out, type, scale);
    return out;
}

} // namespace

class TestCli : public QObject {
    Q_OBJECT

private slots:
    void init();
    void help_documents_usage();
    void restore_matches_library_data();
    void restore_matches_library();
    void grey_input_restored_as_grey();
    void deep_samples_scaled_for_8_bit_formats();
    void clahe_writes_8_bit();
    void output_without_extension_gets_png();
    void bad_input_fails_cleanly_data();
    void bad_input_fails_cleanly();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    QString in_tmp(const QString &name) const { return _tmp->filePath(name); }
};

// Qt Test calls this before each test function and again for each data row. Assigning the new
// folder destroys the previous QTemporaryDir, which deletes its files, so an output of one row
// cannot satisfy the next.
void TestCli::init()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
}

void TestCli::help_documents_usage()
{
    const CliResult r = run_cli({ "--help" });
    QCOMPARE(r.code, 0);
    QVERIFY(r.out.contains("lumora-cli restore IN OUT"));
    QVERIFY(r.out.contains("--clip"));
    QVERIFY(r.err.isEmpty());

    const CliResult version = run_cli({ "--version" });
    QCOMPARE(version.code, 0);
    // The pattern is anchored at the start alone, so a patch number or a newline may follow:
    // "lumora-cli 1.4.2" would match.
    QVERIFY2(QRegularExpression("^lumora-cli \\d+\\.\\d+").match(version.out).hasMatch(), qPrintable(version.out));
}

void TestCli::restore_matches_library_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QString>("in_name");
    QTest::addColumn<QString>("out_name");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("8-bit png, defaults") << int(CV_8UC3) << 255.0 << "in.png"
                                         << "out.png" << QStringList();
    // Covers both spellings of an option, "--p 0.24" and "--q=0.02", and an output name with a
    // space and a letter outside ASCII.
    QTest::newRow("8-bit, options") << int(CV_8UC3) << 255.0 << "in.png"
                                    << "fondo ñ.png" << QStringList { "--p", "0.24", "--q=0.02", "--k", "0.01" };
    QTest::newRow("16-bit tiff to png") << int(CV_16UC3) << 65535.0 << "in.tif"
                                        << "out.png" << QStringList { "--k", "0.04" };
    // Floating TIFF must come back bit for bit (OpenCV's default would be lossy).
    QTest::newRow("float tiff") << int(CV_32FC3) << 1.0 << "in.tif"
                                << "out.tiff" << QStringList();
}

void TestCli::restore_matches_library()
{
    QFETCH(int, type);
    QFETCH(double, scale);
    QFETCH(QString, in_name);
    QFETCH(QString, out_name);
    QFETCH(QStringList, options);
    const cv::Mat img = sample_image(type, scale);
    std::vector<int> params;
    // 1 is TIFF's code for no compression, so the program reads the very bits held in img.
    if (img.depth() == CV_32F)
        params = { cv::IMWRITE_TIFF_COMPRESSION, 1 };
    QVERIFY(cv_imwrite_unicode(in_tmp(in_name), img, params));

    // These must equal the program's own defaults: a row that leaves an option out checks that
    // they agree.
    double p = 0.34, q = 0.6, k = 0.07;
    for (int i = 0; i < options.size(); ++i) {
        const QString name = options[i].section('=', 0, 0);
        // "--q=0.02" carries its value, while "--p" takes the next entry and moves i past it. The
        // options row is read at i = 0 (using entry 1), 2 and 3 (using entry 4), giving p 0.24, q
        // 0.02 and k 0.01. A name other than --p and --q sets k, so a row with a further option
        // needs a case here.
        const double v = options[i].contains('=') ? options[i].section('=', 1).toDouble() : options[++i].toDouble();
        (name == "--p" ? p : name == "--q" ? q : k) = v;
    }
    const CliResult r = run_cli(QStringList { "restore", in_tmp(in_name), in_tmp(out_name) } + options);
    // Checked before the status so that a failed run shows its message in the test log; a
    // successful run has to be silent.
    QCOMPARE(r.err, QString());
    QCOMPARE(r.code, 0);
    const cv::Mat written = cv_imread_unicode(in_tmp(out_name));
    // The reference comes from img in memory, not from the input file, so a match also requires
    // that reading and writing lose nothing.
    QVERIFY(identical(written, restore_image_frequency_domain(img, p, q, k)));
    QVERIFY(!QFile::exists(in_tmp(out_name) + ".tmp"));
}

void TestCli::grey_input_restored_as_grey()
{
    cv::Mat grey;
    cv::cvtColor(sample_image(CV_8UC3, 255.0), grey, cv::COLOR_BGR2GRAY);
    QVERIFY(cv_imwrite_unicode(in_tmp("g.png"), grey));
    QCOMPARE(run_cli({ "restore", in_tmp("g.png"), in_tmp("o.png") }).code, 0);
    const cv::Mat out = cv_imread_unicode(in_tmp("o.png"));
    // Compared separately so that a grey picture written with three channels is reported as a type
    // mismatch, not as a bare false from identical.
    QCOMPARE(out.type(), CV_8UC1);
    QVERIFY(identical(out, restore_image_frequency_domain(grey, 0.34, 0.6, 0.07)));
}

void TestCli::deep_samples_scaled_for_8_bit_formats()
{
    // JPEG holds 8 bits only: the 16-bit result is scaled, not saturated to white.
    const cv::Mat img = sample_image(CV_16UC3, 65535.0);
    QVERIFY(cv_imwrite_unicode(in_tmp("in.png"), img));
    QCOMPARE(run_cli({ "restore", in_tmp("in.png"), in_tmp("out.bmp") }).code, 0);
    const cv::Mat out = cv_imread_unicode(in_tmp("out.bmp"));
    QCOMPARE(out.type(), CV_8UC3);
    // Restoration comes first and the reduction to 8 bits last; reducing the input first would
    // round the samples before they are filtered.
    QVERIFY(identical(out, to_8bit_samples(restore_image_frequency_domain(img, 0.34, 0.6, 0.07))));
}

void TestCli::clahe_writes_8_bit()
{
    const cv::Mat img = sample_image(CV_16UC3, 65535.0);
    QVERIFY(cv_imwrite_unicode(in_tmp("in.tif"), img));
    QCOMPARE(run_cli({ "clahe", in_tmp("in.tif"), in_tmp("out.png"), "--clip", "3" }).code, 0);
    // PNG can hold 16 bits, so the format does not force the depth here: the expected type is what
    // apply_clahe_bgr returns for 16-bit input.
    QVERIFY(identical(cv_imread_unicode(in_tmp("out.png")), apply_clahe_bgr(img, 3.0)));
}

void TestCli::output_without_extension_gets_png()
{
    QVERIFY(cv_imwrite_unicode(in_tmp("in.png"), sample_image(CV_8UC3, 255.0)));
    QCOMPARE(run_cli({ "clahe", in_tmp("in.png"), in_tmp("resultado") }).code, 0);
    // The signature shows that the content is PNG and not just the name. The escape ends after 89
    // because P is not a hexadecimal digit.
    QVERIFY(file_bytes(in_tmp("resultado.png")).startsWith("\x89PNG"));
}

void TestCli::bad_input_fails_cleanly_data()
{
    QTest::addColumn<QStringList>("args"); // IN and OUT are replaced by real paths
    QTest::addColumn<int>("code");
    // A fragment the error line must hold, so that a failure for another reason with the same
    // status does not pass the row.
    QTest::addColumn<QString>("mentions");
    QTest::newRow("no command") << QStringList {} << 2 << "command";
    QTest::newRow("unknown command") << QStringList { "sharpen", "IN", "OUT" } << 2 << "sharpen";
    QTest::newRow("unknown option") << QStringList { "restore", "IN", "OUT", "--r", "1" } << 2 << "--r";
    QTest::newRow("option of the other command")
        << QStringList { "restore", "IN", "OUT", "--clip", "1" } << 2 << "--clip";
    QTest::newRow("short option") << QStringList { "clahe", "IN", "OUT", "-x" } << 2 << "-x";
    QTest::newRow("missing value") << QStringList { "restore", "IN", "OUT", "--p" } << 2 << "--p";
    QTest::newRow("p zero") << QStringList { "restore", "IN", "OUT", "--p", "0" } << 2 << "--p";
    QTest::newRow("q negative") << QStringList { "restore", "IN", "OUT", "--q=-0.5" } << 2 << "--q";
    QTest::newRow("k not a number") << QStringList { "restore", "IN", "OUT", "--k", "abc" } << 2 << "--k";
    QTest::newRow("k infinite") << QStringList { "restore", "IN", "OUT", "--k", "inf" } << 2 << "--k";
    QTest::newRow("clip zero") << QStringList { "clahe", "IN", "OUT", "--clip", "0" } << 2 << "--clip";
    QTest::newRow("missing output") << QStringList { "restore", "IN" } << 2 << "output";
    QTest::newRow("extra argument") << QStringList { "restore", "IN", "OUT", "more" } << 2 << "output";
    QTest::newRow("input missing") << QStringList { "restore", "MISSING", "OUT" } << 1 << "no_such.png";
    QTest::newRow("input not an image") << QStringList { "restore", "TEXT", "OUT" } << 1 << "notes.jpg";
    QTest::newRow("no encoder") << QStringList { "restore", "IN", "OUT.txt" } << 1 << ".txt";
    QTest::newRow("trailing dot") << QStringList { "clahe", "IN", "OUT." } << 1 << "extension";
    QTest::newRow("missing output folder") << QStringList { "restore", "IN", "NODIR" } << 1 << "does not exist";
    QTest::newRow("output is a folder") << QStringList { "restore", "IN", "FOLDER" } << 1 << "folder";
    // Accepted numbers whose transfer function is NaN somewhere: refused, saying why.
    QTest::newRow("q so small the scale overflows")
        << QStringList { "restore", "IN", "OUT", "--q", "1e-200" } << 2 << "not finite";
    QTest::newRow("p so small Γ overflows") << QStringList { "restore", "IN", "OUT", "--p", "0.005" } << 2 << "Γ";
    QTest::newRow("p large, (A/2)^p overflows")
        << QStringList { "restore", "IN", "OUT", "--p", "300", "--q", "0.01" } << 2 << "(A/2)^p";
    // The size is that of sample_image, width first; changing the picture there means changing
    // this text too.
    QTest::newRow("q one, p large: overflows at this size")
        << QStringList { "restore", "IN", "OUT", "--p", "300", "--q", "1" } << 2 << "45 × 37";
    // PGM holds one channel: a colour restoration is refused before it is computed.
    QTest::newRow("colour to pgm") << QStringList { "restore", "IN", "OUT.pgm" } << 1 << "channel";
    QTest::newRow("enhancement to pgm") << QStringList { "clahe", "IN", "OUT.pgm" } << 1 << ".pgm";
}

void TestCli::bad_input_fails_cleanly()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, mentions);
    QVERIFY(cv_imwrite_unicode(in_tmp("in.png"), sample_image(CV_8UC3, 255.0)));
    {
        QFile text(in_tmp("notes.jpg"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not a picture\n");
    }
    QVERIFY(QDir(_tmp->path()).mkdir("folder.png"));
    // An existing output must survive any failure untouched.
    const QByteArray previous("previous content");
    // These are the names the OUT arguments lead to, a plain "out" being completed to out.png.
    // out.pgm is not among them, so there the folder listing shows whether something was written.
    for (const char *name : { "out.png", "out.txt", "out." }) {
        QFile f(in_tmp(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(previous);
    }
    // Turns placeholders into paths in the scratch folder and leaves commands, options and values
    // alone. The suffix stays with its placeholder: "OUT.txt" becomes out.txt and "OUT." becomes
    // "out.". Lower case is applied before the folder is prepended, since changing the folder's
    // own letters could point elsewhere.
    for (QString &a : args) {
        if (a == "IN")
            a = in_tmp("in.png");
        else if (a == "MISSING")
            a = in_tmp("no_such.png");
        else if (a == "TEXT")
            a = in_tmp("notes.jpg");
        else if (a.startsWith("OUT"))
            a = in_tmp(a.toLower());
        else if (a == "NODIR")
            a = in_tmp("nodir/out.png");
        else if (a == "FOLDER")
            a = in_tmp("folder.png");
    }
    // Taken after the inputs and old outputs are in place, so a difference after the run is the
    // program's doing.
    const QStringList before = QDir(_tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    const CliResult r = run_cli(args);
    QCOMPARE(r.code, code);
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.startsWith("lumora-cli: "), qPrintable(r.err));
    // trimmed() drops the final newline, so no newline left means a single line.
    QVERIFY2(r.err.trimmed().count('\n') == 0, qPrintable(r.err));
    QVERIFY2(r.err.contains(mentions), qPrintable(r.err));

    QCOMPARE(QDir(_tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    for (const char *name : { "out.png", "out.txt", "out." })
        QCOMPARE(file_bytes(in_tmp(name)), previous);
}

// This macro creates no application object, so a new test that needs one also needs another main
// macro.
QTEST_APPLESS_MAIN(TestCli)
#include "tst_cli.moc"
