// The views a clinician reads, in the window with its controller: the red-free view in
// each of the three views (and saved as shown), the before/after split, the zoom level
// with 1:1 and fit, the clipping warning, Auto's line marked once the sliders leave its
// values, a DICOM photograph's line, and the keyboard kept through work.

#include "../common/dicom_fixtures.h"
#include "../common/test_images.h"
#include "../common/waits.h"
#include "controladores/controlador_general.h"
#include "funciones/imagen_pixmap.h"
#include "funciones/imagen_utils.h"
#include "funciones/lectura/lectura.h"
#include "funciones/vista_clinica.h"
#include "modal.h"
#include "vista/ventana_principal.h"
#include "vista/vista_botones.h"
#include "vista/vista_imagenes.h"
#include "vista/vista_sliders.h"
#include "vista/widgets_personalizados.h"

#include <QGraphicsPixmapItem>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <memory>

namespace {

// A small photograph-like picture: a bright disc of distinct red, green and blue on a
// dark surround, with some texture so that restoration and enhancement change it.
cv::Mat fundus_like(int rows = 120, int cols = 160)
{
    cv::Mat img(rows, cols, CV_8UC3, cv::Scalar(2, 3, 4));
    cv::circle(img, { cols / 2, rows / 2 }, rows * 2 / 5, cv::Scalar(40, 110, 190), cv::FILLED);
    cv::RNG rng(7);
    cv::Mat noise(rows, cols, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 30);
    cv::add(img, noise, img);
    return img;
}

} // namespace

class TestVistasClinicas : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _tmp;
    std::unique_ptr<VentanaPrincipal> _window;
    std::unique_ptr<ControladorGeneral> _ctrl;
    DicomFixtures _fixtures;

    ImageViewer *viewer() const { return _window->caja_imagenes->viewer; }
    CajaImagenes *panel() const { return _window->caja_imagenes; }
    cv::Mat shown() const { return funciones::qpixmap_to_cv_bgr(viewer()->_pixmap_item->pixmap()); }
    void wait_idle() { WAIT_VERIFY(!_ctrl->ctrl_proc.is_running() && !_ctrl->debounce.isActive()); }
    // The picture as the window shows it: its 8-bit display version.
    static cv::Mat on_screen(const cv::Mat &image)
    {
        return funciones::qpixmap_to_cv_bgr(funciones::cv_bgr_to_qpixmap(image));
    }
    void open(const cv::Mat &img, const QString &name = QStringLiteral("a.png"))
    {
        QVERIFY(funciones::cv_imwrite_unicode(_tmp.filePath(name), img));
        QVERIFY(_ctrl->open_path(_tmp.filePath(name)));
        wait_idle();
        QVERIFY(!_ctrl->proc_bgr.empty());
    }
    // As typed: to the widget that has the keyboard (shortcuts first, as usual).
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget *target = QApplication::focusWidget();
        QTest::keyClick(target ? target : _window.get(), Qt::Key(key), modifiers);
        QCoreApplication::processEvents();
    }

private slots:
    void init()
    {
        _window = std::make_unique<VentanaPrincipal>();
        _ctrl = std::make_unique<ControladorGeneral>(*_window);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        QApplication::setActiveWindow(_window.get());
        QVERIFY(QTest::qWaitForWindowActive(_window.get(), test_wait::hang_ms));
    }
    void cleanup()
    {
        if (_ctrl)
            wait_idle();
        _ctrl.reset();
        _window.reset();
    }

    void red_free_in_each_view_data();
    void red_free_in_each_view();
    void red_free_is_saved_as_shown();
    void split_shows_the_opened_picture_left_of_the_line();
    void zoom_level_and_its_keys();
    void clipping_warning_data();
    void clipping_warning();
    void auto_line_is_marked_once_the_sliders_leave_it();
    void dicom_line();
    void keyboard_comes_back_after_work();
};

void TestVistasClinicas::red_free_in_each_view_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("original") << "original";
    QTest::newRow("procesada") << "procesada";
    QTest::newRow("clahe") << "clahe";
}

void TestVistasClinicas::red_free_in_each_view()
{
    QFETCH(QString, mode);
    open(fundus_like());
    if (mode == QLatin1String("clahe")) {
        QTest::mouseClick(_window->caja_botones->clahe_buttons.value(2.0), Qt::LeftButton);
        wait_idle();
        QCOMPARE(_ctrl->current_mode, mode);
    } else {
        _ctrl->_on_toggle_view(mode);
    }
    const cv::Mat &image = mode == QLatin1String("original") ? _ctrl->orig_bgr
        : mode == QLatin1String("procesada")                 ? _ctrl->proc_bgr
                                                             : _ctrl->clahe_bgr;
    const QString label = panel()->lbl_mode->text();
    QVERIFY(identical(shown(), on_screen(image)));

    // The key G (as the toggle) turns the view grey: its green channel, nothing else.
    press(Qt::Key_G);
    QVERIFY(panel()->btn_red_free->isChecked());
    QVERIFY(identical(shown(), on_screen(funciones::green_as_grey(image))));
    QCOMPARE(panel()->lbl_mode->text(), label + QStringLiteral(" · ANERITRA"));
    QCOMPARE(_ctrl->current_mode, mode);

    // The cycle is unchanged and every view it reaches is red-free too.
    const QString next = mode == QLatin1String("original") ? "procesada" : "original";
    _ctrl->_on_toggle_view(next);
    QVERIFY(identical(shown(),
        on_screen(funciones::green_as_grey(next == QLatin1String("original") ? _ctrl->orig_bgr : _ctrl->proc_bgr))));
    QVERIFY(panel()->lbl_mode->text().endsWith(QStringLiteral(" · ANERITRA")));
    // A new restoration arrives grey as well.
    _ctrl->_on_toggle_view(QStringLiteral("procesada"));
    QTest::mouseClick(_window->caja_sliders->slider_q->btn_plus, Qt::LeftButton);
    wait_idle();
    QVERIFY(identical(shown(), on_screen(funciones::green_as_grey(_ctrl->proc_bgr))));

    // Off again: colour, and the label as specified.
    QTest::mouseClick(panel()->btn_red_free, Qt::LeftButton);
    QVERIFY(identical(shown(), on_screen(_ctrl->proc_bgr)));
    QCOMPARE(panel()->lbl_mode->text(), QStringLiteral("VISTA: PROCESADA"));
}

void TestVistasClinicas::red_free_is_saved_as_shown()
{
    open(fundus_like());
    press(Qt::Key_G);
    ModalAnswerer answers;
    answers.choose_file(_tmp.filePath("aneritra.png"));
    QTest::mouseClick(_window->caja_botones->btn_save, Qt::LeftButton);
    const cv::Mat saved = funciones::open_image_bgr(_tmp.filePath("aneritra.png")).image;
    QVERIFY(identical(saved, on_screen(funciones::green_as_grey(_ctrl->proc_bgr))));
    QVERIFY(identical(saved, shown()));
}

void TestVistasClinicas::split_shows_the_opened_picture_left_of_the_line()
{
    // No picture: the toggle does not stay on.
    press(Qt::Key_D);
    QVERIFY(!viewer()->split_active());
    QVERIFY(!panel()->btn_split->isChecked());

    open(fundus_like(400, 600));
    viewer()->actual_size();
    const QTransform zoom = viewer()->transform();
    press(Qt::Key_D);
    QVERIFY(viewer()->split_active());
    QCOMPARE(viewer()->split_position(), 0.5);
    // The left side is the opened picture; the main picture is the current view.
    QVERIFY(identical(funciones::qpixmap_to_cv_bgr(viewer()->split_before()), on_screen(_ctrl->orig_bgr)));
    QVERIFY(identical(shown(), on_screen(_ctrl->proc_bgr)));
    // What the view paints: left of the line the opened picture, right the restored one,
    // at the same place of the scene.
    const QImage painted = viewer()->viewport()->grab().toImage();
    const int mid_y = viewer()->viewport()->height() / 2;
    const int line_x = viewer()->viewport()->width() / 2;
    for (const int dx : { -40, 40 }) {
        const QPointF scene = viewer()->mapToScene(QPoint(line_x + dx, mid_y));
        const cv::Mat &expected = dx < 0 ? _ctrl->orig_bgr : _ctrl->proc_bgr;
        const cv::Vec3b bgr = expected.at<cv::Vec3b>(int(scene.y()), int(scene.x()));
        const QColor seen = painted.pixelColor(line_x + dx, mid_y);
        QVERIFY2(std::abs(seen.red() - bgr[2]) <= 2 && std::abs(seen.green() - bgr[1]) <= 2
                && std::abs(seen.blue() - bgr[0]) <= 2,
            qPrintable(QStringLiteral("%1: %2").arg(dx).arg(seen.name())));
    }

    // Dragging the line moves it and pans nothing.
    QWidget *vp = viewer()->viewport();
    const QPoint on_line(line_x, mid_y);
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, on_line);
    QMouseEvent move(QEvent::MouseMove, on_line + QPoint(-100, 20), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &move);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, on_line + QPoint(-100, 20));
    QVERIFY(std::abs(viewer()->split_position() - double(line_x - 100) / vp->width()) < 1e-9);
    QCOMPARE(viewer()->transform(), zoom);

    // Escape leaves, while nothing runs; so does the same key.
    press(Qt::Key_Escape);
    QVERIFY(!viewer()->split_active());
    QVERIFY(!panel()->btn_split->isChecked());
    press(Qt::Key_D);
    QVERIFY(viewer()->split_active());
    press(Qt::Key_D);
    QVERIFY(!viewer()->split_active());

    // While busy, Escape is Stop's and the split stays.
    press(Qt::Key_D);
    QSignalSpy stop(_window->caja_botones->btn_stop, &QPushButton::clicked);
    _ctrl->_set_busy(true, QStringLiteral("Procesando (Dehaze)…"));
    press(Qt::Key_Escape);
    QCOMPARE(stop.size(), 1);
    QVERIFY(viewer()->split_active());
    _ctrl->_set_busy(false);
    press(Qt::Key_Escape);
    QCOMPARE(stop.size(), 1);
    QVERIFY(!viewer()->split_active());
}

void TestVistasClinicas::zoom_level_and_its_keys()
{
    open(fundus_like(1200, 1600));
    _window->resize(1400, 800);
    QCoreApplication::processEvents();
    press(Qt::Key_0, Qt::ControlModifier);
    const double fitted = viewer()->transform().m11();
    QVERIFY(fitted < 1.0);
    QCOMPARE(panel()->lbl_zoom->text(), CajaImagenes::zoom_text(fitted));
    QVERIFY(panel()->lbl_zoom->text().endsWith(QStringLiteral(" %")));

    // Ctrl+1: one picture pixel per screen pixel, about the same centre.
    const QPointF centre = viewer()->mapToScene(viewer()->viewport()->rect().center());
    press(Qt::Key_1, Qt::ControlModifier);
    QCOMPARE(viewer()->transform().m11(), 1.0);
    QCOMPARE(panel()->lbl_zoom->text(), QStringLiteral("1:1"));
    const QPointF after = viewer()->mapToScene(viewer()->viewport()->rect().center());
    QVERIFY(std::abs(after.x() - centre.x()) <= 2 && std::abs(after.y() - centre.y()) <= 2);
    // Ctrl+1 is not the enhancement key 1.
    QVERIFY(_ctrl->clahe_bgr.empty());

    press(Qt::Key_Minus, Qt::ControlModifier);
    QCOMPARE(panel()->lbl_zoom->text(), QStringLiteral("87 %"));
    press(Qt::Key_0, Qt::ControlModifier);
    // Fitted again (the scroll bars of the 1:1 view may shift the fit a little).
    QVERIFY(std::abs(viewer()->transform().m11() - fitted) < 0.03);
    QCOMPARE(panel()->lbl_zoom->text(), CajaImagenes::zoom_text(viewer()->transform().m11()));
}

void TestVistasClinicas::clipping_warning_data()
{
    QTest::addColumn<bool>("strong");
    QTest::newRow("gentle setting") << false;
    QTest::newRow("strongest setting") << true;
}

void TestVistasClinicas::clipping_warning()
{
    QFETCH(bool, strong);
    // A flat field of view clips nothing at the gentlest setting; the strongest one
    // rings around its edge.
    cv::Mat img(200, 260, CV_8UC3, cv::Scalar(10, 10, 10));
    cv::circle(img, { 130, 100 }, 80, cv::Scalar(60, 120, 200), cv::FILLED);
    // Soft-edged for the gentle setting, which then leaves it whole.
    if (!strong)
        cv::GaussianBlur(img, img, cv::Size(), 6.0);
    open(img);
    CajaSliders *sliders = _window->caja_sliders;
    sliders->slider_p->setValue(strong ? 0.24 : 0.34);
    sliders->slider_q->setValue(strong ? 0.02 : 0.94);
    sliders->slider_k->setValue(strong ? 0.01 : 0.09);
    QTest::mouseClick(sliders->slider_k->btn_minus, Qt::LeftButton);
    QTest::mouseClick(sliders->slider_k->btn_plus, Qt::LeftButton);
    wait_idle();
    if (!strong) {
        // Back to the gentlest K after the two steps.
        sliders->slider_k->setValue(0.09);
        QTest::mouseClick(sliders->slider_k->btn_minus, Qt::LeftButton);
        QTest::mouseClick(sliders->slider_k->btn_plus, Qt::LeftButton);
        wait_idle();
    }
    const funciones::ClipShare share
        = funciones::clipped_share(_ctrl->proc_bgr, funciones::field_of_view_mask(_ctrl->orig_bgr));
    QCOMPARE(panel()->lbl_aviso->isVisibleTo(panel()), share.any > 0.01);
    QCOMPARE(share.any > 0.01, strong);
    if (strong) {
        const QString percent = QLocale(QLocale::Spanish).toString(share.any * 100.0, 'f', 1);
        QCOMPARE(panel()->lbl_aviso->text(), QStringLiteral("⚠ %1 % recortado").arg(percent));
        QVERIFY(panel()->lbl_aviso->toolTip().contains(percent));
        // The opened picture is not judged; back on the restored one the warning returns.
        _ctrl->_on_toggle_view(QStringLiteral("original"));
        QVERIFY(!panel()->lbl_aviso->isVisibleTo(panel()));
        _ctrl->_on_toggle_view(QStringLiteral("procesada"));
        QVERIFY(panel()->lbl_aviso->isVisibleTo(panel()));
        // A new picture starts without one.
        open(fundus_like(), QStringLiteral("b.png"));
        _ctrl->_on_toggle_view(QStringLiteral("original"));
        QVERIFY(!panel()->lbl_aviso->isVisibleTo(panel()));
    }
}

void TestVistasClinicas::auto_line_is_marked_once_the_sliders_leave_it()
{
    open(fundus_like());
    QTest::mouseClick(_window->caja_sliders->btn_auto, Qt::LeftButton);
    WAIT_VERIFY(!_window->caja_sliders->lbl_auto->text().isEmpty());
    wait_idle();
    CajaSliders *sliders = _window->caja_sliders;
    const QString chosen = sliders->lbl_auto->text();
    QVERIFY(!sliders->auto_stale());
    SliderFloat *q = sliders->slider_q;
    QPushButton *away = q->value() < 0.9 ? q->btn_plus : q->btn_minus;
    QPushButton *back = away == q->btn_plus ? q->btn_minus : q->btn_plus;
    QTest::mouseClick(away, Qt::LeftButton);
    QVERIFY(sliders->auto_stale());
    QVERIFY(sliders->lbl_auto->text() != chosen);
    wait_idle();
    QTest::mouseClick(back, Qt::LeftButton);
    QVERIFY(!sliders->auto_stale());
    QCOMPARE(sliders->lbl_auto->text(), chosen);
    wait_idle();
}

void TestVistasClinicas::dicom_line()
{
    const QString dicom = _fixtures.path(QStringLiteral("colour_jpeg"));
    QVERIFY2(!dicom.isEmpty(), qPrintable(_fixtures.last_error));
    QVERIFY(_ctrl->open_path(dicom));
    wait_idle();
    const QString line = _window->caja_sliders->lbl_dicom->text();
    const QString tooltip = _window->caja_botones->lbl_file->toolTip();
    QVERIFY2(line.startsWith(QStringLiteral("Paciente LUM-0042 · OD · ")), qPrintable(line));
    QVERIFY2(tooltip.startsWith(dicom + QStringLiteral("\nPaciente (ID): LUM-0042\nOjo: derecho (OD)\n")),
        qPrintable(tooltip));
    QVERIFY(tooltip.contains(QStringLiteral("Fecha de adquisición: ")));
    const QRegularExpression date(QStringLiteral("\\d\\d/\\d\\d/\\d{4}$"));
    QVERIFY2(date.match(line).hasMatch(), qPrintable(line));

    // Another picture, not DICOM: the line goes.
    open(fundus_like());
    QVERIFY(_window->caja_sliders->lbl_dicom->text().isEmpty());
    QVERIFY(!_window->caja_botones->lbl_file->toolTip().contains(QStringLiteral("Paciente")));
}

void TestVistasClinicas::keyboard_comes_back_after_work()
{
    open(fundus_like());
    SliderFloat *p = _window->caja_sliders->slider_p;
    p->slider->setFocus(Qt::MouseFocusReason);
    QVERIFY(p->slider->hasFocus());
    const int restorations = _ctrl->ctrl_proc.latest_job_id();
    // A step from the keyboard starts a restoration, which disables the slider for
    // its run; the slider has the keyboard again afterwards.
    press(Qt::Key_Right);
    WAIT_VERIFY(_ctrl->ctrl_proc.latest_job_id() == restorations + 1);
    wait_idle();
    QVERIFY(p->slider->hasFocus());
    QCOMPARE(p->value(), 0.36);
    // The next Right steps p again instead of opening another picture.
    press(Qt::Key_Right);
    WAIT_VERIFY(_ctrl->ctrl_proc.latest_job_id() == restorations + 2);
    wait_idle();
    QCOMPARE(p->value(), 0.38);
    QVERIFY(p->slider->hasFocus());

    // The busy state takes the keyboard from the slider and gives it back.
    _ctrl->_set_busy(true, QStringLiteral("Procesando (Dehaze)…"));
    QVERIFY(!p->slider->hasFocus());
    _ctrl->_set_busy(true, QStringLiteral("Cancelando…"));
    _ctrl->_set_busy(false);
    QVERIFY(p->slider->hasFocus());
    // Moved by the user meanwhile: the keyboard stays where the user put it.
    _ctrl->_set_busy(true, QStringLiteral("Procesando (Dehaze)…"));
    viewer()->setFocus(Qt::MouseFocusReason);
    _ctrl->_set_busy(false);
    QVERIFY(viewer()->hasFocus());
    // A save's write gives it back too.
    p->slider->setFocus(Qt::MouseFocusReason);
    ModalAnswerer answers;
    answers.choose_file(_tmp.filePath("guardada.png"));
    QTest::mouseClick(_window->caja_botones->btn_save, Qt::LeftButton);
    QVERIFY(QFile::exists(_tmp.filePath("guardada.png")));
    // The window's keyboard is the slider's again, and with the window active it has it.
    QCOMPARE(_window->focusWidget(), p->slider);
    QApplication::setActiveWindow(_window.get());
    QVERIFY(QTest::qWaitForWindowActive(_window.get(), test_wait::hang_ms));
    QVERIFY(p->slider->hasFocus());
}

QTEST_MAIN(TestVistasClinicas)
#include "tst_vistas_clinicas.moc"
