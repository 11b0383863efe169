// The window's layout holds still and stays readable: at its minimum size and at the
// sizes of common screens every caption is whole and the file name readable, and a
// line or a chip that appears (Auto's choice, a DICOM photograph's line, a clipping
// warning, the red-free label) moves nothing. Compared by widget geometry.

#include "../common/waits.h"
#include "vista/fila_opciones.h"
#include "vista/ventana_principal.h"
#include "vista/vista_botones.h"
#include "vista/vista_imagenes.h"
#include "vista/vista_sliders.h"
#include "vista/widgets_personalizados.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

namespace {

// Where everything is, to compare before and after a change.
struct Places {
    QVector<QRect> rects;
    static Places of(const VentanaPrincipal &w)
    {
        Places p;
        const QVector<QWidget *> widgets { w.caja_botones, w.caja_imagenes, w.caja_sliders, w.caja_imagenes->viewer,
            w.caja_imagenes->lbl_mode, w.caja_imagenes->lbl_zoom, w.caja_imagenes->btn_red_free,
            w.caja_imagenes->btn_split, w.caja_sliders->slider_p, w.caja_sliders->slider_q, w.caja_sliders->slider_k,
            w.caja_sliders->btn_auto, w.caja_sliders->lbl_auto, w.caja_sliders->lbl_dicom, w.caja_botones->lbl_file,
            w.caja_botones->btn_about };
        for (const QWidget *widget : widgets)
            p.rects << QRect(widget->mapTo(w.window(), QPoint(0, 0)), widget->size());
        return p;
    }
};

// The whole text fits in the label between its padding and border.
bool text_fits(const QLabel *label, const QString &text)
{
    return QFontMetrics(label->font()).horizontalAdvance(text) <= label->contentsRect().width();
}

} // namespace

class TestDisposicion : public QObject {
    Q_OBJECT

private slots:
    void captions_whole_and_name_readable_data();
    void captions_whole_and_name_readable();
    void lines_and_chips_move_nothing();
    void header_and_line_keep_their_height();
};

void TestDisposicion::captions_whole_and_name_readable_data()
{
    QTest::addColumn<QSize>("size");
    // The smallest the window may be (zero: its minimum), a 1366 × 768 screen's 85 %,
    // a 1920 × 1080 one's.
    QTest::newRow("minimum") << QSize();
    QTest::newRow("1366 x 768") << QSize(1161, 652);
    QTest::newRow("1920 x 1080") << QSize(1632, 918);
}

void TestDisposicion::captions_whole_and_name_readable()
{
    QFETCH(QSize, size);
    VentanaPrincipal window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    window.resize(size.isEmpty() ? window.minimumSize() : size);
    const QSize expected = size.isEmpty() ? window.minimumSize() : size.expandedTo(window.minimumSize());
    WAIT_COMPARE(window.size(), expected);
    // The minimum is what the controls need, and never below the 900 × 650 the
    // window started from.
    QVERIFY(window.minimumWidth() >= 900 && window.minimumHeight() >= 650);
    // A 1366-pixel screen still holds the window.
    QVERIFY2(window.minimumWidth() <= 1366, qPrintable(QString::number(window.minimumWidth())));
    if (size.isEmpty())
        qInfo("minimum size %d x %d", window.minimumWidth(), window.minimumHeight());

    CajaBotones *bar = window.caja_botones;
    bar->set_filename(QStringLiteral("/datos/retinas/fives_37_A_hazy_con_un_nombre_largo.png"));
    QCoreApplication::processEvents();

    // Every caption whole: no button or label narrower than it asks to be.
    QVector<QWidget *> whole { bar->btn_upload, bar->btn_prev, bar->btn_next, bar->btn_save, bar->btn_stop,
        bar->btn_about, bar->lbl_clahe, window.caja_imagenes->btn_red_free, window.caja_imagenes->btn_split,
        window.caja_imagenes->lbl_zoom, window.caja_sliders->btn_auto };
    for (QPushButton *b : qAsConst(bar->clahe_buttons))
        whole << b;
    for (QWidget *widget : qAsConst(whole)) {
        // The fixed sizes (◀ ▶, the levels, the zoom chip) are the sizes they were given.
        if (widget->minimumWidth() == widget->maximumWidth()) {
            QCOMPARE(widget->width(), widget->minimumWidth());
            continue;
        }
        QVERIFY2(widget->width() >= widget->sizeHint().width(),
            qPrintable(QStringLiteral("%1: %2 < %3")
                           .arg(widget->metaObject()->className())
                           .arg(widget->width())
                           .arg(widget->sizeHint().width())));
    }
    QVERIFY(text_fits(bar->lbl_clahe, QStringLiteral("Enhancement")));
    // Nothing overlaps in the row.
    const QVector<QWidget *> row { bar->btn_upload, bar->btn_prev, bar->btn_next, bar->btn_save, bar->btn_stop,
        bar->lbl_file, bar->btn_about, bar->progress_slot, bar->lbl_clahe };
    for (int i = 1; i < row.size(); ++i)
        QVERIFY(row.at(i)->geometry().left() > row.at(i - 1)->geometry().right());

    // The name is elided, and some fourteen characters of it still read.
    const QString shown = bar->lbl_file->text();
    QVERIFY2(shown.startsWith(QStringLiteral("📷 fives_37_A")), qPrintable(shown));
    QVERIFY(text_fits(bar->lbl_file, shown));
    // The full name is given room first: on the 1920 screen it shows whole.
    if (size.width() >= 1632)
        QCOMPARE(shown, bar->full_filename_text());

    // The view label reads whole, red-free included.
    CajaImagenes *panel = window.caja_imagenes;
    panel->set_red_free(true);
    panel->set_mode_label(QStringLiteral("procesada"));
    QVERIFY2(text_fits(panel->lbl_mode, panel->lbl_mode->text()), qPrintable(panel->lbl_mode->text()));
    QVERIFY(text_fits(panel->lbl_zoom, CajaImagenes::zoom_text(20.0)));
}

void TestDisposicion::lines_and_chips_move_nothing()
{
    VentanaPrincipal window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    window.resize(window.minimumSize());
    WAIT_COMPARE(window.size(), window.minimumSize());
    window.caja_imagenes->set_mode_label(QStringLiteral("procesada"));
    QCoreApplication::processEvents();
    const Places before = Places::of(window);

    // Everything that can appear, at its longest.
    window.caja_sliders->set_auto_text(QStringLiteral("p 0.44 · q 0.94 · K 0.09 (sin desenfoque)"));
    window.caja_sliders->set_dicom_text(QStringLiteral("Paciente LUM-0042-ABCDEFGHIJ · OD · 05/01/2024"));
    window.caja_imagenes->set_clip_warning(QStringLiteral("⚠ 21,5 % recortado"), QStringLiteral("…"));
    window.caja_imagenes->set_red_free(true);
    window.caja_imagenes->set_zoom(20.0);
    window.caja_botones->set_filename(QStringLiteral("/a/una_retina_con_un_nombre_muy_largo_de_verdad.png"));
    QCoreApplication::processEvents();
    QCOMPARE(Places::of(window).rects, before.rects);
    QVERIFY(window.caja_imagenes->lbl_aviso->isVisible());
    // Inside the view label, at its right end, clear of the mode's own text.
    const QRect warning = window.caja_imagenes->lbl_aviso->geometry();
    QVERIFY(window.caja_imagenes->lbl_mode->rect().contains(warning));
    QVERIFY(warning.left()
        > QFontMetrics(window.caja_imagenes->lbl_mode->font()).horizontalAdvance(window.caja_imagenes->lbl_mode->text())
            + 12);

    window.caja_sliders->set_auto_stale(true);
    QVERIFY(window.caja_sliders->lbl_auto->text().contains(QStringLiteral("p 0.44")));
    window.caja_sliders->set_auto_text(QString());
    window.caja_sliders->set_dicom_text(QString());
    window.caja_imagenes->set_clip_warning(QString());
    QCoreApplication::processEvents();
    QCOMPARE(Places::of(window).rects, before.rects);
    QVERIFY(!window.caja_imagenes->lbl_aviso->isVisible());
}

void TestDisposicion::header_and_line_keep_their_height()
{
    // The sliders' line is there, empty, from the start: its height is reserved.
    CajaSliders panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel, test_wait::hang_ms));
    const int empty = panel.sizeHint().height();
    QVERIFY(panel.lbl_auto->height() > 0);
    panel.set_auto_text(QStringLiteral("p 0.3 · q 0.5 · K 0.04"));
    panel.set_dicom_text(QStringLiteral("Paciente 1 · OI · 01/02/2023"));
    QCOMPARE(panel.sizeHint().height(), empty);
    QVERIFY(text_fits(panel.lbl_auto, panel.lbl_auto->text()));
}

QTEST_MAIN(TestDisposicion)
#include "tst_disposicion.moc"
