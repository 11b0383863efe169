#include "funciones/imagen_utils.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <thread>

using namespace funciones;

namespace {

cv::Mat small_bgr(int rows, int cols)
{
    cv::Mat img(rows, cols, CV_8UC3);
    cv::RNG rng(3);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

bool identical(const cv::Mat &a, const cv::Mat &b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void put(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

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

    void pixmap_round_trip_data();
    void pixmap_round_trip();
    void grey_and_alpha_pixmaps();
    void deep_samples_are_scaled_for_display();
    void null_conversions();
    void display_image_is_the_pixmap_data();
    void display_image_is_the_pixmap();

    void initial_dir_data();
    void initial_dir();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    QString in_tmp(const QString &name) const { return _tmp->filePath(name); }
};

void TestImagenUtils::init()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
}

void TestImagenUtils::non_ascii_paths_round_trip()
{
    QVERIFY(QDir(_tmp->path()).mkdir(QStringLiteral("imágenes")));
    const QString path = in_tmp(QStringLiteral("imágenes/fondo ñ ü 眼.png"));
    const cv::Mat img = small_bgr(7, 9);
    QVERIFY(cv_imwrite_unicode(path, img));
    QVERIFY(QFile::exists(path));
    QVERIFY(!QFile::exists(path + ".tmp"));
    QVERIFY(identical(cv_imread_unicode(path), img));
}

void TestImagenUtils::unreadable_files_give_null_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty file") << "vacio.png" << QByteArray();
    QTest::newRow("text named .jpg") << "notas.jpg" << QByteArray("esto no es una imagen\n");
    QTest::newRow("truncated png") << "roto.png" << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    QTest::newRow("missing file") << "no_existe.png" << QByteArray("-");
    QTest::newRow("folder") << "carpeta.png" << QByteArray("/");
}

void TestImagenUtils::unreadable_files_give_null()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    const QString path = in_tmp(name);
    if (bytes == "/")
        QVERIFY(QDir(_tmp->path()).mkdir(name));
    else if (bytes != "-")
        put(path, bytes);
    QVERIFY(cv_imread_unicode(path).empty());
}

void TestImagenUtils::decodes_samples_and_channels_as_stored()
{
    cv::Mat grey16(5, 6, CV_16UC1);
    cv::randu(grey16, 0, 65536);
    std::vector<uchar> buf;
    QVERIFY(cv::imencode(".png", grey16, buf));
    put(in_tmp("g16.png"), QByteArray(reinterpret_cast<const char *>(buf.data()), int(buf.size())));
    const cv::Mat read16 = cv_imread_unicode(in_tmp("g16.png"));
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
    const cv::Mat img = small_bgr(3, 4);
    QVERIFY(cv_imwrite_unicode(in_tmp("resultado"), img));
    QVERIFY(!QFile::exists(in_tmp("resultado")));
    QVERIFY(contents(in_tmp("resultado.png")).startsWith("\x89PNG"));
    QVERIFY(identical(cv_imread_unicode(in_tmp("resultado.png")), img));

    // A name made only of a leading dot and letters has no extension either.
    QVERIFY(cv_imwrite_unicode(in_tmp(".png"), img));
    QVERIFY(contents(in_tmp(".png.png")).startsWith("\x89PNG"));
    QCOMPARE(QDir(_tmp->path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void TestImagenUtils::refused_writes_leave_nothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<cv::Mat>("image");
    QTest::newRow("trailing dot") << "resultado." << small_bgr(3, 3);
    QTest::newRow("no encoder") << "notas.txt" << small_bgr(3, 3);
    QTest::newRow("missing folder") << "no/existe/ojo.png" << small_bgr(3, 3);
    QTest::newRow("empty image") << "vacia.png" << cv::Mat();
    QTest::newRow("two channels for jpeg") << "dos.jpg" << cv::Mat(3, 3, CV_8UC2, cv::Scalar::all(1));
}

void TestImagenUtils::refused_writes_leave_nothing()
{
    QFETCH(QString, name);
    QFETCH(cv::Mat, image);
    QVERIFY(!cv_imwrite_unicode(in_tmp(name), image));
    QVERIFY(QDir(_tmp->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

void TestImagenUtils::write_replaces_existing_file()
{
    const QString path = in_tmp("ojo.png");
    put(path, "old content");
    const cv::Mat img = small_bgr(6, 5);
    QVERIFY(cv_imwrite_unicode(path, img));
    QVERIFY(identical(cv_imread_unicode(path), img));
    QVERIFY(!QFile::exists(path + ".tmp"));
}

void TestImagenUtils::failed_write_keeps_existing_file()
{
    // Encoding fails before anything is written (JPEG takes 1 or 3 channels).
    const QString path = in_tmp("ojo.jpg");
    put(path, "old content");
    QVERIFY(!cv_imwrite_unicode(path, cv::Mat(2, 2, CV_8UC2, cv::Scalar::all(3))));
    QCOMPARE(contents(path), QByteArray("old content"));
    QVERIFY(!QFile::exists(path + ".tmp"));

    // A target that is a folder is refused and left as it is.
    QVERIFY(QDir(_tmp->path()).mkdir("carpeta.png"));
    QVERIFY(!cv_imwrite_unicode(in_tmp("carpeta.png"), small_bgr(2, 2)));
    QVERIFY(!QFile::exists(in_tmp("carpeta.png.tmp")));
    QVERIFY(QFileInfo(in_tmp("carpeta.png")).isDir());
}

void TestImagenUtils::lossless_float_tiff_with_parameters()
{
    cv::Mat f(9, 7, CV_32FC3);
    cv::randu(f, 0.0, 1.0);
    QVERIFY(cv_imwrite_unicode(in_tmp("f.tif"), f, { cv::IMWRITE_TIFF_COMPRESSION, 1 }));
    const cv::Mat back = cv_imread_unicode(in_tmp("f.tif"));
    QCOMPARE(back.type(), CV_32FC3);
    QVERIFY(identical(back, f));
}

void TestImagenUtils::pixmap_round_trip_data()
{
    QTest::addColumn<int>("cols");
    // 3 × 3 = 9 bytes a line, padded to 12 in the toolkit image.
    QTest::newRow("width 3") << 3;
    QTest::newRow("width 1") << 1;
    QTest::newRow("width 4") << 4;
    QTest::newRow("width 101") << 101;
}

void TestImagenUtils::pixmap_round_trip()
{
    QFETCH(int, cols);
    const cv::Mat img = small_bgr(5, cols);
    const QPixmap pm = cv_bgr_to_qpixmap(img);
    QCOMPARE(pm.width(), cols);
    QCOMPARE(pm.height(), 5);
    const QImage qi = pm.toImage();
    const cv::Vec3b bgr = img.at<cv::Vec3b>(4, cols - 1);
    QCOMPARE(qi.pixelColor(cols - 1, 4), QColor(bgr[2], bgr[1], bgr[0]));
    const cv::Mat back = qpixmap_to_cv_bgr(pm);
    QVERIFY(identical(back, img));
    QVERIFY(back.data != img.data);
}

void TestImagenUtils::grey_and_alpha_pixmaps()
{
    cv::Mat grey(3, 5, CV_8UC1);
    cv::randu(grey, 0, 256);
    const QImage g = cv_bgr_to_qpixmap(grey).toImage();
    QCOMPARE(g.size(), QSize(5, 3));
    const int v = grey.at<uchar>(2, 4);
    QCOMPARE(g.pixelColor(4, 2), QColor(v, v, v));

    cv::Mat bgra(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 255));
    bgra.at<cv::Vec4b>(1, 2) = cv::Vec4b(10, 20, 30, 0); // fully transparent
    const QImage a = cv_bgr_to_qpixmap(bgra).toImage();
    QCOMPARE(a.size(), QSize(3, 2));
    QCOMPARE(a.pixelColor(2, 1), QColor(30, 20, 10));
    QCOMPARE(a.pixelColor(0, 0), QColor(30, 20, 10));
}

void TestImagenUtils::deep_samples_are_scaled_for_display()
{
    cv::Mat deep(3, 4, CV_16UC3, cv::Scalar(65535, 32768, 0));
    const QImage d = cv_bgr_to_qpixmap(deep).toImage();
    QCOMPARE(d.size(), QSize(4, 3));
    QCOMPARE(d.pixelColor(3, 2), QColor(0, 127, 255));

    cv::Mat f(3, 4, CV_32FC3, cv::Scalar(1.0, 0.5, 0.0));
    const QImage fi = cv_bgr_to_qpixmap(f).toImage();
    QCOMPARE(fi.size(), QSize(4, 3));
    QCOMPARE(fi.pixelColor(0, 0), QColor(0, 127, 255));
}

void TestImagenUtils::null_conversions()
{
    QVERIFY(cv_bgr_to_qpixmap(cv::Mat()).isNull());
    QVERIFY(qpixmap_to_cv_bgr(QPixmap()).empty());
}

void TestImagenUtils::display_image_is_the_pixmap_data()
{
    QTest::addColumn<cv::Mat>("img");
    cv::Mat bgr(5, 3, CV_8UC3);
    cv::randu(bgr, 0, 256);
    cv::Mat grey(4, 7, CV_8UC1);
    cv::randu(grey, 0, 256);
    cv::Mat bgra(3, 5, CV_8UC4);
    cv::randu(bgra, 0, 256); // alphas of every value, none of which may show
    cv::Mat deep(6, 5, CV_16UC3);
    cv::randu(deep, 0, 65536);
    cv::Mat unit(5, 6, CV_32FC3);
    cv::randu(unit, 0.0f, 1.0f);
    cv::Mat wide(4, 5, CV_32FC3);
    cv::randu(wide, -20.0f, 300.0f); // beyond 0 … 1: shown unscaled, clipped
    // More than 2 MiB of pixels: the memory is laid out for huge pages.
    cv::Mat large(700, 801, CV_8UC3);
    cv::randu(large, 0, 256);
    QTest::newRow("8-bit BGR, 3 wide") << bgr;
    QTest::newRow("grey") << grey;
    QTest::newRow("BGRA") << bgra;
    QTest::newRow("16-bit") << deep;
    QTest::newRow("float 0 … 1") << unit;
    QTest::newRow("float beyond 1") << wide;
    QTest::newRow("8-bit, 700 x 801") << large;
}

// The picture a worker thread builds is, pixel for pixel, the display pixmap.
void TestImagenUtils::display_image_is_the_pixmap()
{
    QFETCH(cv::Mat, img);
    QImage display;
    std::thread worker([&] { display = cv_bgr_to_display_image(img); });
    worker.join();
    QCOMPARE(display.format(), QImage::Format_RGB32);
    QCOMPARE(display.size(), QSize(img.cols, img.rows));
    const QImage pixmap = cv_bgr_to_qpixmap(img).toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(display, pixmap);
    const QPixmap wrapped = display_image_to_qpixmap(display);
    QCOMPARE(wrapped.toImage().convertToFormat(QImage::Format_RGB32), pixmap);
    // What is saved from the screen is the 8-bit picture of the image.
    QVERIFY(identical(qpixmap_to_cv_bgr(wrapped), qpixmap_to_cv_bgr(cv_bgr_to_qpixmap(img))));

    QVERIFY(cv_bgr_to_display_image(cv::Mat()).isNull());
    QVERIFY(display_image_to_qpixmap(QImage()).isNull());
}

void TestImagenUtils::initial_dir_data()
{
    QTest::addColumn<bool>("remembered_exists");
    QTest::addColumn<bool>("desktop_exists");
    QTest::addColumn<QString>("expected"); // "last", "desktop" or "home"
    QTest::newRow("remembered folder") << true << true << "last";
    QTest::newRow("deleted, desktop") << false << true << "desktop";
    QTest::newRow("deleted, no desktop") << false << false << "home";
    QTest::newRow("none remembered, desktop") << false << true << "desktop-empty";
}

void TestImagenUtils::initial_dir()
{
    QFETCH(bool, remembered_exists);
    QFETCH(bool, desktop_exists);
    QFETCH(QString, expected);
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
    qputenv("HOME", saved_home);
    if (expected == "last")
        QCOMPARE(got, last);
    else if (expected == "home")
        QCOMPARE(QDir(got).canonicalPath(), QDir(home).canonicalPath());
    else
        QCOMPARE(QDir(got).canonicalPath(), QDir(home + "/Desktop").canonicalPath());
}

QTEST_MAIN(TestImagenUtils)
#include "tst_imagen_utils.moc"
