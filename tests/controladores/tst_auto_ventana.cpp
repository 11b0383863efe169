// The window's Auto control: the suggestion for the opened picture put on the
// sliders and restored with once, as a slider release would.

#include "../common/test_images.h"
#include "bench/degradation.h"
#include "controladores/controlador_general.h"
#include "funciones/archivos.h"
#include "funciones/auto/parametros_auto.h"
#include "funciones/base/parametros.h"
#include "funciones/escritura/procedencia.h"
#include "funciones/imagen_utils.h"
#include "funciones/restauracion/dehaze.h"
#include "funciones/restauracion/velo.h"
#include "vista/ventana_principal.h"
#include "vista/vista_botones.h"
#include "vista/vista_imagenes.h"
#include "vista/vista_sliders.h"
#include "vista/widgets_personalizados.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <limits>
#include <memory>

namespace {

// A photograph blurred by the restoration's own transfer function, so that the
// suggestion is far from the default setting.
cv::Mat blurred_photo()
{
    const cv::Mat sharp = downscaled_photograph("hrf_01_h_1051x701.jpg", 2);
    return sharp.empty() ? cv::Mat() : degradation::degrade(sharp, 0.41, 0.25, 0.5, 0, 9);
}

// Memory reported as plentiful by a reader whose copy held by a job takes a while
// to go on the job's thread: the job's notice that it is over then comes well after
// its result, as on a loaded machine.
struct SlowToWindDown {
    std::size_t operator()() const { return std::numeric_limits<std::size_t>::max() / 4; }
    SlowToWindDown() = default;
    SlowToWindDown(const SlowToWindDown &) = default;
    SlowToWindDown &operator=(const SlowToWindDown &) = default;
    ~SlowToWindDown()
    {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            QThread::msleep(400);
    }
};

// The blurred photograph through that veil.
cv::Mat hazy_photo()
{
    const cv::Mat blurred = blurred_photo();
    return blurred.empty() ? cv::Mat() : with_veil(blurred);
}

} // namespace

class TestAutoVentana : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        _tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(_tmp->isValid());
        _window = std::make_unique<VentanaPrincipal>();
        _ctrl = std::make_unique<ControladorGeneral>(*_window);
        _window->resize(1000, 700);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        QApplication::setActiveWindow(_window.get());
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
        const cv::Mat photo = blurred_photo();
        QVERIFY(!photo.empty());
        QVERIFY(funciones::cv_imwrite_unicode(_tmp->filePath("borrosa.png"), photo));
    }

    void cleanup()
    {
        wait_idle();
        _ctrl.reset();
        _window.reset();
    }

    // Visible, named by its tooltip with its key, and usable only with a picture open
    // and no work running; its key does nothing while it is disabled.
    void enabled_with_a_picture_and_no_work()
    {
        QPushButton *button = panel()->btn_auto;
        QVERIFY(button->isVisible());
        QVERIFY(button->toolTip().contains(QStringLiteral("(A)")));
        QVERIFY(!button->isEnabled());
        QTest::keyClick(_window.get(), Qt::Key_A);
        QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), 0);

        QVERIFY(_ctrl->open_path(_tmp->filePath("borrosa.png")));
        QVERIFY(_ctrl->ctrl_proc.is_running());
        QVERIFY(!button->isEnabled());
        QTest::keyClick(_window.get(), Qt::Key_A);
        QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), 1);
        wait_idle();
        QVERIFY(button->isEnabled());
    }

    // The key (or a click) moves the three sliders to the suggestion, says it, and
    // restores once with it, from the kept spectra when they are held, or from the
    // pixels when memory kept none.
    void restores_once_with_the_suggestion_data()
    {
        QTest::addColumn<bool>("spectra_kept");
        QTest::newRow("kept spectra") << true;
        QTest::newRow("no spectra kept") << false;
    }
    void restores_once_with_the_suggestion()
    {
        QFETCH(bool, spectra_kept);
        if (!spectra_kept)
            _ctrl->ctrl_proc.available_memory = [] { return std::size_t(0); };
        QVERIFY(_ctrl->open_path(_tmp->filePath("borrosa.png")));
        wait_idle();
        QCOMPARE(_ctrl->ctrl_proc.holds_spectra_of(_ctrl->orig_bgr), spectra_kept);
        const std::weak_ptr<const funciones::ImageSpectra> set = _ctrl->ctrl_proc.spectra_set();
        const funciones::ParameterSuggestion s = funciones::suggest_parameters(_ctrl->orig_bgr);
        QVERIFY(s.filter.p != funciones::default_p || s.filter.q != funciones::default_q
            || s.filter.K != funciones::default_k);

        QTest::keyClick(_window.get(), Qt::Key_A);
        // The suggestion's job, then one restoration after the release's debounce.
        QTRY_COMPARE_WITH_TIMEOUT(_ctrl->ctrl_proc.latest_job_id(), 3, 60000);
        wait_idle();
        QVERIFY(!_ctrl->debounce.isActive());
        QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), 3);
        QCOMPARE(panel()->slider_p->value(), s.filter.p);
        QCOMPARE(panel()->slider_q->value(), s.filter.q);
        QCOMPARE(panel()->slider_k->value(), s.filter.K);
        QVERIFY(identical(_ctrl->proc_bgr,
            funciones::restore_image_frequency_domain(_ctrl->orig_bgr, s.filter.p, s.filter.q, s.filter.K)));
        QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
        const QString said = panel()->lbl_auto->text();
        QVERIFY2(said.contains(QStringLiteral("p %1").arg(funciones::short_number(s.filter.p)))
                && said.contains(QStringLiteral("q %1").arg(funciones::short_number(s.filter.q)))
                && said.contains(QStringLiteral("K %1").arg(funciones::short_number(s.filter.K))),
            qPrintable(said));
        if (spectra_kept)
            QVERIFY(_ctrl->ctrl_proc.spectra_set().lock() == set.lock());

        // Another picture starts again from the defaults, with nothing said.
        QVERIFY(funciones::cv_imwrite_unicode(
            _tmp->filePath("otra.png"), cv::Mat(60, 80, CV_8UC3, cv::Scalar(9, 99, 199))));
        QVERIFY(_ctrl->open_path(_tmp->filePath("otra.png")));
        QVERIFY(panel()->lbl_auto->text().isEmpty());
        QCOMPARE(panel()->slider_p->value(), funciones::default_p);
    }

    // The restoration still follows when the job's end is reported long after its
    // suggestion (a slow or loaded machine).
    void restores_when_the_job_ends_late()
    {
        _ctrl->ctrl_proc.available_memory = SlowToWindDown();
        QVERIFY(_ctrl->open_path(_tmp->filePath("borrosa.png")));
        wait_idle();
        QTest::keyClick(_window.get(), Qt::Key_A);
        QTRY_COMPARE_WITH_TIMEOUT(_ctrl->ctrl_proc.latest_job_id(), 3, 60000);
        wait_idle();
        QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
        QVERIFY(panel()->slider_p->value() != funciones::default_p || panel()->slider_q->value() != funciones::default_q
            || panel()->slider_k->value() != funciones::default_k);
        QVERIFY(identical(_ctrl->proc_bgr,
            funciones::restore_image_frequency_domain(
                _ctrl->orig_bgr, panel()->slider_p->value(), panel()->slider_q->value(), panel()->slider_k->value())));
    }

    // A release waiting in the debounce does not restore a second time with the
    // values Auto replaces.
    void pending_release_gives_way()
    {
        QVERIFY(_ctrl->open_path(_tmp->filePath("borrosa.png")));
        wait_idle();
        QTest::mouseClick(panel()->slider_k->btn_minus, Qt::LeftButton);
        QVERIFY(_ctrl->debounce.isActive());
        QTest::mouseClick(panel()->btn_auto, Qt::LeftButton);
        QVERIFY(!_ctrl->debounce.isActive());
        QTRY_COMPARE_WITH_TIMEOUT(_ctrl->ctrl_proc.latest_job_id(), 3, 60000);
        wait_idle();
        QVERIFY(!_ctrl->debounce.isActive());
        QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), 3);
    }

    // The veil box: off at start, named by its tooltip with its key; V switches it and
    // restores again from the lifted picture, and back.
    void veil_box_switches_the_restorations_input()
    {
        QCheckBox *box = panel()->chk_velo;
        QVERIFY(box->isVisible());
        QVERIFY(!box->isChecked());
        QVERIFY(box->toolTip().contains(QStringLiteral("(V)")));
        const cv::Mat hazy = hazy_photo();
        QVERIFY(funciones::cv_imwrite_unicode(_tmp->filePath("velada.png"), hazy));
        QVERIFY(_ctrl->open_path(_tmp->filePath("velada.png")));
        wait_idle();
        const auto [p, q, k]
            = std::make_tuple(panel()->slider_p->value(), panel()->slider_q->value(), panel()->slider_k->value());
        QVERIFY(identical(_ctrl->proc_bgr, funciones::restore_image_frequency_domain(_ctrl->orig_bgr, p, q, k)));
        QTest::keyClick(_window.get(), Qt::Key_V);
        QVERIFY(box->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(_ctrl->ctrl_proc.latest_job_id(), 2, 60000);
        wait_idle();
        const cv::Mat lifted = funciones::remove_veil(_ctrl->orig_bgr);
        QVERIFY(!identical(lifted, _ctrl->orig_bgr));
        QVERIFY(identical(_ctrl->proc_bgr, funciones::restore_image_frequency_domain(lifted, p, q, k)));
        QTest::keyClick(_window.get(), Qt::Key_V);
        QVERIFY(!box->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(_ctrl->ctrl_proc.latest_job_id(), 3, 60000);
        wait_idle();
        QVERIFY(identical(_ctrl->proc_bgr, funciones::restore_image_frequency_domain(_ctrl->orig_bgr, p, q, k)));
    }

    // Auto on a veiled picture switches the box on, suggests for the lifted picture,
    // restores it and says the haze; on a clear one it leaves the box off.
    void auto_lifts_a_veil_it_finds_data()
    {
        QTest::addColumn<bool>("hazy");
        QTest::newRow("veiled") << true;
        QTest::newRow("clear") << false;
    }
    void auto_lifts_a_veil_it_finds()
    {
        QFETCH(bool, hazy);
        const QString name = hazy ? QStringLiteral("velada.png") : QStringLiteral("borrosa.png");
        if (hazy)
            QVERIFY(funciones::cv_imwrite_unicode(_tmp->filePath(name), hazy_photo()));
        QVERIFY(_ctrl->open_path(_tmp->filePath(name)));
        wait_idle();
        const funciones::VeilEstimate veil = funciones::estimate_veil(_ctrl->orig_bgr);
        QCOMPARE(veil.found, hazy);
        const cv::Mat input = funciones::remove_veil(_ctrl->orig_bgr, veil);
        const funciones::ParameterSuggestion s = funciones::suggest_parameters(input);
        QTest::keyClick(_window.get(), Qt::Key_A);
        // The veil is read and lifted in the suggestion's job, not on this thread first.
        QVERIFY(_ctrl->ctrl_proc.is_running());
        QVERIFY(_ctrl->veil_bgr.empty());
        // The suggestion is job 2; a restoration follows unless Auto leaves the picture.
        const int last_job = s.mode == funciones::AutoMode::none ? 2 : 3;
        QTRY_COMPARE_WITH_TIMEOUT(_ctrl->ctrl_proc.latest_job_id(), last_job, 60000);
        wait_idle();
        QCOMPARE(panel()->chk_velo->isChecked(), hazy);
        QVERIFY(identical(_ctrl->veil_bgr, input));
        // Lifted, then restored in the mode Auto chose (none: the lifted picture as it is).
        const cv::Mat expected = s.mode == funciones::AutoMode::none ? input
            : s.mode == funciones::AutoMode::field
            ? funciones::restore_image_field_aware(input, s.filter.p, s.filter.q, s.filter.K)
            : funciones::restore_image_frequency_domain(input, s.filter.p, s.filter.q, s.filter.K);
        QVERIFY(identical(_ctrl->proc_bgr, expected));
        const QString said = panel()->lbl_auto->text();
        if (hazy)
            QVERIFY2(
                said.contains(QStringLiteral("velo %1").arg(funciones::short_number(veil.haze))), qPrintable(said));
        else
            QVERIFY2(said.contains(QStringLiteral("sin velo")), qPrintable(said));
        QCOMPARE(_ctrl->_save_context().processing.veil_haze.has_value(), hazy);
    }

    // The Campo box (key F): off for each opened picture; switching it re-runs the
    // restoration in the mode shown, and slider releases keep that mode.
    void campo_box_restores_field_aware()
    {
        QCheckBox *box = panel()->chk_campo;
        QVERIFY(box->isVisible());
        QVERIFY(box->toolTip().contains(QStringLiteral("(F)")));
        QVERIFY(_ctrl->open_path(_tmp->filePath("borrosa.png")));
        wait_idle();
        QVERIFY(!box->isChecked());
        const cv::Mat plain = _ctrl->proc_bgr;
        QVERIFY(identical(plain, funciones::restore_image_frequency_domain(_ctrl->orig_bgr, 0.34, 0.6, 0.07)));

        QTest::keyClick(_window.get(), Qt::Key_F);
        QVERIFY(box->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(_ctrl->ctrl_proc.latest_job_id(), 2, 60000);
        wait_idle();
        QVERIFY(identical(_ctrl->proc_bgr, funciones::restore_image_field_aware(_ctrl->orig_bgr, 0.34, 0.6, 0.07)));
        QVERIFY(_ctrl->ctrl_proc.holds_spectra_of(_ctrl->orig_bgr) == false); // the plain ones went

        panel()->slider_q->setValue(0.3);
        emit panel()->slider_q->releasedFloat();
        QTRY_COMPARE_WITH_TIMEOUT(_ctrl->ctrl_proc.latest_job_id(), 3, 60000);
        wait_idle();
        QVERIFY(identical(_ctrl->proc_bgr, funciones::restore_image_field_aware(_ctrl->orig_bgr, 0.34, 0.3, 0.07)));

        // Another picture starts plain again.
        QVERIFY(funciones::cv_imwrite_unicode(_tmp->filePath("otra.png"), blurred_photo()));
        QVERIFY(_ctrl->open_path(_tmp->filePath("otra.png")));
        QVERIFY(!box->isChecked());
    }

    // Where no setting is expected to improve the picture, Auto says so and the
    // restored view shows the opened picture (its veil lifted, if it has one);
    // nothing is restored.
    void auto_leaves_a_sharp_picture_as_it_is_data()
    {
        QTest::addColumn<bool>("veiled");
        QTest::newRow("clear") << false;
        QTest::newRow("veiled") << true;
    }
    void auto_leaves_a_sharp_picture_as_it_is()
    {
        QFETCH(bool, veiled);
        cv::Mat sharp = downscaled_photograph("hrf_06_dr.jpg", 6);
        QVERIFY(!sharp.empty());
        if (veiled)
            sharp = with_veil(sharp);
        QVERIFY(funciones::cv_imwrite_unicode(_tmp->filePath("nitida.png"), sharp));
        QVERIFY(_ctrl->open_path(_tmp->filePath("nitida.png")));
        wait_idle();
        const funciones::VeilEstimate veil = funciones::estimate_veil(_ctrl->orig_bgr);
        QCOMPARE(veil.found, veiled);
        const cv::Mat input = veiled ? funciones::remove_veil(_ctrl->orig_bgr, veil) : _ctrl->orig_bgr;
        QCOMPARE(funciones::suggest_parameters(input).mode, funciones::AutoMode::none);
        QTest::keyClick(_window.get(), Qt::Key_A);
        QTRY_COMPARE_WITH_TIMEOUT(_ctrl->ctrl_proc.latest_job_id(), 2, 60000);
        wait_idle();
        QTest::qWait(100);
        QCOMPARE(_ctrl->ctrl_proc.latest_job_id(), 2); // no restoration followed
        QVERIFY(identical(_ctrl->proc_bgr, input));
        QCOMPARE(_ctrl->current_mode, QStringLiteral("procesada"));
        QVERIFY2(panel()->lbl_auto->text().startsWith(QStringLiteral("Auto: sin restaurar (sin desenfoque")),
            qPrintable(panel()->lbl_auto->text()));
        QVERIFY(panel()->lbl_auto->toolTip().contains(QStringLiteral("tal como se abrió")));
        // Saved from there, the picture says it was not restored and why, with no
        // parameters.
        const funciones::Processing saved = _ctrl->_save_context().processing;
        QVERIFY(!saved.restored());
        const QString lifted
            = veiled ? QStringLiteral("veil removed (haze %1); ").arg(funciones::short_number(veil.haze)) : QString();
        QCOMPARE(funciones::processing_text(saved), lifted + QStringLiteral("not restored: no blur found"));
    }

private:
    CajaSliders *panel() const { return _window->caja_sliders; }
    void wait_idle() { QTRY_VERIFY_WITH_TIMEOUT(!_ctrl->ctrl_proc.is_running() && !_ctrl->debounce.isActive(), 60000); }

    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<VentanaPrincipal> _window;
    std::unique_ptr<ControladorGeneral> _ctrl;
};

QTEST_MAIN(TestAutoVentana)
#include "tst_auto_ventana.moc"
