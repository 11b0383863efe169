#include "../common/test_images.h"
#include "../common/waits.h"
#include "controladores/controlador_general.h"
#include "funciones/imagen_pixmap.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/clahe.h"
#include "funciones/restauracion/dehaze.h"
#include "modal.h"
#include "vista/about_dialog.h"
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

#include <opencv2/imgproc.hpp>

#include <functional>
#include <memory>

namespace {

// A small picture with structure, so restoration and enhancement both change it.
cv::Mat fixture(int rows, int cols, int seed = 1)
{
    cv::Mat img(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(img, cv::RNG::UNIFORM, 40, 200);
    cv::GaussianBlur(img, img, cv::Size(7, 7), 3.0);
    cv::circle(img, cv::Point(cols / 2, rows / 2), std::min(rows, cols) / 4, cv::Scalar(20, 90, 230), -1);
    return img;
}

// Large enough that a restoration started by the test is still computing when the
// test acts right after the start, even on a fast machine.
cv::Mat large_fixture()
{
    return fixture(1200, 1600, 5);
}

} // namespace

class TestControladorGeneral : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void starts_empty();
    void opening_shows_original_then_restoration();
    void two_releases_30_ms_apart_run_once();
    void releases_without_image_or_while_running_start_nothing();
    void right_click_cycles_available_views();
    void later_restoration_respects_the_view_data();
    void later_restoration_respects_the_view();
    void enhancement_runs_on_the_restored_image();
    void stop_abandons_a_run();
    void refused_requests_while_running();
    void failures_are_shown_with_their_titles_data();
    void failures_are_shown_with_their_titles();
    void navigation_through_the_folder();
    void save_suggests_the_parameters_and_writes_the_picture();
    void failed_save_keeps_existing_file();
    void cancelled_open_keeps_everything();
    void pending_release_waits_for_the_about_dialog();
    void user_interface_keeps_running_during_a_restoration();
    void retunes_reuse_the_spectra_of_the_opened_image();
    void open_path_opens_as_the_dialog_does();
    void open_path_of_an_unreadable_file_reports_it();
    void dropped_file_opens_unless_a_job_runs();
    void holding_space_shows_the_opened_picture();
    void holding_space_does_nothing_while_a_job_runs();
    void keys_act_as_their_buttons();
    void shown_pictures_are_the_results_data();
    void shown_pictures_are_the_results();
    void stale_result_never_reaches_the_viewer();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<VentanaPrincipal> _window;
    std::unique_ptr<ControladorGeneral> _ctrl;
    QByteArray _saved_home;

    QString in_tmp(const QString &name) const { return _tmp->filePath(name); }
    CajaBotones *toolbar() const { return _window->caja_botones; }
    ImageViewer *viewer() const { return _window->caja_imagenes->viewer; }
    BusyOverlay *overlay() const { return _window->findChild<BusyOverlay *>(); }
    cv::Mat shown() const { return funciones::qpixmap_to_cv_bgr(viewer()->_pixmap_item->pixmap()); }
    QString mode_label() const { return _window->caja_imagenes->lbl_mode->text(); }
    void open(const QString &path);
    void open_and_restore(const QString &path);
    void wait_idle();
    [[nodiscard]] bool when_debounce_fires(const std::function<void()> &act);
    void right_click();
    void release_slider(SliderFloat *slider) { emit slider->releasedFloat(); }
};

void TestControladorGeneral::initTestCase()
{
    _saved_home = qgetenv("HOME");
}

void TestControladorGeneral::init()
{
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
    QVERIFY(QDir().mkpath(in_tmp("home/Desktop")));
    qputenv("HOME", QFile::encodeName(in_tmp("home")));
    _window = std::make_unique<VentanaPrincipal>();
    _ctrl = std::make_unique<ControladorGeneral>(*_window);
    _window->resize(1000, 700);
    _window->show();
    QVERIFY(QTest::qWaitForWindowExposed(_window.get(), test_wait::hang_ms));
}

void TestControladorGeneral::cleanup()
{
    // Never leave a job running into the next test.
    WAIT_VERIFY(!_ctrl->ctrl_proc.is_running());
    _ctrl.reset();
    _window.reset();
    qputenv("HOME", _saved_home);
}

void TestControladorGeneral::open(const QString &path)
{
    ModalAnswerer answers;
    answers.choose_file(path);
    QTest::mouseClick(toolbar()->btn_upload, Qt::LeftButton);
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].title, QStringLiteral("Selecciona imagen"));
}

void TestControladorGeneral::wait_idle()
{
    WAIT_VERIFY(!_ctrl->ctrl_proc.is_running());
}

// Runs `act` the moment the pending debounce has started its restoration, before
// this thread does anything else: that job is surely running then, whatever the
// size of its picture and the speed of the machine. False if it never fires.
bool TestControladorGeneral::when_debounce_fires(const std::function<void()> &act)
{
    bool done = false;
    // After the controller's own connection, so it runs after the start.
    const auto hook = QObject::connect(&_ctrl->debounce, &QTimer::timeout, [&] {
        act();
        done = true;
    });
    const bool fired = test_wait::until([&done] { return done; });
    QObject::disconnect(hook);
    return fired;
}

void TestControladorGeneral::open_and_restore(const QString &path)
{
    open(path);
    wait_idle();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
}

void TestControladorGeneral::right_click()
{
    QTest::mouseClick(viewer()->viewport(), Qt::RightButton, {}, viewer()->viewport()->rect().center());
}

void TestControladorGeneral::starts_empty()
{
    QVERIFY(toolbar()->btn_upload->isEnabled());
    QVERIFY(toolbar()->btn_save->isEnabled());
    QVERIFY(toolbar()->btn_about->isEnabled());
    QVERIFY(!toolbar()->btn_prev->isEnabled());
    QVERIFY(!toolbar()->btn_next->isEnabled());
    QVERIFY(!toolbar()->btn_stop->isEnabled());
    for (QPushButton *b : toolbar()->clahe_buttons)
        QVERIFY(!b->isEnabled());
    QSignalSpy toggles(viewer(), &ImageViewer::toggle_requested);
    right_click();
    QCOMPARE(toggles.count(), 0);
    QCOMPARE(_ctrl->current_mode, QStringLiteral("original"));
    QVERIFY(_ctrl->orig_bgr.empty());
}

void TestControladorGeneral::opening_shows_original_then_restoration()
{
    const cv::Mat img = fixture(300, 400);
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), img));
    _window->caja_sliders->slider_p->setValue(0.26);
    _window->caja_sliders->slider_k->setValue(0.01);

    open(in_tmp("ojo.png"));
    // At once: the opened picture, reset parameters, the first run under way.
    QVERIFY(identical(shown(), img));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: ORIGINAL"));
    QCOMPARE(_window->caja_sliders->slider_p->value(), 0.34);
    QCOMPARE(_window->caja_sliders->slider_q->value(), 0.6);
    QCOMPARE(_window->caja_sliders->slider_k->value(), 0.07);
    QVERIFY(_ctrl->ctrl_proc.is_running());
    QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), 1);
    QVERIFY(overlay()->isVisible());
    QCOMPARE(overlay()->lbl->text(), QStringLiteral("Procesando (Dehaze)…"));
    QVERIFY(toolbar()->btn_stop->isEnabled());
    QVERIFY(!toolbar()->btn_upload->isEnabled());
    QVERIFY(!_window->caja_sliders->slider_q->isEnabled());
    QCOMPARE(toolbar()->full_filename_text(), QStringLiteral("📷 ojo.png"));

    // The user zooms while it runs; the result keeps the zoom (the centre is
    // checked where nothing runs concurrently, in the view-cycling test).
    viewer()->scale(4.0, 4.0);
    const QTransform zoom = viewer()->transform();

    wait_idle();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
    QCOMPARE(viewer()->current_mode(), QStringLiteral("procesada"));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: PROCESADA"));
    const cv::Mat expected = funciones::restore_image_frequency_domain(img, 0.34, 0.6, 0.07);
    QVERIFY(identical(_ctrl->proc_bgr, expected));
    QVERIFY(identical(shown(), expected));
    QCOMPARE(viewer()->transform(), zoom);
    QVERIFY(!overlay()->isVisible());
    QVERIFY(toolbar()->btn_upload->isEnabled());
    QVERIFY(!toolbar()->btn_stop->isEnabled());
    for (QPushButton *b : toolbar()->clahe_buttons)
        QVERIFY(b->isEnabled());
    // Alone in its folder: no neighbours.
    QVERIFY(!toolbar()->btn_prev->isEnabled() && !toolbar()->btn_next->isEnabled());
    QCloseEvent close;
    QApplication::sendEvent(_window.get(), &close);
    QVERIFY(close.isAccepted());
}

void TestControladorGeneral::two_releases_30_ms_apart_run_once()
{
    const cv::Mat img = fixture(120, 160);
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), img));
    open_and_restore(in_tmp("ojo.png"));
    const int before = _ctrl->ctrl_proc.latest_job_id();

    SliderFloat *p = _window->caja_sliders->slider_p;
    // The second release comes from a 30 ms timer started before the first release,
    // so it falls inside the first one's 50 ms debounce however late a busy machine
    // fires either (a thread's timers fire in the order they fall due).
    bool second_released = false;
    bool pending_after_second = false;
    int jobs_after_second = -1;
    QTimer::singleShot(30, Qt::PreciseTimer, p, [&] {
        QTest::mouseClick(p->btn_plus, Qt::LeftButton);
        pending_after_second = _ctrl->debounce.isActive();
        jobs_after_second = _ctrl->ctrl_proc.latest_job_id();
        second_released = true;
    });
    QTest::mouseClick(p->btn_plus, Qt::LeftButton);
    QVERIFY(_ctrl->debounce.isActive());
    WAIT_VERIFY(second_released);
    QVERIFY(pending_after_second);
    QCOMPARE(jobs_after_second, before);
    WAIT_COMPARE(_ctrl->ctrl_proc.latest_job_id(), before + 1);
    wait_idle();
    QVERIFY(test_wait::timers_due_within(120)); // long past a second debounce
    QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), before + 1);
    // The run used the values on screen when it started.
    QVERIFY(identical(_ctrl->proc_bgr, funciones::restore_image_frequency_domain(img, 0.38, 0.6, 0.07)));
    QVERIFY(identical(shown(), _ctrl->proc_bgr)); // the view was "procesada": replaced in place
}

void TestControladorGeneral::releases_without_image_or_while_running_start_nothing()
{
    release_slider(_window->caja_sliders->slider_q);
    QVERIFY(!_ctrl->debounce.isActive());
    QVERIFY(test_wait::timers_due_within(80));
    QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), 0);

    // The job counts as running until its end reaches this thread, so the release
    // right after the open meets it running, however fast it computes.
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), fixture(120, 160)));
    open(in_tmp("ojo.png"));
    QVERIFY(_ctrl->ctrl_proc.is_running());
    release_slider(_window->caja_sliders->slider_q);
    QVERIFY(!_ctrl->debounce.isActive());
    wait_idle();
    QVERIFY(test_wait::timers_due_within(80));
    QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), 1);
}

void TestControladorGeneral::right_click_cycles_available_views()
{
    const cv::Mat img = fixture(300, 400);
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), img));
    open_and_restore(in_tmp("ojo.png"));

    // Zoomed in and panned to an inner point: every change of picture keeps both,
    // however many times the views are cycled.
    viewer()->scale(4.0, 4.0);
    viewer()->centerOn(210.0, 140.0);
    QCoreApplication::processEvents(); // scroll bars appear; nothing is running
    const QTransform zoom = viewer()->transform();
    const auto view_centre = [this] {
        return viewer()->viewportTransform().inverted().map(QRectF(viewer()->viewport()->rect()).center());
    };
    const QPointF centre = view_centre();
    for (int i = 0; i < 20; ++i)
        right_click();
    QCOMPARE(viewer()->transform(), zoom);
    QVERIFY2(QLineF(view_centre(), centre).length() <= 0.25,
        qPrintable(QStringLiteral("%1,%2 -> %3,%4")
                       .arg(centre.x())
                       .arg(centre.y())
                       .arg(view_centre().x())
                       .arg(view_centre().y())));

    right_click();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("original"));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: ORIGINAL"));
    QVERIFY(identical(shown(), img));
    right_click();
    QCOMPARE(mode_label(), QStringLiteral("VISTA: PROCESADA"));
    QVERIFY(identical(shown(), _ctrl->proc_bgr));

    // A request for a view whose image is absent records the mode only.
    _ctrl->_on_toggle_view(QStringLiteral("clahe"));
    QCOMPARE(_ctrl->current_mode, QStringLiteral("clahe"));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: PROCESADA"));
    QVERIFY(identical(shown(), _ctrl->proc_bgr));
}

void TestControladorGeneral::later_restoration_respects_the_view_data()
{
    QTest::addColumn<QString>("view_before");
    QTest::addColumn<QString>("view_after");
    QTest::newRow("original stays") << "original"
                                    << "original";
    QTest::newRow("procesada replaced in place") << "procesada"
                                                 << "procesada";
    QTest::newRow("clahe falls back") << "clahe"
                                      << "procesada";
}

void TestControladorGeneral::later_restoration_respects_the_view()
{
    QFETCH(QString, view_before);
    QFETCH(QString, view_after);
    const cv::Mat img = fixture(100, 130);
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), img));
    open_and_restore(in_tmp("ojo.png"));
    if (view_before == "clahe") {
        QTest::mouseClick(toolbar()->clahe_buttons.value(2.0), Qt::LeftButton);
        wait_idle();
        QCOMPARE(_ctrl->current_mode, QStringLiteral("clahe"));
    } else if (view_before == "original") {
        right_click();
    }
    QCOMPARE(_ctrl->current_mode, view_before);
    const cv::Mat before = shown();

    QTest::mouseClick(_window->caja_sliders->slider_k->btn_minus, Qt::LeftButton); // 0.07 -> 0.04
    WAIT_COMPARE(_ctrl->ctrl_proc.latest_job_id(), 2);
    wait_idle();
    const cv::Mat expected = funciones::restore_image_frequency_domain(img, 0.34, 0.6, 0.04);
    QVERIFY(identical(_ctrl->proc_bgr, expected));
    QCOMPARE(_ctrl->current_mode, view_after);
    QVERIFY(_ctrl->clahe_bgr.empty());
    QVERIFY(!_ctrl->clahe_clip_selected.has_value());
    for (QPushButton *b : toolbar()->clahe_buttons)
        QVERIFY(!b->isChecked());
    if (view_after == "original") {
        QVERIFY(identical(shown(), before));
        QCOMPARE(mode_label(), QStringLiteral("VISTA: ORIGINAL"));
        right_click(); // the new result is reachable
        QVERIFY(identical(shown(), expected));
    } else {
        QVERIFY(identical(shown(), expected));
        QCOMPARE(mode_label(), QStringLiteral("VISTA: PROCESADA"));
        // The enhanced view has left the cycle.
        right_click();
        right_click();
        QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
    }
}

void TestControladorGeneral::enhancement_runs_on_the_restored_image()
{
    const cv::Mat img = fixture(150, 170);
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), img));
    open_and_restore(in_tmp("ojo.png"));
    right_click(); // on "original": an accepted enhancement still switches to "clahe"
    viewer()->scale(1.5, 1.5);
    const QTransform zoom = viewer()->transform();

    QTest::mouseClick(toolbar()->clahe_buttons.value(1.0), Qt::LeftButton);
    QVERIFY(_ctrl->ctrl_proc.is_running());
    QCOMPARE(overlay()->lbl->text(), QStringLiteral("Procesando (CLAHE)…"));
    QCOMPARE(_ctrl->clahe_clip_selected, std::optional<double>(1.0));
    wait_idle();
    QCOMPARE(_ctrl->ctrl_proc.latest_clahe_job_id(), 1);
    QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), 1);
    QCOMPARE(_ctrl->current_mode, QStringLiteral("clahe"));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: CLAHE"));
    QVERIFY(identical(_ctrl->clahe_bgr, funciones::apply_clahe_bgr(_ctrl->proc_bgr, 1.0)));
    QVERIFY(identical(shown(), _ctrl->clahe_bgr));
    QCOMPARE(viewer()->transform(), zoom);

    // A second level starts again from the restoration, it does not stack.
    QTest::mouseClick(toolbar()->clahe_buttons.value(2.0), Qt::LeftButton);
    wait_idle();
    QCOMPARE(_ctrl->ctrl_proc.latest_clahe_job_id(), 2);
    QVERIFY(identical(_ctrl->clahe_bgr, funciones::apply_clahe_bgr(_ctrl->proc_bgr, 2.0)));
    QVERIFY(toolbar()->clahe_buttons.value(2.0)->isChecked());

    right_click();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("original"));
    right_click();
    right_click();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("clahe"));
}

void TestControladorGeneral::stop_abandons_a_run()
{
    _ctrl->_on_stop(); // nothing runs: nothing happens
    QVERIFY(!overlay()->isVisible());

    // Stopped right after the start, long before its computation ends.
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("grande.bmp"), large_fixture()));
    open(in_tmp("grande.bmp"));
    QVERIFY(_ctrl->ctrl_proc.is_running());
    QTest::mouseClick(toolbar()->btn_stop, Qt::LeftButton);
    QCOMPARE(overlay()->lbl->text(), QStringLiteral("Cancelando…"));
    QVERIFY(overlay()->isVisible());
    ModalAnswerer answers;
    answers.dismiss();
    QCloseEvent close;
    QApplication::sendEvent(_window.get(), &close); // refused while the run ends
    QVERIFY(!close.isAccepted());
    QCOMPARE(answers.seen.value(0).title, QStringLiteral("Proceso en curso"));

    wait_idle();
    WAIT_VERIFY(!overlay()->isVisible());
    QVERIFY(_ctrl->proc_bgr.empty());
    QCOMPARE(_ctrl->ctrl_proc.kept_spectra_bytes(), std::size_t(0)); // the stopped run kept nothing
    QCOMPARE(_ctrl->current_mode, QStringLiteral("original"));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: ORIGINAL"));
    QVERIFY(identical(shown(), _ctrl->orig_bgr));
    for (QPushButton *b : toolbar()->clahe_buttons)
        QVERIFY(!b->isEnabled());
    QVERIFY(toolbar()->btn_upload->isEnabled());
    QCOMPARE(overlay()->lbl->text(), QStringLiteral("Procesando…"));
}

void TestControladorGeneral::refused_requests_while_running()
{
    // A picture in a folder with neighbours, restored once; then a slider release
    // starts a second restoration, and the requests come while it runs.
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("a.png"), fixture(120, 160, 1)));
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("b.png"), fixture(120, 160, 2)));
    open_and_restore(in_tmp("a.png"));
    QVERIFY(_ctrl->ctrl_open.has_next());
    release_slider(_window->caja_sliders->slider_p);
    bool running = false;
    int jobs_at_start = -1;
    bool debounce_pending = true;
    int jobs = -1;
    int enhancements = -1;
    bool clip_chosen = true;
    QString file;
    QVERIFY(when_debounce_fires([&] {
        running = _ctrl->ctrl_proc.is_running();
        jobs_at_start = _ctrl->ctrl_proc.latest_job_id();
        _ctrl->_run_dehaze_from_ui(false);
        _ctrl->_on_clahe(1.5);
        _ctrl->_on_next_image();
        _ctrl->_on_any_slider();
        debounce_pending = _ctrl->debounce.isActive();
        jobs = _ctrl->ctrl_proc.latest_job_id();
        enhancements = _ctrl->ctrl_proc.latest_clahe_job_id();
        clip_chosen = _ctrl->clahe_clip_selected.has_value();
        file = funciones::path_file_name(_ctrl->ctrl_open.file_path);
    }));
    QVERIFY(running);
    QCOMPARE(jobs_at_start, 2);
    QVERIFY(!debounce_pending);
    QCOMPARE(jobs, 2);
    QCOMPARE(enhancements, 0);
    QVERIFY(!clip_chosen);
    QCOMPARE(file, QStringLiteral("a.png"));
    wait_idle();
}

void TestControladorGeneral::failures_are_shown_with_their_titles_data()
{
    QTest::addColumn<bool>("enhancement");
    QTest::addColumn<QString>("title");
    QTest::newRow("restoration") << false << "Error de procesamiento";
    QTest::newRow("enhancement") << true << "Error CLAHE";
}

void TestControladorGeneral::failures_are_shown_with_their_titles()
{
    QFETCH(bool, enhancement);
    QFETCH(QString, title);
    const cv::Mat img = fixture(60, 80);
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("a.png"), img));
    open_and_restore(in_tmp("a.png"));
    if (enhancement) {
        QTest::mouseClick(toolbar()->clahe_buttons.value(0.5), Qt::LeftButton);
        wait_idle();
    }
    const cv::Mat picture = shown();
    const QString mode = _ctrl->current_mode;

    // A failure of the latest job: the controls are free again before the box shows.
    _ctrl->_set_busy(true, QStringLiteral("Procesando…"));
    bool upload_enabled_under_box = false;
    ModalAnswerer answers;
    answers.inspect_then_dismiss([&](QWidget *) { upload_enabled_under_box = toolbar()->btn_upload->isEnabled(); });
    if (enhancement)
        _ctrl->_on_clahe_error(_ctrl->ctrl_proc.latest_clahe_job_id(), QStringLiteral("sin memoria"));
    else
        _ctrl->_on_dehaze_error(_ctrl->ctrl_proc.latest_job_id(), QStringLiteral("sin memoria"));
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].title, title);
    QCOMPARE(answers.seen[0].text, QStringLiteral("sin memoria"));
    QCOMPARE(answers.seen[0].icon, QStringLiteral("critical"));
    QCOMPARE(answers.seen[0].parent, _window.get());
    QVERIFY(upload_enabled_under_box);
    QVERIFY(identical(shown(), picture));
    QCOMPARE(_ctrl->current_mode, mode);

    // An older job's failure is dropped without a word.
    if (enhancement)
        _ctrl->_on_clahe_error(_ctrl->ctrl_proc.latest_clahe_job_id() - 1, QStringLiteral("viejo"));
    else
        _ctrl->_on_dehaze_error(_ctrl->ctrl_proc.latest_job_id() - 1, QStringLiteral("viejo"));
    QCOMPARE(answers.seen.size(), 1);
    QVERIFY(answers.unexpected.isEmpty());
}

void TestControladorGeneral::navigation_through_the_folder()
{
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("b.png"), fixture(50, 60, 1)));
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("A.jpg"), fixture(40, 70, 2)));
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("c.TIF"), fixture(30, 80, 3)));
    QFile notes(in_tmp("notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.close();

    open_and_restore(in_tmp("b.png"));
    QVERIFY(toolbar()->btn_prev->isEnabled());
    QVERIFY(toolbar()->btn_next->isEnabled());

    QTest::mouseClick(toolbar()->btn_next, Qt::LeftButton);
    QCOMPARE(funciones::path_file_name(_ctrl->ctrl_open.file_path), QStringLiteral("c.TIF"));
    QCOMPARE(toolbar()->full_filename_text(), QStringLiteral("📷 c.TIF"));
    QCOMPARE(_ctrl->orig_bgr.size(), cv::Size(80, 30));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: ORIGINAL"));
    QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), 2);
    wait_idle();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
    QVERIFY(!toolbar()->btn_next->isEnabled());
    QVERIFY(toolbar()->btn_prev->isEnabled());

    QTest::mouseClick(toolbar()->btn_prev, Qt::LeftButton);
    wait_idle();
    QTest::mouseClick(toolbar()->btn_prev, Qt::LeftButton);
    wait_idle();
    QCOMPARE(funciones::path_file_name(_ctrl->ctrl_open.file_path), QStringLiteral("A.jpg"));
    QVERIFY(!toolbar()->btn_prev->isEnabled());
    QVERIFY(toolbar()->btn_next->isEnabled());
}

void TestControladorGeneral::save_suggests_the_parameters_and_writes_the_picture()
{
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("retina_07.JPG"), fixture(90, 120)));
    open_and_restore(in_tmp("retina_07.JPG"));
    QTest::mouseClick(toolbar()->clahe_buttons.value(1.0), Qt::LeftButton);
    wait_idle();
    right_click(); // save the "original" view: the name still carries the clip

    ModalAnswerer answers;
    answers.then([&](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        QVERIFY(dialog);
        static_cast<QDialog *>(dialog)->accept(); // keep the suggested name
    });
    QTest::mouseClick(toolbar()->btn_save, Qt::LeftButton);
    QCOMPARE(answers.seen.size(), 1);
    const QString name = QStringLiteral("retina_07_p_0.34_q_0.6_k_0.07_clahe_1.JPG");
    QCOMPARE(answers.seen[0].text, name);
    const QString saved = in_tmp("home/Desktop/") + name;
    const cv::Mat back = funciones::cv_imread_unicode(saved);
    QCOMPARE(back.size(), cv::Size(120, 90));
    QVERIFY(cv::norm(back, _ctrl->orig_bgr, cv::NORM_L1) / double(back.total() * 3) < 3.0); // JPEG, close
    QVERIFY(!QFile::exists(saved + ".tmp"));
    QCOMPARE(_ctrl->current_mode, QStringLiteral("original"));
    QVERIFY(!overlay()->isVisible());
}

void TestControladorGeneral::failed_save_keeps_existing_file()
{
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), fixture(40, 50)));
    open_and_restore(in_tmp("ojo.png"));
    const QString target = in_tmp("home/Desktop/informe.txt");
    QFile existing(target);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("informe");
    existing.close();

    ModalAnswerer answers;
    answers.choose_file(target);
    answers.answer_yes();
    answers.dismiss();
    QTest::mouseClick(toolbar()->btn_save, Qt::LeftButton);
    QCOMPARE(answers.seen.size(), 3);
    QCOMPARE(answers.seen[2].text, QStringLiteral("No se pudo guardar la imagen."));
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QCOMPARE(existing.readAll(), QByteArray("informe"));
    QVERIFY(!QFile::exists(target + ".tmp"));
    QVERIFY(toolbar()->btn_save->isEnabled());
}

void TestControladorGeneral::cancelled_open_keeps_everything()
{
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), fixture(40, 50)));
    open_and_restore(in_tmp("ojo.png"));
    const cv::Mat proc = _ctrl->proc_bgr;
    ModalAnswerer answers;
    answers.cancel_dialog();
    QTest::mouseClick(toolbar()->btn_upload, Qt::LeftButton);
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(_ctrl->proc_bgr.data, proc.data);
    QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
    QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), 1);
}

void TestControladorGeneral::pending_release_waits_for_the_about_dialog()
{
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), fixture(40, 50)));
    open_and_restore(in_tmp("ojo.png"));

    // Released, then About within the debounce: no run starts under the dialog, and
    // the release is carried out once it closes.
    int jobs_under_dialog = -1;
    QString dialog_class;
    ModalAnswerer answers;
    bool waited = false;
    answers.inspect_then_dismiss([&](QWidget *w) {
        dialog_class = QString::fromLatin1(w->metaObject()->className());
        waited = test_wait::timers_due_within(150); // long past the debounce
        jobs_under_dialog = _ctrl->ctrl_proc.latest_job_id();
    });
    QTest::mouseClick(_window->caja_sliders->slider_q->btn_plus, Qt::LeftButton);
    QTest::mouseClick(toolbar()->btn_about, Qt::LeftButton);
    QCOMPARE(dialog_class, QStringLiteral("AboutDialog"));
    QVERIFY(waited);
    QCOMPARE(jobs_under_dialog, 1);
    WAIT_COMPARE(_ctrl->ctrl_proc.latest_job_id(), 2);
    wait_idle();
    QVERIFY(identical(_ctrl->proc_bgr, funciones::restore_image_frequency_domain(_ctrl->orig_bgr, 0.34, 0.62, 0.07)));
}

void TestControladorGeneral::user_interface_keeps_running_during_a_restoration()
{
    // The filter runs on the worker thread while this thread keeps serving its
    // timers: a ticker of 1 ms goes on firing between the start and the result.
    // Counted in ticks, not in time: a slow or busy machine only adds ticks, while
    // a filter run on this thread, or this thread waiting for it, leaves none.
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("grande.bmp"), large_fixture()));
    open(in_tmp("grande.bmp"));
    QVERIFY(_ctrl->ctrl_proc.is_running());
    int ticks = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // Only while the filter runs: showing its result afterwards is this
        // thread's own work.
        if (_ctrl->proc_bgr.empty())
            ++ticks;
    });
    ticker.start(1);
    const QDeadlineTimer hang(test_wait::hang_ms);
    while (_ctrl->ctrl_proc.is_running() && !hang.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ticker.stop();
    QVERIFY(!_ctrl->ctrl_proc.is_running());
    QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
}

void TestControladorGeneral::retunes_reuse_the_spectra_of_the_opened_image()
{
    // A real photograph, in a folder of them.
    open_and_restore(test_photograph("hrf_01_h_1051x701.jpg"));
    QVERIFY(_ctrl->ctrl_proc.holds_spectra_of(_ctrl->orig_bgr));
    const std::weak_ptr<const funciones::ImageSpectra> set = _ctrl->ctrl_proc.spectra_set();
    QVERIFY(!set.expired());

    // Re-tunes: each result that of a fresh restoration, read from the same set.
    QTest::mouseClick(_window->caja_sliders->slider_k->btn_minus, Qt::LeftButton); // K 0.04
    WAIT_COMPARE(_ctrl->ctrl_proc.latest_job_id(), 2);
    wait_idle();
    QVERIFY(identical(_ctrl->proc_bgr, funciones::restore_image_frequency_domain(_ctrl->orig_bgr, 0.34, 0.6, 0.04)));
    QVERIFY(identical(shown(), _ctrl->proc_bgr));
    QTest::mouseClick(_window->caja_sliders->slider_q->btn_minus, Qt::LeftButton); // q 0.58
    WAIT_COMPARE(_ctrl->ctrl_proc.latest_job_id(), 3);
    wait_idle();
    QVERIFY(identical(_ctrl->proc_bgr, funciones::restore_image_frequency_domain(_ctrl->orig_bgr, 0.34, 0.58, 0.04)));
    QVERIFY(_ctrl->ctrl_proc.spectra_set().lock() == set.lock());

    // An enhancement leaves them as they are.
    QTest::mouseClick(toolbar()->clahe_buttons.value(1.5), Qt::LeftButton);
    wait_idle();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("clahe"));
    QVERIFY(_ctrl->ctrl_proc.spectra_set().lock() == set.lock());
    QVERIFY(_ctrl->ctrl_proc.holds_spectra_of(_ctrl->orig_bgr));

    // Stepping to the neighbour frees them before its first restoration runs.
    const cv::Mat previous = _ctrl->orig_bgr;
    QTest::mouseClick(toolbar()->btn_prev, Qt::LeftButton);
    QCOMPARE(funciones::path_file_name(_ctrl->ctrl_open.file_path), QStringLiteral("fives_37_A_hazy_700x605.tif"));
    QVERIFY(_ctrl->ctrl_proc.is_running());
    QVERIFY(set.expired());
    wait_idle();
    QVERIFY(_ctrl->ctrl_proc.holds_spectra_of(_ctrl->orig_bgr));
    QVERIFY(!_ctrl->ctrl_proc.holds_spectra_of(previous));
    QVERIFY(identical(_ctrl->proc_bgr, funciones::restore_image_frequency_domain(_ctrl->orig_bgr, 0.34, 0.6, 0.07)));

    // Opening another file does the same.
    const std::weak_ptr<const funciones::ImageSpectra> second = _ctrl->ctrl_proc.spectra_set();
    QVERIFY(!second.expired());
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), fixture(70, 90)));
    open(in_tmp("ojo.png"));
    QVERIFY(second.expired());
    wait_idle();
    QVERIFY(_ctrl->ctrl_proc.holds_spectra_of(_ctrl->orig_bgr));
}

void TestControladorGeneral::shown_pictures_are_the_results_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("depth");
    QTest::newRow("8-bit") << "ojo.png" << CV_8U;
    QTest::newRow("16-bit") << "ojo16.png" << CV_16U;
    QTest::newRow("float") << "ojo.tif" << CV_32F;
}

// The pictures that the jobs make for the viewer are those the conversion of the
// stored results gives: restorations of every sample type, and the enhancement.
void TestControladorGeneral::shown_pictures_are_the_results()
{
    QFETCH(QString, name);
    QFETCH(int, depth);
    cv::Mat img = fixture(90, 121);
    std::vector<int> params;
    if (depth == CV_16U) {
        img.convertTo(img, CV_16UC3, 257.0);
    } else if (depth == CV_32F) {
        img.convertTo(img, CV_32FC3, 1.0 / 255.0);
        params = { cv::IMWRITE_TIFF_COMPRESSION, 1 };
    }
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp(name), img, params));
    const auto on_screen = [this] { return viewer()->_pixmap_item->pixmap().toImage(); };
    const auto converted = [](const cv::Mat &image) { return funciones::cv_bgr_to_qpixmap(image).toImage(); };

    open_and_restore(in_tmp(name));
    QCOMPARE(_ctrl->proc_bgr.depth(), depth);
    QCOMPARE(on_screen(), converted(_ctrl->proc_bgr));

    QTest::mouseClick(_window->caja_sliders->slider_q->btn_plus, Qt::LeftButton);
    WAIT_COMPARE(_ctrl->ctrl_proc.latest_job_id(), 2);
    wait_idle();
    QVERIFY(identical(_ctrl->proc_bgr, funciones::restore_image_frequency_domain(_ctrl->orig_bgr, 0.34, 0.62, 0.07)));
    QCOMPARE(on_screen(), converted(_ctrl->proc_bgr));

    QTest::mouseClick(toolbar()->clahe_buttons.value(3.0), Qt::LeftButton);
    wait_idle();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("clahe"));
    QCOMPARE(on_screen(), converted(_ctrl->clahe_bgr));

    // Cycling converts the stored images as before.
    right_click();
    QCOMPARE(on_screen(), converted(_ctrl->orig_bgr));
    right_click();
    QCOMPARE(on_screen(), converted(_ctrl->proc_bgr));
}

// A restoration of an image that is no longer the opened one is dropped with its
// picture: the viewer keeps the image opened since.
void TestControladorGeneral::stale_result_never_reaches_the_viewer()
{
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("segundo.png"), fixture(80, 60, 7)));
    // The job counts as running until its end reaches this thread, so the second
    // image meets it running, however fast it computes.
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("primero.png"), fixture(120, 160, 6)));
    open(in_tmp("primero.png"));
    QVERIFY(_ctrl->ctrl_proc.is_running());
    // Loaded behind the running job's back, as only a stray timer could do.
    const QString second = _ctrl->ctrl_open.load_image_from_path(in_tmp("segundo.png"), true);
    QVERIFY(!second.isEmpty());
    _ctrl->_after_image_loaded(second);
    QVERIFY(_ctrl->ctrl_proc.is_running()); // the new image's own run was refused
    wait_idle();
    WAIT_VERIFY(!overlay()->isVisible());
    QVERIFY(_ctrl->proc_bgr.empty());
    QCOMPARE(_ctrl->current_mode, QStringLiteral("original"));
    QVERIFY(identical(shown(), fixture(80, 60, 7)));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: ORIGINAL"));
}

QTEST_MAIN(TestControladorGeneral)
#include "tst_controlador_general.moc"

void TestControladorGeneral::open_path_opens_as_the_dialog_does()
{
    const cv::Mat img = fixture(120, 160);
    QVERIFY(QDir().mkpath(in_tmp("carpeta")));
    for (const QString name : { "a.png", "b.png", "c.png" })
        QVERIFY(funciones::cv_imwrite_unicode(in_tmp("carpeta/" + name), img));
    _window->caja_botones->btn_upload->setFocus();
    // A relative name, as typed on a command line.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(in_tmp("carpeta")));
    const bool opened = _ctrl->open_path(QStringLiteral("b.png"));
    QVERIFY(QDir::setCurrent(previous));
    QVERIFY(opened);

    QCOMPARE(_ctrl->ctrl_open.file_path, in_tmp("carpeta/b.png"));
    QCOMPARE(_ctrl->ctrl_open.folder_images.size(), 3);
    QCOMPARE(_ctrl->ctrl_open.current_index, 1);
    QVERIFY(identical(shown(), img));
    QCOMPARE(toolbar()->full_filename_text(), QStringLiteral("📷 b.png"));
    QVERIFY(_ctrl->ctrl_proc.is_running());
    // The picture has the keyboard, so the arrows step through the folder.
    QCOMPARE(QApplication::focusWidget(), viewer());
    wait_idle();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
    QVERIFY(toolbar()->btn_prev->isEnabled() && toolbar()->btn_next->isEnabled());
}

void TestControladorGeneral::open_path_of_an_unreadable_file_reports_it()
{
    const cv::Mat img = fixture(120, 160);
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), img));
    open_and_restore(in_tmp("ojo.png"));
    QFile broken(in_tmp("roto.png"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
    broken.close();

    ModalAnswerer answers;
    answers.dismiss();
    QVERIFY(!_ctrl->open_path(in_tmp("roto.png")));
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].title, QStringLiteral("Error"));
    QCOMPARE(answers.seen[0].text, QStringLiteral("No es una imagen válida o no se pudo leer."));
    QCOMPARE(answers.seen[0].parent, _window.get());
    // Everything stays as it was.
    QCOMPARE(_ctrl->ctrl_open.file_path, in_tmp("ojo.png"));
    QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
    QVERIFY(identical(shown(), _ctrl->proc_bgr));
    QVERIFY(!_ctrl->ctrl_proc.is_running());
    QVERIFY(!_ctrl->open_path(QString()));
}

void TestControladorGeneral::dropped_file_opens_unless_a_job_runs()
{
    const cv::Mat img = fixture(120, 160);
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), img));
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("primero.png"), fixture(100, 130, 4)));
    // Refused by the window already; the controller refuses it as well. The drop
    // reaches the controller at the next turn of the event loop, after the open
    // below has started a job and before anything that job sends back (sent later,
    // so handled later): it meets the job running, however fast it computes.
    emit _window->image_dropped(in_tmp("ojo.png"));
    QVERIFY(_ctrl->open_path(in_tmp("primero.png")));
    QVERIFY(_ctrl->ctrl_proc.is_running());
    const QString first = _ctrl->ctrl_open.file_path;
    QCoreApplication::processEvents();
    QCOMPARE(_ctrl->ctrl_open.file_path, first);
    QVERIFY(!_ctrl->open_path(in_tmp("ojo.png")));
    wait_idle();

    emit _window->image_dropped(in_tmp("ojo.png"));
    // Opened after the drop has returned, not inside it.
    QCOMPARE(_ctrl->ctrl_open.file_path, first);
    WAIT_COMPARE(_ctrl->ctrl_open.file_path, in_tmp("ojo.png"));
    // The small picture's restoration may already be on screen by now; the opened
    // picture is what the controller keeps as the original.
    QVERIFY(identical(_ctrl->orig_bgr, img));
    wait_idle();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
}

void TestControladorGeneral::holding_space_shows_the_opened_picture()
{
    const cv::Mat img = fixture(300, 400);
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), img));
    open_and_restore(in_tmp("ojo.png"));
    // The open dialog had the activation; the keys need the window active.
    QApplication::setActiveWindow(_window.get());
    QVERIFY(QTest::qWaitForWindowActive(_window.get(), test_wait::hang_ms));
    QTest::mouseClick(toolbar()->clahe_buttons.value(1.5), Qt::LeftButton);
    wait_idle();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("clahe"));
    viewer()->scale(3.0, 3.0);
    viewer()->centerOn(150.0, 120.0);
    QCoreApplication::processEvents();
    const QTransform zoom = viewer()->transform();
    const QPointF centre = viewer()->mapToScene(viewer()->viewport()->rect().center());

    QTest::keyPress(viewer(), Qt::Key_Space);
    QVERIFY(identical(shown(), img));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: ORIGINAL"));
    // No change of view mode is recorded.
    QCOMPARE(_ctrl->current_mode, QStringLiteral("clahe"));
    QCOMPARE(viewer()->current_mode(), QStringLiteral("clahe"));
    QCOMPARE(viewer()->transform(), zoom);
    QCOMPARE(viewer()->mapToScene(viewer()->viewport()->rect().center()), centre);

    QTest::keyRelease(viewer(), Qt::Key_Space);
    WAIT_COMPARE(mode_label(), QStringLiteral("VISTA: CLAHE"));
    QVERIFY(identical(shown(), _ctrl->clahe_bgr));
    QCOMPARE(viewer()->transform(), zoom);
    QCOMPARE(viewer()->mapToScene(viewer()->viewport()->rect().center()), centre);

    // The next right click continues the cycle from the recorded mode.
    right_click();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("original"));

    // Saving while held writes the view that was shown, not the compared one.
    right_click();
    QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
    QTest::keyPress(viewer(), Qt::Key_Space);
    QVERIFY(identical(shown(), img));
    ModalAnswerer answers;
    answers.choose_file(in_tmp("guardada.png"));
    QTest::keyClick(_window.get(), Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(answers.seen.size(), 1);
    WAIT_VERIFY(QFile::exists(in_tmp("guardada.png")));
    QVERIFY(identical(funciones::cv_imread_unicode(in_tmp("guardada.png")), _ctrl->proc_bgr));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: PROCESADA"));
    QTest::keyRelease(viewer(), Qt::Key_Space);
    QVERIFY(identical(shown(), _ctrl->proc_bgr));
}

void TestControladorGeneral::holding_space_does_nothing_while_a_job_runs()
{
    // Nothing opened: nothing to compare.
    QTest::keyPress(viewer(), Qt::Key_Space);
    QTest::keyRelease(viewer(), Qt::Key_Space);
    QVERIFY(viewer()->_pixmap_item->pixmap().isNull());

    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), fixture(120, 160)));
    open_and_restore(in_tmp("ojo.png"));
    const cv::Mat restored = _ctrl->proc_bgr;
    // A slider release: the next restoration starts after the debounce; the space
    // bar is pressed as it starts.
    release_slider(_window->caja_sliders->slider_p);
    bool running = false;
    QString held_label;
    bool held_shows_restored = false;
    QVERIFY(when_debounce_fires([&] {
        running = _ctrl->ctrl_proc.is_running();
        QTest::keyPress(viewer(), Qt::Key_Space);
        held_label = mode_label();
        held_shows_restored = identical(shown(), restored);
    }));
    QVERIFY(running);
    QCOMPARE(held_label, QStringLiteral("VISTA: PROCESADA"));
    QVERIFY(held_shows_restored);
    QTest::keyRelease(viewer(), Qt::Key_Space);
    wait_idle();
    QVERIFY(test_wait::timers_due_within(100));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: PROCESADA"));

    // Held when a job starts: the job ends the comparison first.
    QTest::keyPress(viewer(), Qt::Key_Space);
    QCOMPARE(mode_label(), QStringLiteral("VISTA: ORIGINAL"));
    QTest::mouseClick(toolbar()->clahe_buttons.value(2.0), Qt::LeftButton);
    QCOMPARE(mode_label(), QStringLiteral("VISTA: PROCESADA"));
    QVERIFY(identical(shown(), _ctrl->proc_bgr));
    wait_idle();
    QTest::keyRelease(viewer(), Qt::Key_Space);
    QVERIFY(test_wait::timers_due_within(100));
    QCOMPARE(mode_label(), QStringLiteral("VISTA: CLAHE"));
    QVERIFY(identical(shown(), _ctrl->clahe_bgr));
}

void TestControladorGeneral::keys_act_as_their_buttons()
{
    const cv::Mat img = fixture(120, 160);
    QVERIFY(QDir().mkpath(in_tmp("carpeta")));
    for (const QString name : { "a.png", "b.png" })
        QVERIFY(funciones::cv_imwrite_unicode(in_tmp("carpeta/" + name), img));
    QApplication::setActiveWindow(_window.get());
    QVERIFY(QTest::qWaitForWindowActive(_window.get(), test_wait::hang_ms));
    // Nothing opened: the arrows do nothing, as the disabled arrow buttons would.
    QTest::keyClick(viewer(), Qt::Key_Right);
    QVERIFY(_ctrl->ctrl_open.file_path.isNull());

    QVERIFY(_ctrl->open_path(in_tmp("carpeta/a.png")));
    // While the restoration runs, ▶ is disabled and so is its key.
    QTest::keyClick(viewer(), Qt::Key_Right);
    QCOMPARE(_ctrl->ctrl_open.file_path, in_tmp("carpeta/a.png"));
    wait_idle();
    QTest::keyClick(viewer(), Qt::Key_PageDown);
    QCOMPARE(_ctrl->ctrl_open.file_path, in_tmp("carpeta/b.png"));
    wait_idle();

    // A focused slider keeps the arrows for its own steps.
    SliderFloat *q = _window->caja_sliders->slider_q;
    const int runs = _ctrl->ctrl_proc.latest_job_id();
    q->slider->setFocus();
    QTest::keyClick(q->slider, Qt::Key_Left);
    QCOMPARE(_ctrl->ctrl_open.file_path, in_tmp("carpeta/b.png"));
    QCOMPARE(q->value(), 0.58);
    WAIT_COMPARE(_ctrl->ctrl_proc.latest_job_id(), runs + 1); // its release restarts the restoration
    wait_idle();
    // Back on the picture, the arrows step through the folder again.
    viewer()->setFocus();
    QTest::keyClick(viewer(), Qt::Key_Left);
    QCOMPARE(_ctrl->ctrl_open.file_path, in_tmp("carpeta/a.png"));
    wait_idle();

    // Escape stops a running job, as Stop does.
    QTest::keyClick(viewer(), Qt::Key_3);
    QVERIFY(_ctrl->ctrl_proc.is_running());
    QCOMPARE(_ctrl->clahe_clip_selected, std::optional<double>(1.5));
    QTest::keyClick(viewer(), Qt::Key_Escape);
    QCOMPARE(overlay()->lbl->text(), QStringLiteral("Cancelando…"));
    wait_idle();
    WAIT_VERIFY(!overlay()->isVisible());

    // F1 opens About.
    ModalAnswerer answers;
    answers.dismiss();
    QTest::keyClick(viewer(), Qt::Key_F1);
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].title, QStringLiteral("About"));
}
