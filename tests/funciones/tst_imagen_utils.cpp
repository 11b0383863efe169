/*
 * Checks how images are written to and read back from paths, which part of a path counts as its
 * extension, and which folder is chosen to start in. Qt Test calls init() before each test and
 * each data row, so every case begins with an empty temporary folder. The write tests send an
 * image through cv_imwrite_unicode, look at what is on disk, and often compare what
 * cv_imread_unicode returns. The refusal tests depend on the empty start, since they require an
 * empty folder afterwards. The last test changes HOME for the whole process during one call.
 */
#include "../common/test_files.h"
#include "../common/test_images.h"
#include "funciones/imagen_utils.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace funciones;

class TestImagenUtils : public QObject {
    Q_OBJECT

private slots:
    void init();

    void non_ascii_paths_round_trip();
    void unreadable_files_give_null_data();
    void unreadable_files_give_null();
    void decodes_samples_and_channels_as_stored();

    void path_extension_rules_data();
    void path_extension_rules();
    void write_without_extension_appends_png();
    void refused_writes_leave_nothing_data();
    void refused_writes_leave_nothing();
    void write_replaces_existing_file();
    void failed_write_keeps_existing_file();
    void lossless_float_tiff_with_parameters();

    void initial_dir_data();
    void initial_dir();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    QString in_tmp(const QString &name) const { return _tmp->filePath(name); }
};

void TestImagenUtils::init()
{
    // Replacing the pointer destroys the previous QTemporaryDir, which removes its folder and
    // contents by default.
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
}

void TestImagenUtils::non_ascii_paths_round_trip()
{
    QVERIFY(QDir(_tmp->path()).mkdir(QStringLiteral("imágenes")));
    // The accents and the Chinese character cannot all be held by Latin-1, and both the folder and
    // the file name go beyond ASCII.
    const QString path = in_tmp(QStringLiteral("imágenes/fondo ñ ü 眼.png"));
    const cv::Mat img = noise_bgr(7, 9);
    QVERIFY(cv_imwrite_unicode(path, img));
    QVERIFY(QFile::exists(path));
    // The path plus .tmp must not be left behind by a successful write.
    QVERIFY(!QFile::exists(path + ".tmp"));
    QVERIFY(identical(cv_imread_unicode(path), img));
}

void TestImagenUtils::unreadable_files_give_null_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty file") << "vacio.png" << QByteArray();
    QTest::newRow("text named .jpg") << "notas.jpg" << QByteArray("esto no es una imagen\n");
    // The explicit length keeps the zero bytes, at which a plain C string would end. The 16 bytes
    // are the 8-byte signature, the chunk length 13 and the name IHDR, with none of the 13 bytes
    // announced.
    QTest::newRow("truncated png") << "roto.png" << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // "-" and "/" are markers for the test, not file contents: the first creates nothing and the
    // second makes a folder of that name.
    QTest::newRow("missing file") << "no_existe.png" << QByteArray("-");
    QTest::newRow("folder") << "carpeta.png" << QByteArray("/");
}

void TestImagenUtils::unreadable_files_give_null()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    const QString path = in_tmp(name);
    // The empty QByteArray matches neither marker, so that row does get a file, of zero bytes.
    if (bytes == "/")
        QVERIFY(QDir(_tmp->path()).mkdir(name));
    else if (bytes != "-")
        QVERIFY(write_file_bytes(path, bytes));
    QVERIFY(cv_imread_unicode(path).empty());
}

void TestImagenUtils::decodes_samples_and_channels_as_stored()
{
    cv::Mat grey16(5, 6, CV_16UC1);
    cv::randu(grey16, 0, 65536);
    std::vector<uchar> buf;
    // Encoded by OpenCV directly, so that the read is checked without relying on
    // cv_imwrite_unicode.
    QVERIFY(cv::imencode(".png", grey16, buf));
    QVERIFY(
        write_file_bytes(in_tmp("g16.png"), QByteArray(reinterpret_cast<const char *>(buf.data()), int(buf.size()))));
    const cv::Mat read16 = cv_imread_unicode(in_tmp("g16.png"));
    // By default the depth and the single channel are kept. A plain colour read would give 8-bit
    // BGR, as the last check of this test asks for on purpose.
    QCOMPARE(read16.type(), CV_16UC1);
    QVERIFY(identical(read16, grey16));

    cv::Mat bgra(4, 4, CV_8UC4, cv::Scalar(10, 20, 30, 40));
    QVERIFY(cv_imwrite_unicode(in_tmp("alpha.png"), bgra));
    QCOMPARE(cv_imread_unicode(in_tmp("alpha.png")).type(), CV_8UC4);

    // The decode flag is honoured.
    QCOMPARE(cv_imread_unicode(in_tmp("g16.png"), cv::IMREAD_COLOR).type(), CV_8UC3);
}

void TestImagenUtils::path_extension_rules_data()
{
    // The extension starts at the last dot of the file name, provided something other than dots
    // stands before it. So .fondo.jpg gives .jpg, while .png and ..png give nothing.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("extension");
    QTest::newRow("plain") << "/datos/fotos/ojo.png"
                           << ".png";
    QTest::newRow("upper case kept") << "retina_07.JPG"
                                     << ".JPG";
    QTest::newRow("last dot wins") << "ojo.izq.tif"
                                   << ".tif";
    QTest::newRow("none") << "/datos/resultado"
                          << "";
    // A lone dot is not the same as no extension. With none, cv_imwrite_unicode appends .png,
    // whereas "resultado." is refused in refused_writes_leave_nothing.
    QTest::newRow("trailing dot") << "foto."
                                  << ".";
    QTest::newRow("leading dot only") << "/datos/.png"
                                      << "";
    QTest::newRow("leading dots only") << "..png"
                                       << "";
    QTest::newRow("dot in folder only") << "/datos.v2/resultado"
                                        << "";
    QTest::newRow("hidden with extension") << ".fondo.jpg"
                                           << ".jpg";
}

void TestImagenUtils::path_extension_rules()
{
    QFETCH(QString, path);
    QFETCH(QString, extension);
    QCOMPARE(path_extension(path), extension);
}

void TestImagenUtils::write_without_extension_appends_png()
{
    const cv::Mat img = noise_bgr(3, 4);
    QVERIFY(cv_imwrite_unicode(in_tmp("resultado"), img));
    QVERIFY(!QFile::exists(in_tmp("resultado")));
    // The signature shows that the contents are PNG too, not just the name.
    QVERIFY(file_bytes(in_tmp("resultado.png")).startsWith("\x89PNG"));
    QVERIFY(identical(cv_imread_unicode(in_tmp("resultado.png")), img));

    // A name made only of a leading dot and letters has no extension either.
    QVERIFY(cv_imwrite_unicode(in_tmp(".png"), img));
    QVERIFY(file_bytes(in_tmp(".png.png")).startsWith("\x89PNG"));
    // The two files are resultado.png and .png.png. The second is hidden on Unix, so without
    // QDir::Hidden it would not be counted.
    QCOMPARE(QDir(_tmp->path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void TestImagenUtils::refused_writes_leave_nothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<cv::Mat>("image");
    QTest::newRow("trailing dot") << "resultado." << noise_bgr(3, 3);
    QTest::newRow("no encoder") << "notas.txt" << noise_bgr(3, 3);
    // The image and the extension are fine here. The write must fail without creating the folders
    // on the way.
    QTest::newRow("missing folder") << "no/existe/ojo.png" << noise_bgr(3, 3);
    QTest::newRow("empty image") << "vacia.png" << cv::Mat();
    QTest::newRow("two channels for jpeg") << "dos.jpg" << cv::Mat(3, 3, CV_8UC2, cv::Scalar::all(1));
}

void TestImagenUtils::refused_writes_leave_nothing()
{
    QFETCH(QString, name);
    QFETCH(cv::Mat, image);
    QVERIFY(!cv_imwrite_unicode(in_tmp(name), image));
    // Listing folders and hidden entries as well catches a leftover temporary file or a newly made
    // "no" folder.
    QVERIFY(QDir(_tmp->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

void TestImagenUtils::write_replaces_existing_file()
{
    const QString path = in_tmp("ojo.png");
    // The old content is not an image, so the successful read below proves that it was replaced.
    QVERIFY(write_file_bytes(path, "old content"));
    const cv::Mat img = noise_bgr(6, 5);
    QVERIFY(cv_imwrite_unicode(path, img));
    QVERIFY(identical(cv_imread_unicode(path), img));
    QVERIFY(!QFile::exists(path + ".tmp"));
}

void TestImagenUtils::failed_write_keeps_existing_file()
{
    // Encoding fails before anything is written (JPEG takes 1 or 3 channels).
    const QString path = in_tmp("ojo.jpg");
    QVERIFY(write_file_bytes(path, "old content"));
    QVERIFY(!cv_imwrite_unicode(path, cv::Mat(2, 2, CV_8UC2, cv::Scalar::all(3))));
    QCOMPARE(file_bytes(path), QByteArray("old content"));
    QVERIFY(!QFile::exists(path + ".tmp"));

    // A target that is a folder is refused and left as it is.
    QVERIFY(QDir(_tmp->path()).mkdir("carpeta.png"));
    QVERIFY(!cv_imwrite_unicode(in_tmp("carpeta.png"), noise_bgr(2, 2)));
    QVERIFY(!QFile::exists(in_tmp("carpeta.png.tmp")));
    QVERIFY(QFileInfo(in_tmp("carpeta.png")).isDir());
}

void TestImagenUtils::lossless_float_tiff_with_parameters()
{
    cv::Mat f(9, 7, CV_32FC3);
    cv::randu(f, 0.0, 1.0);
    QVERIFY(cv_imwrite_unicode(in_tmp("f.tif"), f, { cv::IMWRITE_TIFF_COMPRESSION, 1 }));
    const cv::Mat back = cv_imread_unicode(in_tmp("f.tif"));
    // Samples must stay 32-bit float on the way through the file, not be reduced to 8 or 16 bits.
    QCOMPARE(back.type(), CV_32FC3);
    QVERIFY(identical(back, f));
}

void TestImagenUtils::initial_dir_data()
{
    QTest::addColumn<bool>("remembered_exists");
    QTest::addColumn<bool>("desktop_exists");
    QTest::addColumn<QString>("expected"); // "last", "desktop" or "home"
    QTest::newRow("remembered folder") << true << true << "last";
    QTest::newRow("deleted, desktop") << false << true << "desktop";
    QTest::newRow("deleted, no desktop") << false << false << "home";
    // This word also steers the test: initial_dir passes an empty argument for it instead of a
    // folder that does not exist, then expects Desktop through the final else.
    QTest::newRow("none remembered, desktop") << false << true << "desktop-empty";
}

void TestImagenUtils::initial_dir()
{
    QFETCH(bool, remembered_exists);
    QFETCH(bool, desktop_exists);
    QFETCH(QString, expected);
    // A private home folder makes the result independent of whether the machine running the test
    // has a Desktop.
    const QString home = in_tmp("home");
    QVERIFY(QDir().mkpath(home));
    if (desktop_exists)
        QVERIFY(QDir(home).mkdir("Desktop"));
    const QByteArray saved_home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home));
    const QString last = in_tmp("fotos");
    if (remembered_exists)
        QVERIFY(QDir().mkpath(last));

    const QString argument = expected == "desktop-empty" ? QString() : last;
    const QString got = infer_initial_dir(argument);
    // HOME is restored before any comparison, because a failing QCOMPARE returns at once and would
    // leave later code with the temporary home.
    qputenv("HOME", saved_home);
    // A remembered folder must come back exactly as passed. The other results go through
    // canonicalPath(), so links in the temporary path or another spelling of it do not matter.
    if (expected == "last")
        QCOMPARE(got, last);
    else if (expected == "home")
        QCOMPARE(QDir(got).canonicalPath(), QDir(home).canonicalPath());
    else
        QCOMPARE(QDir(got).canonicalPath(), QDir(home + "/Desktop").canonicalPath());
}

// No pixmaps are used, so a core application is enough and no display is needed.
QTEST_GUILESS_MAIN(TestImagenUtils)
#include "tst_imagen_utils.moc"
