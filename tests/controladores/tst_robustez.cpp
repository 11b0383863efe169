// Failures that must not end the program or leave the window stuck: exceptions that
// escape an event handler, results that cannot be shown, work that does not fit in
// memory, failed saves. The test runs inside the program's own application object.
#include "../common/test_images.h"
#include "../common/waits.h"
#include "controladores/aplicacion.h"
#include "controladores/controlador_general.h"
#include "controladores/errores.h"
#include "funciones/base/motivos.h"
#include "funciones/imagen_pixmap.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"
#include "modal.h"
#include "vista/busy_overlay.h"
#include "vista/ventana_principal.h"
#include "vista/vista_botones.h"
#include "vista/vista_imagenes.h"
#include "vista/vista_sliders.h"
#include "vista/widgets_personalizados.h"

#include <QDir>
#include <QGraphicsPixmapItem>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <new>
#include <stdexcept>

namespace {

cv::Mat fixture(int rows, int cols)
{
    cv::Mat img(rows, cols, CV_8UC3);
    cv::RNG rng(3);
    rng.fill(img, cv::RNG::UNIFORM, 40, 200);
    cv::GaussianBlur(img, img, cv::Size(7, 7), 3.0);
    return img;
}

// Throws, from its event handler, the kind of exception it was made with.
class Thrower : public QObject {
public:
    explicit Thrower(int kind)
        : _kind(kind)
    {
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::User)
            return QObject::event(e);
        switch (_kind) {
        case 0:
            throw std::bad_alloc();
        case 1:
            throw cv::Exception(
                cv::Error::StsNoMem, "Failed to allocate 2700000000 bytes", "OutOfMemoryError", "alloc.cpp", 73);
        case 2:
            throw std::runtime_error("Imagen None");
        case 3:
            throw cv::Exception(cv::Error::StsAssert, "scn == 3", "cvtColor", "color.cpp", 182);
        default:
            throw 17;
        }
    }

private:
    int _kind;
};

} // namespace

class TestRobustez : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void exceptions_in_the_event_loop_are_shown_data();
    void exceptions_in_the_event_loop_are_shown();
    void exception_from_a_button_keeps_the_window_working();
    void worker_failures_said_in_spanish_data();
    void worker_failures_said_in_spanish();
    void result_that_cannot_be_shown_is_reported();
    void view_that_cannot_be_shown_is_reported();
    void work_larger_than_memory_is_refused_data();
    void work_larger_than_memory_is_refused();
    void rerun_counts_the_memory_it_holds();
    void failed_save_says_why();

private:
    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<VentanaPrincipal> _window;
    std::unique_ptr<ControladorGeneral> _ctrl;

    QString in_tmp(const QString &name) const { return _tmp->filePath(name); }
    CajaBotones *toolbar() const { return _window->caja_botones; }
    ImageViewer *viewer() const { return _window->caja_imagenes->viewer; }
    BusyOverlay *overlay() const { return _window->findChild<BusyOverlay *>(); }
    cv::Mat shown() const { return funciones::qpixmap_to_cv_bgr(viewer()->_pixmap_item->pixmap()); }
    void open(const QString &path);
    void wait_idle() { WAIT_VERIFY(!_ctrl->ctrl_proc.is_running()); }
};

void TestRobustez::init()
{
    qunsetenv("LUMORA_MEMORY_LIMIT");
    _tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(_tmp->isValid());
    _window = std::make_unique<VentanaPrincipal>();
    _ctrl = std::make_unique<ControladorGeneral>(*_window);
    _window->resize(1000, 700);
    _window->show();
    QVERIFY(QTest::qWaitForWindowExposed(_window.get(), test_wait::hang_ms));
}

void TestRobustez::cleanup()
{
    qunsetenv("LUMORA_MEMORY_LIMIT");
    WAIT_VERIFY(!_ctrl->ctrl_proc.is_running());
    _ctrl.reset();
    _window.reset();
}

void TestRobustez::open(const QString &path)
{
    ModalAnswerer answers;
    answers.choose_file(path);
    QTest::mouseClick(toolbar()->btn_upload, Qt::LeftButton);
    QCOMPARE(answers.seen.size(), 1);
}

void TestRobustez::exceptions_in_the_event_loop_are_shown_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("std::bad_alloc") << 0 << texto_sin_memoria();
    QTest::newRow("OpenCV out of memory") << 1 << texto_sin_memoria();
    QTest::newRow("exception with a text") << 2 << "Imagen None";
    QTest::newRow("other OpenCV failure") << 3 << "Error interno de la biblioteca de imágenes: scn == 3";
    QTest::newRow("not an exception class") << 4 << "Se produjo un error inesperado y la operación se interrumpió.";
}

// An exception thrown by a handler during event delivery becomes a box; the loop goes
// on delivering what comes next.
void TestRobustez::exceptions_in_the_event_loop_are_shown()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    auto *app = static_cast<AplicacionLumora *>(QCoreApplication::instance());
    const int before = app->caught();
    Thrower thrower(kind);
    ModalAnswerer answers;
    answers.dismiss();
    bool later = false;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QTimer::singleShot(50, &thrower, [&later] { later = true; });
    WAIT_VERIFY(later);
    QCOMPARE(app->caught(), before + 1);
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].icon, QStringLiteral("critical"));
    QCOMPARE(answers.seen[0].text, text);
    QVERIFY(!answers.seen[0].text.contains("bad_alloc"));
    QVERIFY(answers.unexpected.isEmpty());
}

// A slot that throws after a real click: the box shows, and the window still answers
// the next click (here an upload, cancelled). The slot is queued, as the job callbacks
// are: an exception unwinding through Qt's own frames (a direct connection) is caught
// just the same, but leaks Qt's small bookkeeping, which the sanitizer build reports.
void TestRobustez::exception_from_a_button_keeps_the_window_working()
{
    QPushButton button(QStringLiteral("x"), _window.get());
    button.show();
    QObject::connect(
        &button, &QPushButton::clicked, &button, [] { throw std::bad_alloc(); }, Qt::QueuedConnection);
    ModalAnswerer answers;
    answers.dismiss();
    QTest::mouseClick(&button, Qt::LeftButton);
    WAIT_COMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].text, texto_sin_memoria());
    QCOMPARE(answers.seen[0].title, QStringLiteral("Error"));
    QCOMPARE(answers.seen[0].parent, _window.get());

    answers.cancel_dialog();
    QTest::mouseClick(toolbar()->btn_upload, Qt::LeftButton);
    WAIT_COMPARE(answers.seen.size(), 2);
    QCOMPARE(answers.seen[1].title, QStringLiteral("Selecciona imagen"));
    QVERIFY(toolbar()->btn_upload->isEnabled());
    QVERIFY(answers.unexpected.isEmpty());
}

void TestRobustez::worker_failures_said_in_spanish_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("text");
    QTest::newRow("std::bad_alloc") << 0 << texto_sin_memoria();
    QTest::newRow("OpenCV out of memory") << 1 << texto_sin_memoria();
    // The image functions report their own failures in English; the window words them.
    QTest::newRow("transform not planned") << 2 << "No se pudo preparar la transformada de Fourier";
    QTest::newRow("sample type refused") << 3 << "Tipo de muestra no admitido";
}

// A computation that fails reaches the error callback in Spanish words: memory running
// out, and the image functions' own failures.
void TestRobustez::worker_failures_said_in_spanish()
{
    QFETCH(int, failure);
    QFETCH(QString, text);
    ControladorProcesado runner;
    QString said;
    bool finished = false;
    runner._start_job(
        1,
        [failure]() -> cv::Mat {
            switch (failure) {
            case 0:
                throw std::bad_alloc();
            case 1:
                throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate", "OutOfMemoryError", "alloc.cpp", 73);
            case 2:
                throw funciones::ProcessingError(funciones::ProcessingError::Kind::transform_unavailable);
            default:
                throw funciones::ProcessingError(funciones::ProcessingError::Kind::sample_type);
            }
        },
        {}, [&said](int, const QString &t) { said = t; }, {}, [&finished](int) { finished = true; });
    WAIT_VERIFY(finished);
    QCOMPARE(said, text);
}

// A restoration result that cannot be made into a picture (here a two-channel image,
// which the display conversion refuses): reported under the restoration's title, the
// previous result stays, the busy state is left, and the next restoration works.
void TestRobustez::result_that_cannot_be_shown_is_reported()
{
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), fixture(60, 80)));
    open(in_tmp("ojo.png"));
    wait_idle();
    const cv::Mat restored = _ctrl->proc_bgr.clone();
    QVERIFY(!restored.empty());

    _ctrl->_set_busy(true);
    ModalAnswerer answers;
    answers.dismiss();
    _ctrl->_on_dehaze_done(_ctrl->ctrl_proc.latest_job_id(), cv::Mat(60, 80, CV_8UC2, cv::Scalar::all(9)), false);
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].title, QStringLiteral("Error de procesamiento"));
    QVERIFY(answers.seen[0].text.startsWith("Error interno de la biblioteca de imágenes"));
    QVERIFY(identical(_ctrl->proc_bgr, restored));
    QVERIFY(identical(shown(), restored));
    QVERIFY(!overlay()->isVisible());
    QVERIFY(toolbar()->btn_upload->isEnabled());

    const int job = _ctrl->ctrl_proc.latest_job_id();
    emit _window->caja_sliders->slider_k->releasedFloat();
    WAIT_COMPARE(_ctrl->ctrl_proc.latest_job_id(), job + 1);
    wait_idle();
    QVERIFY(answers.unexpected.isEmpty());
}

// The same for an enhancement, and for a view change to a picture that cannot be shown.
void TestRobustez::view_that_cannot_be_shown_is_reported()
{
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), fixture(60, 80)));
    open(in_tmp("ojo.png"));
    wait_idle();
    const cv::Mat shown_before = shown();

    ModalAnswerer answers;
    answers.dismiss();
    _ctrl->_set_busy(true);
    _ctrl->_on_clahe_done(_ctrl->ctrl_proc.latest_clahe_job_id(), cv::Mat(60, 80, CV_8UC2, cv::Scalar::all(9)));
    QCOMPARE(answers.seen.size(), 1);
    QCOMPARE(answers.seen[0].title, QStringLiteral("Error CLAHE"));
    QVERIFY(_ctrl->clahe_bgr.empty());
    QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
    QVERIFY(!overlay()->isVisible());

    answers.dismiss();
    _ctrl->orig_bgr = cv::Mat(60, 80, CV_8UC2, cv::Scalar::all(9));
    _ctrl->_on_toggle_view(QStringLiteral("original"));
    QCOMPARE(answers.seen.size(), 2);
    QCOMPARE(answers.seen[1].title, QStringLiteral("Error"));
    QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
    QVERIFY(identical(shown(), shown_before));
    QVERIFY(answers.unexpected.isEmpty());
}

void TestRobustez::work_larger_than_memory_is_refused_data()
{
    QTest::addColumn<bool>("enhancement");
    QTest::newRow("restoration") << false;
    QTest::newRow("enhancement") << true;
}

// With less memory than the work needs (LUMORA_MEMORY_LIMIT stands for a small
// machine), nothing starts: the box says how much is needed and how much there is,
// and once memory is there the same request runs.
void TestRobustez::work_larger_than_memory_is_refused()
{
    QFETCH(bool, enhancement);
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), fixture(300, 400)));
    if (enhancement) {
        open(in_tmp("ojo.png"));
        wait_idle();
    }
    qputenv("LUMORA_MEMORY_LIMIT", "1000000");
    const int restorations = _ctrl->ctrl_proc.latest_job_id();
    const int enhancements = _ctrl->ctrl_proc.latest_clahe_job_id();

    ModalAnswerer answers;
    if (enhancement) {
        answers.dismiss();
        QTest::mouseClick(toolbar()->clahe_buttons.value(1.0), Qt::LeftButton);
    } else {
        answers.choose_file(in_tmp("ojo.png"));
        answers.dismiss();
        QTest::mouseClick(toolbar()->btn_upload, Qt::LeftButton);
    }
    WAIT_COMPARE(answers.seen.size(), enhancement ? 1 : 2);
    const SeenDialog box = answers.seen.last();
    QCOMPARE(box.title, QStringLiteral("Error de procesamiento"));
    QCOMPARE(box.icon, QStringLiteral("critical"));
    const QString work = enhancement ? "la mejora de contraste" : "la restauración";
    QVERIFY2(box.text.startsWith("Memoria insuficiente: " + work + " necesita "), qPrintable(box.text));
    QVERIFY2(box.text.endsWith(" MB y solo hay 977 KB disponibles."), qPrintable(box.text));
    QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), restorations);
    QCOMPARE(_ctrl->ctrl_proc.latest_clahe_job_id(), enhancements);
    QVERIFY(!_ctrl->ctrl_proc.is_running());
    QVERIFY(!overlay()->isVisible());
    QVERIFY(toolbar()->btn_upload->isEnabled());

    qunsetenv("LUMORA_MEMORY_LIMIT");
    if (enhancement)
        QTest::mouseClick(toolbar()->clahe_buttons.value(1.0), Qt::LeftButton);
    else
        emit _window->caja_sliders->slider_p->releasedFloat();
    wait_idle();
    WAIT_VERIFY(enhancement ? !_ctrl->clahe_bgr.empty() : !_ctrl->proc_bgr.empty());
    QVERIFY(answers.unexpected.isEmpty());
}

// A re-run reuses the workspace the first restoration kept: with memory for the new
// result but not for a whole restoration, it still runs, and gives the same picture
// as a fresh restoration with those parameters.
void TestRobustez::rerun_counts_the_memory_it_holds()
{
    const cv::Mat img = fixture(600, 800);
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), img));
    open(in_tmp("ojo.png"));
    wait_idle();
    QVERIFY(!_ctrl->proc_bgr.empty());
    const std::size_t whole = funciones::restoration_memory_bytes(600, 800, 3, CV_8U);
    const std::size_t still = funciones::restoration_memory_to_allocate(600, 800, 3, CV_8U);
    QVERIFY2(still < whole, qPrintable(QStringLiteral("%1 < %2").arg(still).arg(whole)));
    qputenv("LUMORA_MEMORY_LIMIT", QByteArray::number(qulonglong(still + (whole - still) / 2)));

    ModalAnswerer answers;
    QTest::mouseClick(_window->caja_sliders->slider_q->btn_plus, Qt::LeftButton); // 0.6 -> 0.62
    WAIT_COMPARE(_ctrl->ctrl_proc.latest_job_id(), 2);
    wait_idle();
    QVERIFY(answers.unexpected.isEmpty());
    QVERIFY(answers.seen.isEmpty());
    const cv::Mat expected = funciones::restore_image_frequency_domain(img, 0.34, 0.62, 0.07);
    QCOMPARE(_ctrl->proc_bgr.size(), expected.size());
    QCOMPARE(cv::norm(_ctrl->proc_bgr, expected, cv::NORM_INF), 0.0);
}

// The save box keeps its sentence and says why on a line of its own.
void TestRobustez::failed_save_says_why()
{
    QVERIFY(funciones::cv_imwrite_unicode(in_tmp("ojo.png"), fixture(40, 50)));
    open(in_tmp("ojo.png"));
    wait_idle();

    // No encoder for the extension: the write fails after the dialog.
    ModalAnswerer answers;
    answers.choose_file(in_tmp("notas.txt"));
    QString informative;
    answers.inspect_then_dismiss([&informative](QWidget *w) {
        if (auto *box = qobject_cast<QMessageBox *>(w))
            informative = box->informativeText();
    });
    const QString saved = _ctrl->ctrl_save.save_dialog(in_tmp("ojo.png"), 0.34, 0.6, 0.07, std::nullopt);
    QCOMPARE(saved, QString());
    QVERIFY(answers.unexpected.isEmpty());
    QCOMPARE(answers.seen.last().text, QStringLiteral("No se pudo guardar la imagen."));
    QCOMPARE(informative, QStringLiteral("Motivo: el formato no admite esta imagen."));
}

int main(int argc, char **argv)
{
    AplicacionLumora app(argc, argv);
    TestRobustez test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_robustez.moc"
