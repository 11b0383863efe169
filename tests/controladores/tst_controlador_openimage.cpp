#include "../common/test_files.h"
#include "../common/waits.h"
#include "controladores/controlador_openimage.h"
#include "funciones/imagen_utils.h"
#include "modal.h"
#include "vista/ventana_principal.h"
#include "vista/vista_imagenes.h"
#include "vista/widgets_personalizados.h"

#include <QDir>
#include <QFile>
#include <QGraphicsPixmapItem>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstring>
#include <tiffio.h>
#include <vector>

// Lets cv::Vec3b travel through the QVariant-based columns of channels_become_bgr_data. The macro
// specialises a Qt template, so it has to stay outside the anonymous namespace below.
Q_DECLARE_METATYPE(cv::Vec3b)

namespace {

// The colour is in OpenCV's blue, green, red order: the default is blue 30, green 120, red 210.
// Rows come before columns, the reverse of QSize.
cv::Mat coloured(int rows, int cols, cv::Scalar colour = cv::Scalar(30, 120, 210))
{
    return cv::Mat(rows, cols, CV_8UC3, colour);
}

// A failing QVERIFY returns from this helper only: the test is marked as failed, but the caller
// carries on with its next statement.
void write_image(const QString &path, const cv::Mat &img)
{
    QVERIFY(funciones::cv_imwrite_unicode(path, img));
}

void write_text(const QString &path, const QByteArray &bytes)
{
    // The destructor closes the file, so the bytes are on disk when the helper returns and the
    // controller can read them.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Drops the folder from each path and keeps the order, so expected lists need not contain the name
// of the temporary folder.
QStringList names(const QStringList &paths)
{
    QStringList out;
    for (const QString &p : paths)
        out << funciones::path_file_name(p);
    return out;
}

// A TIFF of any sample format libtiff writes (OpenCV writes signed and 64-bit
// floating ones with one channel only), every sample `value`, those of the first
// pixel `first`.
bool write_tiff(const QString &path, int depth, int channels, double value, double first)
{
    // TIFFOpen takes an 8-bit path, so the name goes through Qt's file-name encoding first.
    TIFF *t = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!t)
        return false;
    // Width and height differ so that a swap of rows and columns shows up in the size checks.
    const int width = 9, height = 5;
    // Size of one sample, whatever the channel count: CV_16U gives 2 bytes, so 16 bits per sample.
    const int bytes = static_cast<int>(CV_ELEM_SIZE1(depth));
    const int format = depth == CV_32F || depth == CV_64F      ? SAMPLEFORMAT_IEEEFP
        : depth == CV_8S || depth == CV_16S || depth == CV_32S ? SAMPLEFORMAT_INT
                                                               : SAMPLEFORMAT_UINT;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bytes * 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    // RGB accounts for three samples, so the fourth has to be declared as extra. Unassociated
    // alpha means the stored colours are not yet multiplied by it.
    if (channels == 4) {
        const uint16_t extra[] = { EXTRASAMPLE_UNASSALPHA };
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // Samples are interleaved pixel by pixel, the same layout as the row buffer below, and the
    // whole picture is a single strip.
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    // One channel with width * channels columns, for example 36 for four channels.
    // cv::Scalar(value) sets only the first channel, so a real four-channel row would get zeros in
    // the other three.
    cv::Mat row(1, width * channels, depth, cv::Scalar(value));
    bool ok = true;
    for (int y = 0; y < height && ok; ++y) {
        // A fresh copy per row keeps the first pixel's special value out of later rows, and
        // libtiff may alter the buffer it is given.
        cv::Mat line = row.clone();
        if (y == 0) {
            // convertTo finds that the one-column view already has the right size and type, so it
            // writes straight into the line instead of allocating. Going through a double lets the
            // same code fill any depth, including NaN and infinity.
            cv::Mat one(1, 1, CV_64F, cv::Scalar(first));
            for (int c = 0; c < channels; ++c)
                one.convertTo(line.colRange(c, c + 1), depth);
        }
        ok = TIFFWriteScanline(t, line.data, static_cast<uint32_t>(y), 0) == 1;
    }
    // Reached after a failed scanline too. Closing also writes out the directory, without which
    // the file could not be read back.
    TIFFClose(t);
    return ok;
}

} // namespace

// Qt Test finds the private slots by name: init and cleanup run around each test row, and a slot
// ending in _data fills the table for the slot of the same name without the suffix.
class TestControladorOpenImage : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void folder_list_sorted_and_filtered();
    void navigation_moves_through_the_list();
    void nothing_loaded_has_no_neighbours();
    void dialog_path_found_despite_different_spelling();
    void unlisted_file_stands_alone();
    void failed_load_reports_and_changes_nothing();
    void unreadable_neighbour_blocks_that_direction();
    void channels_become_bgr_data();
    void channels_become_bgr();
    void every_decodable_sample_type_opens_data();
    void every_decodable_sample_type_opens();
    void damaged_or_non_finite_files_are_unreadable_data();
    void damaged_or_non_finite_files_are_unreadable();
    void large_pictures_are_fitted_data();
    void large_pictures_are_fitted();
    void open_dialog_starts_in_last_good_folder();
    void cancelled_dialog_changes_nothing();

private:
    // Members are destroyed in reverse order, so the controller goes before the window it refers
    // to, and the folder goes last.
    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<VentanaPrincipal> _window;
    std::unique_ptr<ControladorOpenImage> _ctrl;
    // The name is relative to the temporary folder, may contain subfolders, and need not exist
    // yet.
    QString in_tmp(const QString &name) const { return _tmp->filePath(name); }
    void make_folder();
};

// Builds folder, window and controller anew, so no state passes between tests. Waiting for
// exposure gives the viewer a laid-out viewport, whose size large_pictures_are_fitted reads.
// Assigning the new QTemporaryDir deletes the one from the test before.
void TestControladorOpenImage::init()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
    _window = std::make_unique<VentanaPrincipal>();
    _window->resize(1000, 700);
    _window->show();
    QVERIFY(QTest::qWaitForWindowExposed(_window.get(), test_wait::hang_ms));
    _ctrl = std::make_unique<ControladorOpenImage>(*_window);
}

// The controller was built on a reference to the window, so it has to go first. The temporary
// folder stays until the next init replaces it.
void TestControladorOpenImage::cleanup()
{
    _ctrl.reset();
    _window.reset();
}

// Three images that belong in the list (A.jpg, b.png, c.TIF) and two entries that do not. Sizes
// differ from file to file, and b.png has its own colour in a lossless format, so a test can tell
// exactly which one was loaded.
void TestControladorOpenImage::make_folder()
{
    write_image(in_tmp("b.png"), coloured(10, 12, cv::Scalar(1, 2, 3)));
    write_image(in_tmp("A.jpg"), coloured(11, 13));
    write_image(in_tmp("c.TIF"), coloured(12, 14));
    write_text(in_tmp("notes.txt"), "notes");
    QVERIFY(QDir(_tmp->path()).mkdir("d.png")); // a folder named like an image
}

void TestControladorOpenImage::folder_list_sorted_and_filtered()
{
    make_folder();
    write_image(in_tmp("img10.png"), coloured(4, 4));
    write_image(in_tmp("img2.png"), coloured(4, 4));
    QCOMPARE(_ctrl->load_image_from_path(in_tmp("b.png"), true), in_tmp("b.png"));
    QCOMPARE(names(_ctrl->folder_images), (QStringList { "A.jpg", "b.png", "c.TIF", "img10.png", "img2.png" }));
    QCOMPARE(_ctrl->current_index, 1);
    QCOMPARE(_ctrl->file_path, in_tmp("b.png"));
    QCOMPARE(_ctrl->last_open_dir, _tmp->path());
}

// Walks from the first of three files to the last. At either end has_prev or has_next is false and
// the matching call returns an empty path with the current file unchanged.
void TestControladorOpenImage::navigation_moves_through_the_list()
{
    make_folder();
    QVERIFY(!_ctrl->load_image_from_path(in_tmp("A.jpg"), true).isNull());
    QVERIFY(!_ctrl->has_prev());
    QVERIFY(_ctrl->has_next());
    QCOMPARE(_ctrl->navigate_prev(), QString());

    QCOMPARE(funciones::path_file_name(_ctrl->navigate_next()), QStringLiteral("b.png"));
    QCOMPARE(_ctrl->current_index, 1);
    // These two checks show that both the pixels and the visible picture are those of b.png,
    // written with 10 rows and 12 columns and so shown as 12 by 10.
    QCOMPARE(_ctrl->img_bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    QCOMPARE(_window->caja_imagenes->viewer->_pixmap_item->pixmap().size(), QSize(12, 10));
    QVERIFY(_ctrl->has_prev() && _ctrl->has_next());

    QCOMPARE(funciones::path_file_name(_ctrl->navigate_next()), QStringLiteral("c.TIF"));
    QVERIFY(!_ctrl->has_next());
    QCOMPARE(_ctrl->navigate_next(), QString());
    QCOMPARE(funciones::path_file_name(_ctrl->file_path), QStringLiteral("c.TIF"));
    // The list is not rebuilt by navigation: a new file shows up only after the dialog.
    write_image(in_tmp("z.png"), coloured(3, 3));
    QVERIFY(!_ctrl->has_next());
}

// No ModalAnswerer is set up, because an empty path is expected to return quietly. QCOMPARE treats
// null and empty strings as equal, so isNull is used where the difference matters.
void TestControladorOpenImage::nothing_loaded_has_no_neighbours()
{
    QVERIFY(!_ctrl->has_prev());
    QVERIFY(!_ctrl->has_next());
    QCOMPARE(_ctrl->navigate_next(), QString());
    QCOMPARE(_ctrl->navigate_prev(), QString());
    QCOMPARE(_ctrl->load_image_from_path(QString()), QString());
    QVERIFY(_ctrl->file_path.isNull());
}

void TestControladorOpenImage::dialog_path_found_despite_different_spelling()
{
    make_folder();
    // Cleaned up, this is the path of b.png. The folder sub has to exist, since a file system may
    // resolve ".." through the real directory.
    const QString odd = _tmp->path() + "//./sub/../b.png";
    QVERIFY(QDir(_tmp->path()).mkdir("sub"));
    // The path comes back as it was spelled, yet it is matched to the existing entry: the list
    // still has three files, not four, and the index is 1.
    QCOMPARE(_ctrl->load_image_from_path(odd, true), odd);
    QCOMPARE(_ctrl->folder_images.size(), 3);
    QCOMPARE(_ctrl->current_index, 1);
    QVERIFY(_ctrl->has_prev() && _ctrl->has_next());
}

void TestControladorOpenImage::unlisted_file_stands_alone()
{
    // Chosen through "Todos (*.*)": decodes, but its extension is not one of ours.
    make_folder();
    // OpenCV chooses its encoder from the extension, so the PNG is encoded in memory and its bytes
    // are stored under a name that has none of the image extensions.
    std::vector<uchar> png;
    QVERIFY(cv::imencode(".png", coloured(5, 5), png));
    write_text(in_tmp("foto.dat"), QByteArray(reinterpret_cast<const char *>(png.data()), int(png.size())));
    QCOMPARE(_ctrl->load_image_from_path(in_tmp("foto.dat"), true), in_tmp("foto.dat"));
    // The three images beside it are not listed either: a list of one entry gives index 0 and no
    // neighbour on either side.
    QCOMPARE(_ctrl->folder_images, QStringList { in_tmp("foto.dat") });
    QCOMPARE(_ctrl->current_index, 0);
    QVERIFY(!_ctrl->has_prev() && !_ctrl->has_next());
}

void TestControladorOpenImage::failed_load_reports_and_changes_nothing()
{
    make_folder();
    QVERIFY(!_ctrl->load_image_from_path(in_tmp("b.png"), true).isNull());
    const QStringList list = _ctrl->folder_images;
    // Copying a cv::Mat shares its pixels, so comparing data pointers later shows whether the
    // controller still holds the same buffer. The copy also keeps that buffer alive, so a new
    // image could not reuse its address.
    const cv::Mat before = _ctrl->img_bgr;
    const QPixmap shown = _window->caja_imagenes->viewer->_pixmap_item->pixmap();

    ModalAnswerer answers;
    answers.dismiss();
    QCOMPARE(_ctrl->load_image_from_path(in_tmp("notes.txt"), true), QString());
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].title, QStringLiteral("Error"));
    QCOMPARE(answers.seen[0].text, QStringLiteral("No es una imagen válida o no se pudo leer."));
    // Under the fixed sentence, in Spanish, what the reading found.
    QCOMPARE(answers.seen[0].informative, QStringLiteral("Motivo: no es una imagen en un formato que se pueda leer."));
    QCOMPARE(answers.seen[0].icon, QStringLiteral("critical"));
    QCOMPARE(answers.seen[0].parent, _window.get());

    QCOMPARE(_ctrl->file_path, in_tmp("b.png"));
    QCOMPARE(_ctrl->folder_images, list);
    QCOMPARE(_ctrl->current_index, 1);
    QCOMPARE(_ctrl->img_bgr.data, before.data);
    // Copies of a QPixmap share their cache key, so an equal key means the viewer was not given a
    // new pixmap.
    QCOMPARE(_window->caja_imagenes->viewer->_pixmap_item->pixmap().cacheKey(), shown.cacheKey());
    QCOMPARE(_ctrl->last_open_dir, _tmp->path());
}

// The list still names c.TIF after the file is deleted. Each attempt reports an error and stays on
// b.png; the missing file is neither skipped nor removed, so has_next remains true and a second
// attempt fails in the same way. Hence two queued dismissals.
void TestControladorOpenImage::unreadable_neighbour_blocks_that_direction()
{
    make_folder();
    QVERIFY(!_ctrl->load_image_from_path(in_tmp("b.png"), true).isNull());
    QVERIFY(QFile::remove(in_tmp("c.TIF")));
    ModalAnswerer answers;
    answers.dismiss();
    answers.dismiss();
    QCOMPARE(_ctrl->navigate_next(), QString());
    QCOMPARE(_ctrl->navigate_next(), QString());
    QCOMPARE(answers.seen.size(), 2);
    QCOMPARE(_ctrl->current_index, 1);
    QCOMPARE(_ctrl->file_path, in_tmp("b.png"));
    QVERIFY(_ctrl->has_next());
}

void TestControladorOpenImage::channels_become_bgr_data()
{
    QTest::addColumn<cv::Mat>("stored");
    // In blue, green, red order, as img_bgr stores it.
    QTest::addColumn<cv::Vec3b>("expected_first_pixel");
    cv::Mat grey(6, 7, CV_8UC1, cv::Scalar(77));
    QTest::newRow("grey") << grey << cv::Vec3b(77, 77, 77);
    cv::Mat bgra(6, 7, CV_8UC4, cv::Scalar(10, 20, 30, 0)); // fully transparent
    QTest::newRow("alpha dropped, not blended") << bgra << cv::Vec3b(10, 20, 30);
    QTest::newRow("colour") << coloured(6, 7) << cv::Vec3b(30, 120, 210);
}

void TestControladorOpenImage::channels_become_bgr()
{
    QFETCH(cv::Mat, stored);
    QFETCH(cv::Vec3b, expected_first_pixel);
    write_image(in_tmp("x.png"), stored);
    QVERIFY(!_ctrl->load_image_from_path(in_tmp("x.png"), true).isNull());
    QCOMPARE(_ctrl->img_bgr.type(), CV_8UC3);
    QCOMPARE(_ctrl->img_bgr.at<cv::Vec3b>(0, 0), expected_first_pixel);
    // QColor takes red first, so the indices run 2, 1, 0. The "colour" row, with 30 against 210,
    // would reveal swapped channels on screen.
    const QImage shown = _window->caja_imagenes->viewer->_pixmap_item->pixmap().toImage();
    QCOMPARE(shown.size(), QSize(7, 6));
    QCOMPARE(shown.pixelColor(0, 0), QColor(expected_first_pixel[2], expected_first_pixel[1], expected_first_pixel[0]));
}

// Signed integers are expected shifted into the unsigned range: -100 + 128 = 28 and -1000 + 32768
// = 31768. Floating samples keep their value in 32 bits; 0.75 and 0.125 are exact in binary, so
// nothing is lost.
void TestControladorOpenImage::every_decodable_sample_type_opens_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("channels");
    QTest::addColumn<double>("first"); // the samples of the first pixel as stored
    QTest::addColumn<int>("expected_type");
    QTest::addColumn<double>("expected_first"); // the first sample of img_bgr
    // The sample types and channel counts OpenCV's decoders hand on.
    for (int channels : { 1, 3, 4 }) {
        const QString c = QStringLiteral(" x%1").arg(channels);
        // OpenCV reads 8-bit four-channel TIFFs through libtiff's RGBA interface,
        // which multiplies the colour by the alpha (200 · 200 / 255) and takes the
        // bytes as unsigned (-100 as 156: 156 · 156 / 255 + 128).
        const bool rgba = channels == 4;
        // write_tiff gives the alpha sample the same value as the colours, which is why the
        // four-channel case multiplies a number by itself. The 16-bit and float rows expect the
        // same value for any channel count.
        QTest::newRow(qPrintable("8-bit" + c))
            << int(CV_8U) << channels << 200.0 << int(CV_8UC3) << (rgba ? 157.0 : 200.0);
        QTest::newRow(qPrintable("8-bit signed" + c))
            << int(CV_8S) << channels << -100.0 << int(CV_8UC3) << (rgba ? 223.0 : 28.0);
        QTest::newRow(qPrintable("16-bit" + c)) << int(CV_16U) << channels << 60000.0 << int(CV_16UC3) << 60000.0;
        QTest::newRow(qPrintable("16-bit signed" + c))
            << int(CV_16S) << channels << -1000.0 << int(CV_16UC3) << 31768.0;
        QTest::newRow(qPrintable("32-bit float" + c)) << int(CV_32F) << channels << 0.75 << int(CV_32FC3) << 0.75;
    }
    QTest::newRow("32-bit signed x1") << int(CV_32S) << 1 << 0.0 << int(CV_32FC3) << 0.5; // 2^31 / (2^32 - 1) in float
    QTest::newRow("64-bit float x1") << int(CV_64F) << 1 << 0.125 << int(CV_32FC3) << 0.125;
}

// Every sample type the decoder returns opens, through the same step Upload and the
// arrows use, as a BGR image of a type the program carries, and is shown.
void TestControladorOpenImage::every_decodable_sample_type_opens()
{
    QFETCH(int, depth);
    QFETCH(int, channels);
    QFETCH(double, first);
    QFETCH(int, expected_type);
    QFETCH(double, expected_first);
    const QString path = in_tmp("samples.tif");
    QVERIFY(write_tiff(path, depth, channels, 0.0, first));
    // Checks the premise first: the decoder really delivers the type this row is about, so the
    // conversion under test starts from it.
    QCOMPARE(cv::imread(path.toStdString(), cv::IMREAD_UNCHANGED).type(), CV_MAKETYPE(depth, channels));

    // No answer is queued, so a message box would be recorded as unexpected.
    ModalAnswerer answers;
    QCOMPARE(_ctrl->load_image_from_path(path, true), path);
    QVERIFY(answers.unexpected.isEmpty());
    QCOMPARE(_ctrl->img_bgr.type(), expected_type);
    QCOMPARE(_ctrl->img_bgr.size(), cv::Size(9, 5));
    cv::Mat first_pixel;
    // Cuts out one pixel, views its three channels as three columns and converts them to double,
    // so a single comparison serves 8-bit, 16-bit and float images. Column 0 is the blue sample.
    _ctrl->img_bgr(cv::Rect(0, 0, 1, 1)).reshape(1).convertTo(first_pixel, CV_64F);
    QCOMPARE(static_cast<float>(first_pixel.at<double>(0, 0)), static_cast<float>(expected_first));
    QCOMPARE(_window->caja_imagenes->viewer->_pixmap_item->pixmap().size(), QSize(9, 5));
}

void TestControladorOpenImage::damaged_or_non_finite_files_are_unreadable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason"); // how the box's second line begins
    // Only the beginning is compared, up to the name of the format; the words after it are left
    // open.
    const QString damaged = QStringLiteral("Motivo: el archivo está dañado o incompleto (");
    const QString not_finite = QStringLiteral("Motivo: contiene muestras que no son números finitos (NaN o infinito)");
    QTest::newRow("jpeg cut after 600 bytes") << "cut.jpg" << damaged + "JPEG: ";
    QTest::newRow("jpeg cut at half") << "half.jpg" << damaged + "JPEG: ";
    QTest::newRow("png cut at half") << "half.png" << damaged + "PNG: ";
    QTest::newRow("float tiff with a NaN") << "nan.tif" << not_finite + ".";
    QTest::newRow("double tiff with an infinity")
        << "inf.tif" << not_finite + " o que no caben en coma flotante de 32 bits.";
}

// The specified box, and nothing changes, for a file whose decoder reports missing
// data (formerly shown as stripes of uninitialised memory) or whose samples are not
// all finite numbers (formerly a picture restored to NaN).
void TestControladorOpenImage::damaged_or_non_finite_files_are_unreadable()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    const auto cut_copy = [this](const char *source, const QString &target, int length) {
        QFile in(test_photograph(source));
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray bytes = in.readAll();
        write_text(in_tmp(target), bytes.left(length < 0 ? bytes.size() / 2 : length));
    };
    cut_copy("hrf_01_h_1051x701.jpg", "cut.jpg", 600);
    cut_copy("hrf_01_h_1051x701.jpg", "half.jpg", -1);
    cut_copy("chasedb1_08L_green_grey.png", "half.png", -1);
    QVERIFY(write_tiff(in_tmp("nan.tif"), CV_32F, 3, 0.5, std::nan("")));
    QVERIFY(write_tiff(in_tmp("inf.tif"), CV_64F, 1, 0.5, HUGE_VAL));
    write_image(in_tmp("good.png"), coloured(10, 12));

    QVERIFY(!_ctrl->load_image_from_path(in_tmp("good.png"), true).isNull());
    const cv::Mat before = _ctrl->img_bgr;
    ModalAnswerer answers;
    answers.dismiss();
    QCOMPARE(_ctrl->load_image_from_path(in_tmp(name), false), QString());
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].text, QStringLiteral("No es una imagen válida o no se pudo leer."));
    QVERIFY2(answers.seen[0].informative.startsWith(reason), qPrintable(answers.seen[0].informative));
    QCOMPARE(_ctrl->img_bgr.data, before.data);
    QCOMPARE(_ctrl->file_path, in_tmp("good.png"));
}

// The limit is inclusive: a picture exactly as large as the viewport stays at scale 1, and one
// extra pixel in either direction is enough to shrink it.
void TestControladorOpenImage::large_pictures_are_fitted_data()
{
    QTest::addColumn<int>("extra_width");
    QTest::addColumn<int>("extra_height");
    QTest::addColumn<bool>("fitted");
    QTest::newRow("exactly the viewport") << 0 << 0 << false;
    QTest::newRow("one pixel wider") << 1 << 0 << true;
    QTest::newRow("one pixel taller") << 0 << 1 << true;
    QTest::newRow("smaller") << -50 << -50 << false;
}

void TestControladorOpenImage::large_pictures_are_fitted()
{
    QFETCH(int, extra_width);
    QFETCH(int, extra_height);
    QFETCH(bool, fitted);
    ImageViewer *viewer = _window->caja_imagenes->viewer;
    viewer->scale(3.0, 3.0); // an earlier zoom must not survive a load
    // Picture sizes are derived from the real viewport, so the test does not depend on the
    // window's layout.
    const QSize port = viewer->viewport()->size();
    write_image(in_tmp("x.png"), coloured(port.height() + extra_height, port.width() + extra_width));
    QVERIFY(!_ctrl->load_image_from_path(in_tmp("x.png"), true).isNull());
    QCOMPARE(viewer->current_mode(), QStringLiteral("original"));
    // m11 is the horizontal scale. With a viewport 600 wide, a picture 601 wide needs at most 600
    // / 601, just under 1. The mode remains "original" in both cases.
    if (fitted)
        QVERIFY(viewer->transform().m11() < 1.0);
    else
        QCOMPARE(viewer->transform().m11(), 1.0);
    // Fitting changes the view's scale only; the scene keeps the full size of the picture.
    QCOMPARE(viewer->sceneRect(), QRectF(0, 0, port.width() + extra_width, port.height() + extra_height));
}

void TestControladorOpenImage::open_dialog_starts_in_last_good_folder()
{
    const QString home = in_tmp("home");
    QVERIFY(QDir().mkpath(home + "/Desktop"));
    const QByteArray saved_home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home));
    QVERIFY(QDir().mkpath(in_tmp("fotos")));
    write_image(in_tmp("fotos/ojo.png"), coloured(5, 6));
    write_text(in_tmp("roto.png"), "broken");

    ModalAnswerer answers;
    answers.choose_file(in_tmp("fotos/ojo.png"));
    answers.choose_file(in_tmp("roto.png"));
    answers.dismiss(); // the error about roto.png
    answers.cancel_dialog();
    const QString first = _ctrl->open_dialog();
    const QString second = _ctrl->open_dialog();
    const QString third = _ctrl->open_dialog();
    qputenv("HOME", saved_home);

    QCOMPARE(first, in_tmp("fotos/ojo.png"));
    QCOMPARE(second, QString());
    QCOMPARE(third, QString());
    QVERIFY(answers.unexpected.isEmpty());
    QCOMPARE(answers.seen.size(), 4);
    QCOMPARE(answers.seen[0].title, QStringLiteral("Selecciona imagen"));
    QCOMPARE(answers.seen[0].filters,
        QStringLiteral("Imágenes (*.jpg *.jpeg *.jpe *.jfif *.png *.bmp *.dib *.tif *.tiff *.webp *.pbm *.pgm *.ppm "
                       "*.sr *.ras *.jp2 *.hdr *.pic *.exr *.dcm);;Todos (*.*)"));
    QCOMPARE(answers.seen[0].parent, _window.get());
    QCOMPARE(QDir(answers.seen[0].directory).canonicalPath(), QDir(home + "/Desktop").canonicalPath());
    QCOMPARE(answers.seen[1].directory, in_tmp("fotos"));
    QCOMPARE(answers.seen[2].text, QStringLiteral("No es una imagen válida o no se pudo leer."));
    QCOMPARE(answers.seen[3].directory, in_tmp("fotos"));
    QCOMPARE(_ctrl->file_path, in_tmp("fotos/ojo.png"));
}

// Starts with nothing loaded, so the expected state is the initial one: null path, empty image,
// index -1 and no pixmap.
void TestControladorOpenImage::cancelled_dialog_changes_nothing()
{
    ModalAnswerer answers;
    answers.cancel_dialog();
    QCOMPARE(_ctrl->open_dialog(), QString());
    QCOMPARE(answers.seen.size(), 1);
    QVERIFY(_ctrl->file_path.isNull());
    QVERIFY(_ctrl->img_bgr.empty());
    QCOMPARE(_ctrl->current_index, -1);
    QVERIFY(_window->caja_imagenes->viewer->_pixmap_item->pixmap().isNull());
}

// Creates the QApplication that widgets need. The class with Q_OBJECT is defined in this source
// file, so its moc output has to be included below it.
QTEST_MAIN(TestControladorOpenImage)
#include "tst_controlador_openimage.moc"
