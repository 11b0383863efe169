/*
 * Checks an image viewer and the panel that holds it under a mode label: right clicks that cycle
 * through the available modes, panning by drag, zooming by wheel and keys, and fitting or centring
 * the picture. Mouse and wheel events go to the viewer's viewport and key presses to the enclosing
 * window; results are read back from signals, the view transform, scroll bars and grabbed pixels.
 * A right click asks for a mode through a signal and moves the viewer's own mode on, while
 * set_mode leaves picture and label alone. Zoom results are compared digit for digit, so a limit
 * has to be hit exactly.
 */
#include "../common/waits.h"
#include "vista/vista_imagenes.h"
#include "vista/widgets_personalizados.h"

#include <QGraphicsPixmapItem>
#include <QLabel>
#include <QPixmap>
#include <QScrollBar>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QtTest>

namespace {

// Counts the mouse presses that reach it, to see events the viewer ignored.
class PressCounter : public QWidget {
public:
    int presses = 0;

protected:
    // Qt offers a mouse event that a child ignores to its parent, so a count here means that the
    // viewer passed the press on.
    void mousePressEvent(QMouseEvent *event) override
    {
        ++presses;
        event->accept();
    }
};

// Delivers one wheel event at the centre of the viewport. A vertical delta of 120 is one notch of
// an ordinary wheel. sendEvent returns after the event is handled, so the transform can be read at
// once.
void send_wheel(ImageViewer &viewer, QPoint angle_delta)
{
    const QPointF pos = viewer.viewport()->rect().center();
    QWheelEvent event(pos, viewer.viewport()->mapToGlobal(pos.toPoint()), QPoint(), angle_delta, Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewer.viewport(), &event);
}

// Builds the move by hand to state which buttons are held: in a move event the single button is
// NoButton, and a drag shows only in the set of buttons.
void send_move(QWidget *widget, QPoint pos, Qt::MouseButtons buttons)
{
    QMouseEvent event(QEvent::MouseMove, pos, widget->mapToGlobal(pos), Qt::NoButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

QPixmap filled_pixmap(int w, int h, const QColor &color = Qt::gray)
{
    QPixmap pixmap(w, h);
    // A new QPixmap has undefined contents until it is filled.
    pixmap.fill(color);
    return pixmap;
}

// Seventeen significant digits tell any two different doubles apart. QCOMPARE on plain doubles is
// tolerant and would accept a zoom that is one ulp off its limit.
QString exact(double v)
{
    return QString::number(v, 'g', 17);
}

// grab() renders the widget itself instead of reading the screen, so the window need not be
// exposed. Widget and image coordinates agree as long as the device pixel ratio is 1.
QColor pixel(QWidget *widget, QPoint at)
{
    return widget->grab().toImage().pixelColor(at);
}

} // namespace

class TestImageViewer : public QObject {
    Q_OBJECT

private slots:
    void right_click_cycles_data();
    void right_click_cycles();
    void right_click_while_busy_is_refused();
    void each_click_continues_from_the_requested_mode();
    void double_right_click_advances_one_step();
    void left_drag_pans_data();
    void left_drag_pans();
    void zoom_keys_data();
    void zoom_keys();
    void wheel_zoom_data();
    void wheel_zoom();
    void step_in_then_out_is_not_identity();
    void twenty_second_step_lands_on_the_limit_data();
    void twenty_second_step_lands_on_the_limit();
    void set_pixmap_keeps_zoom_without_fit();
    void set_pixmap_with_fit_shows_the_whole_picture();
    void reset_view_centres_at_scale_one();

    void panel_label_starts_neutral();
    void panel_mode_label_data();
    void panel_mode_label();
    void set_mode_changes_neither_picture_nor_label();
};

// The order is original, procesada, clahe and back to original, leaving out what is not available.
// A current mode that is not available counts as the first one in the list: from clahe with two
// modes the answer is procesada, not original. With only the original available, a click still
// emits it.
void TestImageViewer::right_click_cycles_data()
{
    QTest::addColumn<bool>("has_orig");
    QTest::addColumn<bool>("has_proc");
    QTest::addColumn<bool>("has_clahe");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("emitted"); // empty: nothing is emitted

    QTest::newRow("two, from original") << true << true << false << "original"
                                        << "procesada";
    QTest::newRow("two, from procesada") << true << true << false << "procesada"
                                         << "original";
    QTest::newRow("three, from original") << true << true << true << "original"
                                          << "procesada";
    QTest::newRow("three, from procesada") << true << true << true << "procesada"
                                           << "clahe";
    QTest::newRow("three, from clahe") << true << true << true << "clahe"
                                       << "original";
    QTest::newRow("original only") << true << false << false << "original"
                                   << "original";
    QTest::newRow("two, current not available") << true << true << false << "clahe"
                                                << "procesada";
    QTest::newRow("original only, current procesada") << true << false << false << "procesada"
                                                      << "original";
    // The null string is empty too, so these rows take the branch that expects no signal and an
    // unchanged mode.
    QTest::newRow("none") << false << false << false << "original" << QString();
    QTest::newRow("none, current clahe") << false << false << false << "clahe" << QString();
}

void TestImageViewer::right_click_cycles()
{
    QFETCH(bool, has_orig);
    QFETCH(bool, has_proc);
    QFETCH(bool, has_clahe);
    QFETCH(QString, current);
    QFETCH(QString, emitted);
    ImageViewer viewer;
    viewer.resize(300, 200);
    viewer.show();
    viewer.set_available_modes(has_orig, has_proc, has_clahe);
    viewer.set_mode(current);
    // Attached after the modes are set, so that it records the click alone.
    QSignalSpy toggled(&viewer, &ImageViewer::toggle_requested);

    QTest::mouseClick(viewer.viewport(), Qt::RightButton);

    if (emitted.isEmpty()) {
        QCOMPARE(toggled.count(), 0);
        QCOMPARE(viewer.current_mode(), current);
    } else {
        QCOMPARE(toggled.count(), 1);
        QCOMPARE(toggled.at(0).at(0).toString(), emitted);
        QCOMPARE(viewer.current_mode(), emitted);
    }
}

void TestImageViewer::right_click_while_busy_is_refused()
{
    PressCounter parent;
    auto *viewer = new ImageViewer(&parent);
    viewer->setGeometry(0, 0, 300, 200);
    parent.resize(300, 200);
    parent.show();
    viewer->set_available_modes(true, true, false);
    QSignalSpy toggled(viewer, &ImageViewer::toggle_requested);

    viewer->set_busy(true);
    QTest::mouseClick(viewer->viewport(), Qt::RightButton);
    QCOMPARE(toggled.count(), 0);
    // No set_mode call came before, so this also fixes the mode a new viewer starts in.
    QCOMPARE(viewer->current_mode(), QStringLiteral("original"));
    // Ignored, so offered to the parent.
    QCOMPARE(parent.presses, 1);

    viewer->set_busy(false);
    QTest::mouseClick(viewer->viewport(), Qt::RightButton);
    QCOMPARE(toggled.count(), 1);
    QCOMPARE(toggled.at(0).at(0).toString(), QStringLiteral("procesada"));
    // Still 1: the viewer handled the second click itself and did not pass it on.
    QCOMPARE(parent.presses, 1);
}

void TestImageViewer::each_click_continues_from_the_requested_mode()
{
    ImageViewer viewer;
    viewer.resize(300, 200);
    viewer.show();
    viewer.set_available_modes(true, true, true);
    QSignalSpy toggled(&viewer, &ImageViewer::toggle_requested);

    // Nobody answers the requests; the viewer still moves on from each one.
    for (int i = 0; i < 4; ++i)
        QTest::mouseClick(viewer.viewport(), Qt::RightButton);

    QCOMPARE(toggled.count(), 4);
    QStringList sequence;
    for (const QList<QVariant> &args : qAsConst(toggled))
        sequence << args.at(0).toString();
    // Four clicks over three modes, so the last entry shows that the cycle wraps round.
    QCOMPARE(sequence, (QStringList { "procesada", "clahe", "original", "procesada" }));
}

void TestImageViewer::double_right_click_advances_one_step()
{
    ImageViewer viewer;
    viewer.resize(300, 200);
    viewer.show();
    viewer.set_available_modes(true, true, true);
    QSignalSpy toggled(&viewer, &ImageViewer::toggle_requested);

    // What the platform sends for a double click: the second press comes as a double-click event.
    QWidget *vp = viewer.viewport();
    QTest::mousePress(vp, Qt::RightButton);
    QTest::mouseRelease(vp, Qt::RightButton);
    QTest::mouseDClick(vp, Qt::RightButton);
    QTest::mouseRelease(vp, Qt::RightButton);

    // Only the first press counts. If the double-click event advanced as well, there would be two
    // signals and the mode would end on clahe.
    QCOMPARE(toggled.count(), 1);
    QCOMPARE(toggled.at(0).at(0).toString(), QStringLiteral("procesada"));
}

// Being busy refuses a change of mode but must not stop the user from moving the picture, so both
// rows expect the same pan.
void TestImageViewer::left_drag_pans_data()
{
    QTest::addColumn<bool>("busy");
    QTest::newRow("idle") << false;
    QTest::newRow("busy") << true;
}

void TestImageViewer::left_drag_pans()
{
    QFETCH(bool, busy);
    ImageViewer viewer;
    viewer.resize(300, 200);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer, test_wait::hang_ms));
    // Far larger than the viewport, so both scroll bars have a range. reset_view then centres the
    // picture, which leaves room to scroll by 60 and 30 without reaching an end.
    viewer.set_pixmap(filled_pixmap(2000, 1500));
    viewer.reset_view();
    viewer.set_busy(busy);
    const int h0 = viewer.horizontalScrollBar()->value();
    const int v0 = viewer.verticalScrollBar()->value();

    QWidget *vp = viewer.viewport();
    const QPoint start(150, 100);
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, start);
    send_move(vp, start + QPoint(-20, -10), Qt::LeftButton);
    // Positions are measured from the start, so this move adds 40 and 20 to the first one's 20 and
    // 10. The total of 60 and 30 shows that moves add up without counting any distance twice.
    send_move(vp, start + QPoint(-60, -30), Qt::LeftButton);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, start + QPoint(-60, -30));

    // Dragging the picture left and up shows more of its right and bottom.
    QCOMPARE(viewer.horizontalScrollBar()->value(), h0 + 60);
    QCOMPARE(viewer.verticalScrollBar()->value(), v0 + 30);
    QCOMPARE(viewer.transform().m11(), 1.0);
}

// One step multiplies the scale by 1.15 or 0.87 and then keeps it within 0.05 to 20. From 19, 19 ×
// 1.15 = 21.85 becomes 20; from 0.057, 0.057 × 0.87 = 0.0496 becomes 0.05.
void TestImageViewer::wheel_zoom_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<QPoint>("delta");
    QTest::addColumn<double>("expected");
    const QPoint up(0, 120);
    const QPoint down(0, -120);
    QTest::newRow("in from 1") << 1.0 << up << 1.15;
    QTest::newRow("out from 1") << 1.0 << down << 0.87;
    // Only a positive vertical delta zooms in; a purely horizontal one, or none, counts as a step
    // out.
    QTest::newRow("horizontal wheel zooms out") << 1.0 << QPoint(120, 0) << 0.87;
    QTest::newRow("no delta zooms out") << 1.0 << QPoint(0, 0) << 0.87;
    QTest::newRow("in from 19 lands on 20") << 19.0 << up << 20.0;
    // 17.45 × (20 / 17.45) is one ulp off 20 in double arithmetic.
    QTest::newRow("in from 17.45 lands on 20") << 17.45 << up << 20.0;
    QTest::newRow("in at 20 stays") << 20.0 << up << 20.0;
    QTest::newRow("out from 0.057 lands on 0.05") << 0.057 << down << 0.05;
    QTest::newRow("out at 0.05 stays") << 0.05 << down << 0.05;
    // Below the minimum (a fitted, very large picture) any step goes to 0.05;
    // 0.00104 × (0.05 / 0.00104) is one ulp off.
    QTest::newRow("in from below the minimum") << 0.00104 << up << 0.05;
    // Here a step out enlarges the picture: 0.01 × 0.87 is under the minimum, so the result is
    // raised to 0.05.
    QTest::newRow("out from below the minimum") << 0.01 << down << 0.05;
}

void TestImageViewer::wheel_zoom()
{
    QFETCH(double, start);
    QFETCH(QPoint, delta);
    QFETCH(double, expected);
    ImageViewer viewer;
    viewer.resize(300, 200);
    viewer.show();
    viewer.set_pixmap(filled_pixmap(400, 300));
    // Set directly on the view, which allows starting scales outside the zoom limits, such as
    // 0.00104.
    viewer.setTransform(QTransform::fromScale(start, start));

    send_wheel(viewer, delta);

    QCOMPARE(exact(viewer.transform().m11()), exact(expected));
    QCOMPARE(exact(viewer.transform().m22()), exact(expected));
}

void TestImageViewer::step_in_then_out_is_not_identity()
{
    ImageViewer viewer;
    viewer.show();
    send_wheel(viewer, QPoint(0, 120));
    send_wheel(viewer, QPoint(0, -120));
    // The two factors are not inverses: 1.15 × 0.87 = 1.0005, so a step in and a step out leave
    // the picture slightly enlarged.
    QCOMPARE(exact(viewer.transform().m11()), exact(1.15 * 0.87));
    QVERIFY(viewer.transform().m11() > 1.0);
}

// From scale 1, 21 steps give about 18.8 inwards and 0.054 outwards, both still inside the limits.
// The 22nd would give about 21.6 or 0.047, so it is the first to be cut to the limit.
void TestImageViewer::twenty_second_step_lands_on_the_limit_data()
{
    QTest::addColumn<int>("dy");
    QTest::addColumn<double>("limit");
    QTest::newRow("in") << 120 << 20.0;
    QTest::newRow("out") << -120 << 0.05;
}

void TestImageViewer::twenty_second_step_lands_on_the_limit()
{
    QFETCH(int, dy);
    QFETCH(double, limit);
    ImageViewer viewer;
    viewer.show();
    for (int i = 0; i < 21; ++i)
        send_wheel(viewer, QPoint(0, dy));
    const double after21 = viewer.transform().m11();
    QVERIFY2(dy > 0 ? after21 < limit : after21 > limit, qPrintable(exact(after21)));
    send_wheel(viewer, QPoint(0, dy));
    QCOMPARE(exact(viewer.transform().m11()), exact(limit));
    // One step more at the limit must change nothing, not even the last digit.
    send_wheel(viewer, QPoint(0, dy));
    QCOMPARE(exact(viewer.transform().m11()), exact(limit));
}

void TestImageViewer::set_pixmap_keeps_zoom_without_fit()
{
    ImageViewer viewer;
    viewer.resize(300, 200);
    viewer.show();
    viewer.setTransform(QTransform::fromScale(2.5, 2.5));

    viewer.set_pixmap(filled_pixmap(300, 200));
    QCOMPARE(viewer.transform(), QTransform::fromScale(2.5, 2.5));
    QCOMPARE(viewer.sceneRect(), QRectF(0, 0, 300, 200));

    // Smaller than the first picture on purpose: a scene rectangle that Qt grows by itself never
    // shrinks, so the viewer has to set it for each picture.
    viewer.set_pixmap(filled_pixmap(51, 37));
    QCOMPARE(viewer.transform(), QTransform::fromScale(2.5, 2.5));
    QCOMPARE(viewer.sceneRect(), QRectF(0, 0, 51, 37));
    QCOMPARE(viewer._pixmap_item->pixmap().size(), QSize(51, 37));
}

void TestImageViewer::set_pixmap_with_fit_shows_the_whole_picture()
{
    ImageViewer viewer;
    viewer.resize(400, 300);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer, test_wait::hang_ms));

    // The second argument asks for the fit; without it the zoom is kept. At 2:1 the picture is
    // wider in proportion than the viewport, so the width decides the scale.
    viewer.set_pixmap(filled_pixmap(2000, 1000), true);

    const QRect shown = viewer.mapFromScene(viewer.sceneRect()).boundingRect();
    const QRect port = viewer.viewport()->rect();
    // One pixel of slack on each side, for rounding when scene coordinates become whole viewport
    // pixels.
    QVERIFY2(port.adjusted(-1, -1, 1, 1).contains(shown),
        qPrintable(QStringLiteral("%1,%2 %3x%4").arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())));
    // The wide picture fills the width, less the few pixels fitInView keeps free.
    QVERIFY(shown.width() >= port.width() - 8);
    // Equal factors on both axes mean that the picture keeps its proportions.
    QCOMPARE(viewer.transform().m11(), viewer.transform().m22());
}

void TestImageViewer::reset_view_centres_at_scale_one()
{
    ImageViewer viewer;
    viewer.resize(300, 200);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer, test_wait::hang_ms));
    viewer.set_pixmap(filled_pixmap(1200, 900));
    // Zoom and position are both moved away first, so that reset_view has to restore each of them.
    viewer.setTransform(QTransform::fromScale(3.0, 3.0));
    viewer.centerOn(50, 40);

    viewer.reset_view();

    QCOMPARE(viewer.transform(), QTransform());
    const QPointF centre = viewer.mapToScene(viewer.viewport()->rect().center());
    // The centre of 1200 × 900 is (600, 450). One unit of slack covers whole-pixel scroll bars and
    // the rounded centre of the viewport.
    QVERIFY2(qAbs(centre.x() - 600) <= 1.0 && qAbs(centre.y() - 450) <= 1.0,
        qPrintable(QStringLiteral("%1, %2").arg(centre.x()).arg(centre.y())));
}

void TestImageViewer::panel_label_starts_neutral()
{
    CajaImagenes panel;
    panel.resize(500, 300);
    panel.show();
    QCOMPARE(panel.lbl_mode->text(), QStringLiteral("Vista: \u2014"));
    QLabel *label = panel.lbl_mode;
    // Sampled near the right edge at half height, clear of the text and inside the border, so the
    // pixel shows the plain background.
    QCOMPARE(pixel(label, QPoint(label->width() - 15, label->height() / 2)), QColor("#1f1f1f"));
    // The viewer sits under the label and takes the rest of the height.
    QVERIFY(panel.viewer->geometry().top() > label->geometry().bottom());
    // The 20 pixels allow for the panel's margins and the gap between label and viewer.
    QVERIFY(panel.viewer->height() > panel.height() - label->height() - 20);
}

void TestImageViewer::panel_mode_label_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("border");
    QTest::newRow("original") << "original"
                              << "VISTA: ORIGINAL"
                              << "#2d2d2d"
                              << "#8a8a8a";
    QTest::newRow("procesada") << "procesada"
                               << "VISTA: PROCESADA"
                               << "#0b2a4a"
                               << "#2f80ed";
    QTest::newRow("clahe") << "clahe"
                           << "VISTA: CLAHE"
                           << "#2b144a"
                           << "#9b51e0";
    // A string that is not a known mode is shown as it stands, in the neutral colours. The
    // comparison is case-sensitive, so "Original" in the next row counts as unknown too.
    QTest::newRow("other string") << "x"
                                  << "VISTA: x"
                                  << "#1f1f1f"
                                  << "#5a5a5a";
    QTest::newRow("case kept") << "Original"
                               << "VISTA: Original"
                               << "#1f1f1f"
                               << "#5a5a5a";
}

void TestImageViewer::panel_mode_label()
{
    QFETCH(QString, mode);
    QFETCH(QString, text);
    QFETCH(QString, background);
    QFETCH(QString, border);
    CajaImagenes panel;
    panel.resize(500, 300);
    panel.show();
    // From another mode first, so that every colour has to change.
    panel.set_mode_label(mode == QLatin1String("clahe") ? "original" : "clahe");

    panel.set_mode_label(mode);

    QLabel *label = panel.lbl_mode;
    QCOMPARE(label->text(), text);
    const int mid = label->height() / 2;
    QCOMPARE(pixel(label, QPoint(label->width() - 15, mid)), QColor(background));
    // The last column of pixels belongs to the border, whereas 15 pixels further in lies the
    // background.
    QCOMPARE(pixel(label, QPoint(label->width() - 1, mid)), QColor(border));
}

void TestImageViewer::set_mode_changes_neither_picture_nor_label()
{
    CajaImagenes panel;
    panel.show();
    panel.viewer->set_pixmap(filled_pixmap(40, 30, Qt::red));
    // The cache key identifies the pixmap's contents, so it would differ even if the picture were
    // replaced by one that looks the same.
    const qint64 picture = panel.viewer->_pixmap_item->pixmap().cacheKey();

    panel.viewer->set_mode(QStringLiteral("procesada"));

    QCOMPARE(panel.viewer->current_mode(), QStringLiteral("procesada"));
    QCOMPARE(panel.viewer->_pixmap_item->pixmap().cacheKey(), picture);
    QCOMPARE(panel.lbl_mode->text(), QStringLiteral("Vista: \u2014"));
}

void TestImageViewer::zoom_keys_data()
{
    // Keys pressed from scale 1.0 (1 px of picture per pixel), and the scale after them.
    QTest::addColumn<QVector<int>>("keys");
    // A negative value marks the row that expects a fit, whose scale depends on the viewport's
    // size and is checked by range instead.
    QTest::addColumn<double>("scale");
    QTest::newRow("Ctrl++") << QVector<int> { Qt::Key_Plus } << 1.15;
    QTest::newRow("Ctrl+=") << QVector<int> { Qt::Key_Equal } << 1.15;
    QTest::newRow("Ctrl+-") << QVector<int> { Qt::Key_Minus } << 0.87;
    QTest::newRow("in, then out") << QVector<int> { Qt::Key_Plus, Qt::Key_Minus } << 1.15 * 0.87;
    // Round brackets make 22 copies of the key; braces would make a list of two numbers.
    QTest::newRow("22 steps in end on the limit") << QVector<int>(22, Qt::Key_Plus) << 20.0;
    // The 2000 × 1000 picture in a 400 × 300 viewport (less its frame).
    QTest::newRow("Ctrl+0 fits") << QVector<int> { Qt::Key_Plus, Qt::Key_0 } << -1.0;
}

void TestImageViewer::zoom_keys()
{
    QFETCH(QVector<int>, keys);
    QFETCH(double, scale);
    QWidget window;
    auto *viewer = new ImageViewer(&window);
    viewer->setGeometry(0, 0, 400, 300);
    auto *other = new QLabel(QStringLiteral("elsewhere"), &window);
    other->setGeometry(0, 300, 400, 20);
    window.resize(400, 320);
    window.show();
    // Window-wide shortcuts are matched only in the active window, so activation is requested and
    // then waited for.
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window, test_wait::hang_ms));
    viewer->set_pixmap(filled_pixmap(2000, 1000));
    viewer->reset_view();
    // Away from the picture's centre at (1000, 500), so a zoom that jumped back to the middle
    // would be noticed.
    viewer->centerOn(700.0, 400.0);
    // Read back rather than taken as (700, 400), because the scroll bars can only place the view
    // on whole pixels.
    const QPointF centre = viewer->mapToScene(viewer->viewport()->rect().center());

    // The keys work wherever the keyboard is in the window.
    for (const int key : keys)
        QTest::keyClick(&window, Qt::Key(key), Qt::ControlModifier);

    if (scale < 0) {
        const QRectF visible = viewer->mapToScene(viewer->viewport()->rect()).boundingRect();
        // The whole picture less one unit on each side, to allow for rounding.
        QVERIFY(visible.contains(QRectF(1, 1, 1998, 998)));
        QCOMPARE(exact(viewer->transform().m11()), exact(viewer->transform().m22()));
        // Fitting 2000 units into less than 400 pixels gives a scale under 400 / 2000 = 0.2, so a
        // view left at 1.15 by the first key fails here.
        QVERIFY(viewer->transform().m11() < 0.2);
        return;
    }
    QCOMPARE(exact(viewer->transform().m11()), exact(scale));
    QCOMPARE(exact(viewer->transform().m22()), exact(scale));
    // The centre of the view stays (within the scroll bars' whole pixels).
    const QPointF now = viewer->mapToScene(viewer->viewport()->rect().center());
    // A screen pixel covers 1 / scale picture units, so the allowance grows as the view zooms out:
    // about 4.3 units at 0.87, but 2.1 at 20.
    QVERIFY2((now - centre).manhattanLength() <= 2.0 + 2.0 / scale,
        qPrintable(QStringLiteral("%1,%2").arg(now.x()).arg(now.y())));
}

QTEST_MAIN(TestImageViewer)
#include "tst_image_viewer.moc"
