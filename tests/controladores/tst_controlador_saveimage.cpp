#include "../common/test_files.h"
#include "../common/waits.h"
#include "controladores/controlador_saveimage.h"
#include "funciones/imagen_pixmap.h"
#include "funciones/imagen_utils.h"
#include "modal.h"
#include "vista/busy_overlay.h"
#include "vista/ventana_principal.h"
#include "vista/vista_botones.h"
#include "vista/vista_imagenes.h"
#include "vista/vista_sliders.h"
#include "vista/widgets_personalizados.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGraphicsPixmapItem>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

cv::Mat picture(int rows, int cols)
{
    // The upper bound of randu is exclusive, so bytes span 0 to 255. Noise leaves no flat areas,
    // so a cropped, shifted or rescaled copy could hardly pass for the original.
    cv::Mat img(rows, cols, CV_8UC3);
    cv::randu(img, 0, 256);
    return img;
}

} // namespace

// Qt Test runs the private slots as tests in declaration order, with initTestCase once at the
// start and init and cleanup around each test.
class TestControladorSaveImage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void nothing_on_display();
    void saves_the_whole_picture_at_full_size();
    void start_folder_follows_successful_saves();
    void cancel_writes_nothing();
    void failed_write_keeps_existing_file();
    void busy_while_writing();
    void upper_case_extension_writes_jpeg();

private:
    // Members are destroyed in reverse order, so the controller goes before the window it was
    // built on, and the folder goes last.
    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<VentanaPrincipal> _window;
    std::unique_ptr<ControladorSaveImage> _ctrl;
    QByteArray _saved_home;
    QString in_tmp(const QString &name) const { return _tmp->filePath(name); }
    // Puts the picture straight into the viewer without opening a file, so the source path is
    // whatever the test passes to save_dialog.
    void show(const cv::Mat &img) { _window->caja_imagenes->viewer->set_pixmap(funciones::cv_bgr_to_qpixmap(img)); }
};

void TestControladorSaveImage::initTestCase()
{
    // Taken before the first init replaces HOME, which is process-wide; cleanup puts this value
    // back after each test.
    _saved_home = qgetenv("HOME");
}

void TestControladorSaveImage::init()
{
    // The assignment creates the new folder before deleting the previous test's one, so files from
    // an earlier test never leak into the next.
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
    QVERIFY(QDir().mkpath(in_tmp("home/Desktop")));
    // Set before the window and controller exist, so that any home lookup, even in their
    // constructors, lands in the temporary folder.
    qputenv("HOME", QFile::encodeName(in_tmp("home")));
    _window = std::make_unique<VentanaPrincipal>();
    _window->resize(1000, 700);
    _window->show();
    // The window has to be really on screen: isVisible() on a child such as the busy overlay is
    // false while its window is hidden.
    QVERIFY(QTest::qWaitForWindowExposed(_window.get(), test_wait::hang_ms));
    _ctrl = std::make_unique<ControladorSaveImage>(*_window);
}

void TestControladorSaveImage::cleanup()
{
    // The controller was constructed from a reference to the window, so it must go first.
    _ctrl.reset();
    _window.reset();
    qputenv("HOME", _saved_home);
}

void TestControladorSaveImage::nothing_on_display()
{
    ModalAnswerer answers;
    answers.dismiss();
    QCOMPARE(_ctrl->save_dialog("/x/ojo.png", 0.34, 0.6, 0.07), QString());
    // A single entry proves that the error box came instead of a file dialog, not after one.
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].kind, QStringLiteral("message"));
    QCOMPARE(answers.seen[0].title, QStringLiteral("Error"));
    QCOMPARE(answers.seen[0].text, QStringLiteral("No hay imagen para guardar."));
    QCOMPARE(answers.seen[0].icon, QStringLiteral("critical"));
    QVERIFY(answers.unexpected.isEmpty());
}

void TestControladorSaveImage::saves_the_whole_picture_at_full_size()
{
    const cv::Mat img = picture(120, 161);
    show(img);
    ImageViewer *viewer = _window->caja_imagenes->viewer;
    viewer->scale(0.2, 0.2);
    viewer->centerOn(10, 10);

    ModalAnswerer answers;
    answers.choose_file(in_tmp("home/Desktop/resultado")); // typed without extension
    const QString saved = _ctrl->save_dialog("/fotos/retina_07.JPG", 0.34, 0.6, 0.07, 1.0);
    QCOMPARE(saved, in_tmp("home/Desktop/resultado"));
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].title, QStringLiteral("Guardar como..."));
    QCOMPARE(answers.seen[0].filters, QStringLiteral("Imágenes (*.png *.jpg *.jpeg *.bmp *.tif *.tiff);;Todos (*.*)"));
    QCOMPARE(answers.seen[0].parent, _window.get());
    QCOMPARE(answers.seen[0].text, QStringLiteral("retina_07_p_0.34_q_0.6_k_0.07_clahe_1.JPG"));
    QCOMPARE(QDir(answers.seen[0].directory).canonicalPath(), QDir(in_tmp("home/Desktop")).canonicalPath());

    const cv::Mat written = funciones::cv_imread_unicode(in_tmp("home/Desktop/resultado.png"));
    QCOMPARE(written.type(), CV_8UC3);
    QCOMPARE(cv::norm(written, img, cv::NORM_INF), 0.0);
    QVERIFY(!QFile::exists(in_tmp("home/Desktop/resultado.png.tmp")));
    QCOMPARE(_ctrl->last_save_dir, in_tmp("home/Desktop"));
}

void TestControladorSaveImage::start_folder_follows_successful_saves()
{
    show(picture(8, 9));
    QVERIFY(QDir().mkpath(in_tmp("out")));
    ModalAnswerer answers;
    // Replies are used in the order queued: save in out, cancel, save in home.
    answers.choose_file(in_tmp("out/a.png"));
    answers.cancel_dialog();
    answers.choose_file(in_tmp("home/b.png"));
    QCOMPARE(_ctrl->save_dialog("a.png"), in_tmp("out/a.png"));
    QCOMPARE(_ctrl->save_dialog("a.png"), QString()); // cancelled: the folder stays
    QCOMPARE(_ctrl->save_dialog("a.png"), in_tmp("home/b.png"));
    QCOMPARE(answers.seen.size(), 3);
    QCOMPARE(QDir(answers.seen[0].directory).canonicalPath(), QDir(in_tmp("home/Desktop")).canonicalPath());
    QCOMPARE(answers.seen[1].directory, in_tmp("out"));
    // Still out, since the cancelled second call left the remembered folder alone.
    QCOMPARE(answers.seen[2].directory, in_tmp("out"));

    // Once the remembered folder is gone, back to Desktop, or home without one.
    QVERIFY(QDir(in_tmp("home")).removeRecursively());
    QVERIFY(QDir().mkpath(in_tmp("home")));
    answers.cancel_dialog();
    QCOMPARE(_ctrl->save_dialog("a.png"), QString());
    QCOMPARE(answers.seen.size(), 4);
    QCOMPARE(QDir(answers.seen[3].directory).canonicalPath(), QDir(in_tmp("home")).canonicalPath());
    QVERIFY(answers.unexpected.isEmpty());
}

void TestControladorSaveImage::cancel_writes_nothing()
{
    show(picture(8, 9));
    ModalAnswerer answers;
    answers.cancel_dialog();
    QCOMPARE(_ctrl->save_dialog(QString()), QString());
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].text, QString()); // no name suggested without an opened file
    QVERIFY(QDir(in_tmp("home/Desktop")).isEmpty());
    // isNull() is stricter than comparing with QString(), which also matches an empty string.
    QVERIFY(_ctrl->last_save_dir.isNull());
}

void TestControladorSaveImage::failed_write_keeps_existing_file()
{
    // A name whose extension has no encoder, over an existing file the user agreed
    // to replace: the write fails, the old file stays whole, no temporary remains.
    show(picture(8, 9));
    const QString target = in_tmp("home/Desktop/notas.txt");
    {
        // The inner block closes the file, flushing its bytes to disk before the save runs.
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("apuntes");
    }
    ModalAnswerer answers;
    answers.choose_file(target);
    answers.answer_yes(); // the dialog's own "replace it?" question
    answers.dismiss();
    QCOMPARE(_ctrl->save_dialog("/x/ojo.png", 0.34, 0.6, 0.07), QString());
    QVERIFY(answers.unexpected.isEmpty());
    // File dialog, replace question and error box, so the error is at index 2.
    QCOMPARE(answers.seen.size(), 3);
    QCOMPARE(answers.seen[2].title, QStringLiteral("Error"));
    QCOMPARE(answers.seen[2].text, QStringLiteral("No se pudo guardar la imagen."));
    QCOMPARE(file_bytes(target), QByteArray("apuntes"));
    QVERIFY(!QFile::exists(target + ".tmp"));
    QVERIFY(_ctrl->last_save_dir.isNull());
}

void TestControladorSaveImage::busy_while_writing()
{
    // The failure box is shown while the save still holds the busy state; afterwards
    // everything is released.
    show(picture(8, 9));
    CajaBotones *toolbar = _window->caja_botones;
    toolbar->set_nav_state(true, true, true);
    toolbar->set_clahe_enabled(true);
    // Each flag starts at the opposite of what is expected, so the checks fail if the callback
    // never runs.
    bool overlay_shown = false, stop_enabled = false, upload_enabled = true, sliders_enabled = true;
    bool close_refused = false;
    QString overlay_text;
    ModalAnswerer answers;
    // No encoder handles .txt, so the write fails; the file does not exist yet, so no replace
    // question appears.
    answers.choose_file(in_tmp("home/x.txt"));
    answers.inspect_then_dismiss([&](QWidget *) {
        auto *overlay = _window->findChild<BusyOverlay *>();
        overlay_shown = overlay && overlay->isVisible();
        overlay_text = overlay ? overlay->lbl->text() : QString();
        stop_enabled = toolbar->btn_stop->isEnabled();
        upload_enabled = toolbar->btn_upload->isEnabled();
        sliders_enabled = _window->caja_sliders->slider_p->isEnabled();
        QCloseEvent close;
        // Queued before the event is sent, because sendEvent returns only once the warning has
        // been closed.
        answers.dismiss(); // the "Proceso en curso" warning of the refused close
        QApplication::sendEvent(_window.get(), &close);
        // A new event starts out accepted, so a false value here means the window explicitly
        // ignored it.
        close_refused = !close.isAccepted();
    });
    QCOMPARE(_ctrl->save_dialog("a.png"), QString());
    QVERIFY(overlay_shown);
    QCOMPARE(overlay_text, QStringLiteral("Guardando…"));
    QVERIFY(stop_enabled);
    QVERIFY(!upload_enabled);
    QVERIFY(!sliders_enabled);
    QVERIFY(close_refused);
    QCOMPARE(answers.seen.size(), 3);
    QCOMPARE(answers.seen[2].title, QStringLiteral("Proceso en curso"));

    auto *overlay = _window->findChild<BusyOverlay *>();
    QVERIFY(!overlay->isVisible());
    QCOMPARE(overlay->lbl->text(), QStringLiteral("Procesando…"));
    QVERIFY(toolbar->btn_upload->isEnabled());
    QVERIFY(!toolbar->btn_stop->isEnabled());
    // The toolbar restores what it was told while busy.
    QVERIFY(toolbar->btn_prev->isEnabled());
    QVERIFY(toolbar->clahe_buttons.value(1.0)->isEnabled());
    QVERIFY(_window->caja_sliders->slider_p->isEnabled());
    QVERIFY(!_window->caja_imagenes->viewer->is_busy());
    QCloseEvent close;
    QApplication::sendEvent(_window.get(), &close);
    QVERIFY(close.isAccepted());
}

void TestControladorSaveImage::upper_case_extension_writes_jpeg()
{
    show(picture(30, 40));
    ModalAnswerer answers;
    answers.choose_file(in_tmp("home/Desktop/retina_07_p_0.34_q_0.6_k_0.07.JPG"));
    QVERIFY(!_ctrl->save_dialog("/fotos/retina_07.JPG", 0.34, 0.6, 0.07).isNull());
    const QByteArray bytes = file_bytes(in_tmp("home/Desktop/retina_07_p_0.34_q_0.6_k_0.07.JPG"));
    // FF D8 FF opens a JPEG stream, so the content is checked and not just the file name.
    QVERIFY(bytes.startsWith("\xFF\xD8\xFF"));
    const cv::Mat back = funciones::cv_imread_unicode(in_tmp("home/Desktop/retina_07_p_0.34_q_0.6_k_0.07.JPG"));
    // Only the size is compared, as JPEG is lossy. cv::Size takes width first, so 30 rows by 40
    // columns reads as (40, 30).
    QCOMPARE(back.size(), cv::Size(40, 30));
}

// The class is declared in a .cpp file, so its generated moc code has to be included below.
QTEST_MAIN(TestControladorSaveImage)
#include "tst_controlador_saveimage.moc"
