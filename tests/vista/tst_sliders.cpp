/*
 * Drives float sliders, which keep a scaled integer, and the panel of three that holds them,
 * through setter calls, buttons, keys, mouse and wheel, and checks the settled value and the
 * signals that came. Helpers ask the style where handle and groove lie, so a test can aim at
 * either. A recorder keeps value and release notices in one list, because their order matters as
 * much as their number. It is connected after the start value is set, and the event loop runs
 * before the list is compared, so that a deferred notice is counted too.
 */
#include "../common/waits.h"
#include "vista/vista_sliders.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>
#include <QtTest>

namespace {

// Records valueChangedFloat ("v=<value>") and releasedFloat ("released") in the
// order they come.
struct Recorder {
    // Value changes and releases share one list, so a comparison checks their order as well as how
    // often each came.
    QStringList events;

    // The connections belong to the slider and capture this object's address: a copy would not
    // receive events, and no signal may arrive once the recorder is gone.
    explicit Recorder(SliderFloat *s)
    {
        QObject::connect(s, &SliderFloat::valueChangedFloat, s,
            [this](double v) { events << QStringLiteral("v=%1").arg(v, 0, 'g', 17); });
        QObject::connect(s, &SliderFloat::releasedFloat, s, [this] { events << QStringLiteral("released"); });
    }
};

// Must use the same format as Recorder. 17 significant digits identify a double, so equal strings
// mean equal values: 0.07 is written 0.070000000000000007 on both sides.
QString v(double value)
{
    return QStringLiteral("v=%1").arg(value, 0, 'g', 17);
}

// Fills the style option by hand, since QSlider's own method for it is protected. The result
// follows the current slider position, so ask again after a value change and before aiming at the
// handle.
QRect handle_rect(QSlider *slider)
{
    QStyleOptionSlider opt;
    opt.initFrom(slider);
    opt.subControls = QStyle::SC_None;
    opt.activeSubControls = QStyle::SC_None;
    opt.orientation = slider->orientation();
    opt.maximum = slider->maximum();
    opt.minimum = slider->minimum();
    opt.tickPosition = slider->tickPosition();
    opt.tickInterval = slider->tickInterval();
    opt.upsideDown = slider->invertedAppearance();
    opt.direction = slider->layoutDirection();
    opt.sliderPosition = slider->sliderPosition();
    opt.sliderValue = slider->value();
    opt.singleStep = slider->singleStep();
    opt.pageStep = slider->pageStep();
    if (slider->orientation() == Qt::Horizontal)
        opt.state |= QStyle::State_Horizontal;
    return slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider);
}

// The same query for the groove. Tests turn a share of its width into a pixel column, and
// GrooveFixture measures it to find a suitable widget width.
QRect groove_rect(QSlider *slider)
{
    QStyleOptionSlider opt;
    opt.initFrom(slider);
    opt.orientation = slider->orientation();
    opt.maximum = slider->maximum();
    opt.minimum = slider->minimum();
    opt.sliderPosition = slider->sliderPosition();
    opt.sliderValue = slider->value();
    if (slider->orientation() == Qt::Horizontal)
        opt.state |= QStyle::State_Horizontal;
    return slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, slider);
}

// A move is caused by no button but happens while the left one is held, hence the two different
// button arguments. The event is delivered before the call returns, so a drag loop can read the
// new value at once.
void send_move(QWidget *widget, QPoint pos)
{
    QMouseEvent event(QEvent::MouseMove, pos, widget->mapToGlobal(pos), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// A shown slider whose groove is exactly `groove_width` pixels wide (found by
// widening it), so that clicked places give exact ratios. It sits in a plain
// window without a layout, which the offscreen platform takes without warnings.
struct GrooveFixture {
    // Parent and owner of the slider, which is deleted together with the fixture.
    QWidget host;
    // Stays null when no tried width gives the wanted groove, so a test has to verify it before
    // use.
    SliderFloat *s = nullptr;

    // The host is 300 pixels wider than the groove while the widest candidate is 199 wider, so the
    // slider always fits inside it.
    GrooveFixture(const QString &name, double vmin, double vmax, double step, double initial, int groove_width)
    {
        host.resize(groove_width + 300, 100);
        host.show();
        auto *candidate = new SliderFloat(name, vmin, vmax, step, initial, &host);
        candidate->show();
        // The groove is a part of the widget, so the search starts at the groove's width and grows
        // by one pixel. Events are processed before measuring, because the parts inside get their
        // new places only when the layout has run.
        for (int w = groove_width; w < groove_width + 200; ++w) {
            candidate->resize(w, candidate->sizeHint().height());
            QCoreApplication::processEvents();
            if (groove_rect(candidate->slider).width() == groove_width) {
                s = candidate;
                return;
            }
        }
    }
};

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name without the ending, which then runs once for each row.
class TestSliders : public QObject {
    Q_OBJECT

private slots:
    void panel_grids_data();
    void panel_grids();
    void step_to_scale_data();
    void step_to_scale();

    void set_value_snaps_k_data();
    void set_value_snaps_k();
    void set_value_rounds_halves_to_even_data();
    void set_value_rounds_halves_to_even();
    void set_value_clamps_and_ignores_same_value();

    void buttons_data();
    void buttons();
    void keyboard_actions_release_once_deferred_data();
    void keyboard_actions_release_once_deferred();
    void drag_k_snaps_only_on_release();
    void drag_p_never_snaps();
    void keys_while_held_wait_for_the_mouse_release();
    void groove_click_half_way_takes_even_data();
    void groove_click_half_way_takes_even();
    void groove_click_at_right_end_is_not_the_maximum();
    void groove_click_on_current_value_still_releases();
    void groove_click_then_move_does_not_drag();
    void press_on_handle_drags_and_releases_once();
    void wheel_changes_nothing();

    void set_busy_disables_and_keeps_values();
    void parts_follow_the_widget_however_reached_data();
    void parts_follow_the_widget_however_reached();
    void panel_reemits_value_changes_data();
    void panel_reemits_value_changes();
};

// The columns hang together: value is ivalue / scale and the step is step_int / scale. For K, 7 /
// 100 is 0.07 and 3 / 100 is 0.03, over the integers 1 to 9.
void TestSliders::panel_grids_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("label");
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("step_int");
    QTest::addColumn<int>("imin");
    QTest::addColumn<int>("imax");
    QTest::addColumn<int>("ivalue");
    QTest::newRow("p") << 0 << "p = 0.34" << 0.34 << 50 << 1 << 12 << 22 << 17;
    QTest::newRow("q") << 1 << "q = 0.60" << 0.6 << 50 << 1 << 1 << 47 << 30;
    QTest::newRow("K") << 2 << "K = 0.07" << 0.07 << 100 << 3 << 1 << 9 << 7;
}

void TestSliders::panel_grids()
{
    QFETCH(int, index);
    QFETCH(QString, label);
    QFETCH(double, value);
    QFETCH(int, scale);
    QFETCH(int, step_int);
    QFETCH(int, imin);
    QFETCH(int, imax);
    QFETCH(int, ivalue);
    CajaSliders panel;
    // The index column follows this order: p, q, K.
    SliderFloat *s = QVector<SliderFloat *> { panel.slider_p, panel.slider_q, panel.slider_k }.at(index);
    QCOMPARE(s->lbl->text(), label);
    // Exactly the double the literal denotes.
    QVERIFY(s->value() == value);
    QCOMPARE(s->scale, scale);
    QCOMPARE(s->step_int, step_int);
    QCOMPARE(s->slider->minimum(), imin);
    QCOMPARE(s->slider->maximum(), imax);
    QCOMPARE(s->slider->value(), ivalue);
    // Page step and single step are equal, so the page keys move as far as the arrow keys.
    QCOMPARE(s->slider->singleStep(), step_int);
    QCOMPARE(s->slider->pageStep(), step_int);
    QCOMPARE(s->btn_minus->text(), QStringLiteral("-"));
    QCOMPARE(s->btn_plus->text(), QStringLiteral("+"));
}

// The step is written as step_int / scale in lowest terms, with a scale of at most 1,000,000. Rows
// cover exact decimals, steps without an exact fraction in that limit, and steps finer than the
// limit.
void TestSliders::step_to_scale_data()
{
    QTest::addColumn<double>("step");
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("step_int");
    // Expected fractions from Python's Fraction(repr(step)).limit_denominator(10**6).
    QTest::newRow("0.02") << 0.02 << 50 << 1;
    QTest::newRow("0.03") << 0.03 << 100 << 3;
    // With 17 digits these read 0.070000000000000007 and 0.29999999999999999.
    QTest::newRow("0.07") << 0.07 << 100 << 7;
    QTest::newRow("0.3") << 0.3 << 10 << 3;
    // 25 / 100 is reduced to 1 / 4, so the scale is not simply a power of ten.
    QTest::newRow("0.25") << 0.25 << 4 << 1;
    QTest::newRow("1") << 1.0 << 1 << 1;
    QTest::newRow("2.5") << 2.5 << 2 << 5;
    QTest::newRow("1e-6") << 1e-6 << 1000000 << 1;
    // Exact fraction needs a larger denominator: the closest admissible one.
    QTest::newRow("1/3") << 1.0 / 3.0 << 3 << 1;
    QTest::newRow("0.1234567") << 0.1234567 << 958903 << 118383;
    // Exactly this is 3 / 2000000, whose denominator is too large. 1 / 666667 is the closest
    // fraction with an admissible one.
    QTest::newRow("1.5e-6") << 1.5e-6 << 666667 << 1;
    // A decimal whose power of ten does not fit in 64 bits.
    QTest::newRow("0.00012345678901234567") << 0.00012345678901234567 << 8100 << 1;
    // Finer than 1 / 1,000,000: one unit of the finest grid.
    QTest::newRow("1e-9") << 1e-9 << 1000000 << 1;
    // Here the power of ten, 10^25, is also beyond 64 bits, and the outcome must still be the
    // finest grid.
    QTest::newRow("1e-25") << 1e-25 << 1000000 << 1;
    // Its 17-digit form 2117.9611716999998 has another closest fraction, 1180939144 / 557583.
    QTest::newRow("2117.9611717") << 2117.9611717 << 503576 << 1066554415;
}

// The range stays 0 to 1 in every row, so the expected fraction depends on the step alone, even
// for a step wider than the range such as 2.5.
void TestSliders::step_to_scale()
{
    QFETCH(double, step);
    QFETCH(int, scale);
    QFETCH(int, step_int);
    SliderFloat s(QStringLiteral("t"), 0.0, 1.0, step, 0.0);
    QCOMPARE(s.scale, scale);
    QCOMPARE(s.step_int, step_int);
    QCOMPARE(s.slider->singleStep(), step_int);
}

// The stops lie 3 apart from the minimum: 1, 4, 7 and then 10, which is clamped to 9. So 8 goes
// down to 7, the nearer stop, while 9 goes to 10 and back to 9.
void TestSliders::set_value_snaps_k_data()
{
    QTest::addColumn<int>("hundredths");
    QTest::addColumn<double>("settled");
    QTest::addColumn<bool>("emits");
    // K's integers 1 … 9 snap to 1, 1, 4, 4, 4, 7, 7, 7, 9; K starts at 7.
    const double settled[] = { 0.01, 0.01, 0.04, 0.04, 0.04, 0.07, 0.07, 0.07, 0.09 };
    // Just 7 is silent. 6 and 8 settle at K's starting value too, yet they are expected to emit,
    // because the integer was changed before it snapped back to 7.
    for (int i = 1; i <= 9; ++i)
        QTest::addRow("K %d", i) << i << settled[i - 1] << (i != 7);
}

// Exact comparison of doubles works because 7 / 100.0 is rounded to the same double as the literal
// 0.07.
void TestSliders::set_value_snaps_k()
{
    QFETCH(int, hundredths);
    QFETCH(double, settled);
    QFETCH(bool, emits);
    CajaSliders panel;
    SliderFloat *k = panel.slider_k;
    Recorder rec(k);

    k->setValue(hundredths / 100.0);
    // Gives a deferred release the chance to show up; without this step its absence would prove
    // nothing.
    QCoreApplication::processEvents();

    QVERIFY(k->value() == settled);
    QCOMPARE(k->lbl->text(), QStringLiteral("K = %1").arg(settled, 0, 'f', 2));
    // A change of the integer is announced with the snapped value, never released.
    const QStringList expected = emits ? QStringList { v(settled) } : QStringList();
    QCOMPARE(rec.events, expected);
}

// A value half way between two integers goes to the even one: 14.5 to 14 but 15.5 to 16.
// std::round would give 15 and 3 for 14.5 and 2.5. 14.51 is past the half and goes up as usual.
void TestSliders::set_value_rounds_halves_to_even_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("integer");
    QTest::newRow("14.5") << 14.5 << 14;
    QTest::newRow("15.5") << 15.5 << 16;
    QTest::newRow("2.5") << 2.5 << 2;
    QTest::newRow("14.51") << 14.51 << 15;
}

void TestSliders::set_value_rounds_halves_to_even()
{
    QFETCH(double, value);
    QFETCH(int, integer);
    // A step of 1 gives scale 1, so the value passed in is the number that gets rounded. The start
    // at 50 differs from each expected integer, so an ignored call would be noticed.
    SliderFloat s(QStringLiteral("t"), 0.0, 100.0, 1.0, 50.0);
    s.setValue(value);
    QCOMPARE(s.slider->value(), integer);
}

// Setting the current value announces nothing, while values outside 0.24 to 0.44 are brought to
// the nearer end: 1.0 becomes 0.44 and -3.0 becomes 0.24.
void TestSliders::set_value_clamps_and_ignores_same_value()
{
    CajaSliders panel;
    SliderFloat *p = panel.slider_p;
    Recorder rec(p);

    p->setValue(0.34);
    QCOMPARE(rec.events, QStringList());

    p->setValue(1.0);
    QVERIFY(p->value() == 0.44);
    QCOMPARE(p->lbl->text(), QStringLiteral("p = 0.44"));
    p->setValue(-3.0);
    QVERIFY(p->value() == 0.24);

    // Also while disabled.
    p->setEnabled(false);
    // Disabling stops the user, not the program: the setter still changes the value and announces
    // it.
    p->setValue(0.3);
    QVERIFY(p->value() == 0.3);
    QCoreApplication::processEvents();
    // Three changes and no release: a value set by code does not count as the end of a user
    // action.
    QCOMPARE(rec.events, (QStringList { v(0.44), v(0.24), v(0.3) }));
}

void TestSliders::buttons_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<double>("start");
    QTest::addColumn<int>("direction");
    QTest::addColumn<double>("settled");
    QTest::addColumn<bool>("changes");
    QTest::newRow("K plus from 0.07: 10 clamped to 9") << 2 << 0.07 << +1 << 0.09 << true;
    QTest::newRow("K minus from 0.09: 6 snapped to 7") << 2 << 0.09 << -1 << 0.07 << true;
    QTest::newRow("K minus from 0.04") << 2 << 0.04 << -1 << 0.01 << true;
    QTest::newRow("K minus at the minimum") << 2 << 0.01 << -1 << 0.01 << false;
    QTest::newRow("K plus at the maximum") << 2 << 0.09 << +1 << 0.09 << false;
    QTest::newRow("p plus") << 0 << 0.34 << +1 << 0.36 << true;
    QTest::newRow("p minus at the minimum") << 0 << 0.24 << -1 << 0.24 << false;
    QTest::newRow("q plus at the maximum") << 1 << 0.94 << +1 << 0.94 << false;
}

void TestSliders::buttons()
{
    QFETCH(int, index);
    QFETCH(double, start);
    QFETCH(int, direction);
    QFETCH(double, settled);
    QFETCH(bool, changes);
    CajaSliders panel;
    panel.show();
    SliderFloat *s = QVector<SliderFloat *> { panel.slider_p, panel.slider_q, panel.slider_k }.at(index);
    s->setValue(start);
    // Connected after the start value is set, so that this change does not appear among the
    // events.
    Recorder rec(s);

    QTest::mouseClick(direction < 0 ? s->btn_minus : s->btn_plus, Qt::LeftButton);
    QCoreApplication::processEvents();

    QVERIFY(s->value() == settled);
    // A button that cannot move the value sends no release either, unlike a key pressed at the end
    // of the range.
    const QStringList expected = changes ? QStringList { v(settled), QStringLiteral("released") } : QStringList();
    QCOMPARE(rec.events, expected);
}

// All rows use K, whose step is 3 on the integers 1 to 9. Up from 7 is held at 9, Down from 7
// gives 4, and Home and End go to 1 and 9.
void TestSliders::keyboard_actions_release_once_deferred_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("settled");
    QTest::newRow("Up") << int(Qt::Key_Up) << 0.07 << 0.09;
    QTest::newRow("Right") << int(Qt::Key_Right) << 0.04 << 0.07;
    QTest::newRow("Down") << int(Qt::Key_Down) << 0.07 << 0.04;
    QTest::newRow("PageUp") << int(Qt::Key_PageUp) << 0.04 << 0.07;
    QTest::newRow("PageDown") << int(Qt::Key_PageDown) << 0.04 << 0.01;
    QTest::newRow("Home") << int(Qt::Key_Home) << 0.07 << 0.01;
    QTest::newRow("End") << int(Qt::Key_End) << 0.04 << 0.09;
    // Against the end of the range: no change, but still a release notice.
    QTest::newRow("Up at the maximum") << int(Qt::Key_Up) << 0.09 << 0.09;
    QTest::newRow("Home at the minimum") << int(Qt::Key_Home) << 0.01 << 0.01;
}

// A key action ends with one release notice, which arrives later from the event loop, so the test
// waits for the first and then looks for a second.
void TestSliders::keyboard_actions_release_once_deferred()
{
    QFETCH(int, key);
    QFETCH(double, start);
    QFETCH(double, settled);
    CajaSliders panel;
    panel.show();
    SliderFloat *k = panel.slider_k;
    k->setValue(start);
    Recorder rec(k);
    QSignalSpy released(k, &SliderFloat::releasedFloat);

    QTest::keyClick(k->slider, static_cast<Qt::Key>(key));

    WAIT_COMPARE(released.count(), 1);
    // Let any further deferred call run: there must be none.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(k->value() == settled);
    QCOMPARE(k->lbl->text(), QStringLiteral("K = %1").arg(settled, 0, 'f', 2));
    // The value notice has to come before the release, and it is left out when the key did not
    // change the value.
    const QStringList expected = settled == start ? QStringList { QStringLiteral("released") }
                                                  : QStringList { v(settled), QStringLiteral("released") };
    QCOMPARE(rec.events, expected);
}

// While the handle is held, K passes through integers that are not stops, and the label and
// notices follow them. Letting go moves 5 to the stop at 4, the nearest of 1, 4 and 7.
void TestSliders::drag_k_snaps_only_on_release()
{
    GrooveFixture f(QStringLiteral("K"), 0.01, 0.09, 0.03, 0.07, 400);
    QVERIFY(f.s);
    SliderFloat *k = f.s;
    QCOMPARE(k->slider->value(), 7);
    Recorder rec(k);
    QSlider *slider = k->slider;

    QPoint pos = handle_rect(slider).center();
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, pos);
    QVERIFY(slider->isSliderDown());
    // One pixel at a time: with 8 integers over a 400-pixel groove no integer is skipped, so 6 and
    // 5 are both announced. The limit on x ends the loop if the value does not move.
    while (slider->value() > 5 && pos.x() > 0) {
        pos.rx() -= 1;
        send_move(slider, pos);
    }
    QCOMPARE(slider->value(), 5);
    QCOMPARE(k->lbl->text(), QStringLiteral("K = 0.05"));
    QCOMPARE(rec.events, (QStringList { v(0.06), v(0.05) }));

    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, pos);
    QCoreApplication::processEvents();

    QCOMPARE(slider->value(), 4);
    QVERIFY(k->value() == 0.04);
    QCOMPARE(k->lbl->text(), QStringLiteral("K = 0.04"));
    // The snap from 0.05 to 0.04 sends no value notice of its own. Whoever needs the final value
    // has to read it when the release arrives.
    QCOMPARE(rec.events, (QStringList { v(0.06), v(0.05), QStringLiteral("released") }));
}

// For p step_int is 1, so every integer is a stop and letting go has nothing to correct: the drag
// from 17 to 20 ends at 20 / 50 = 0.4.
void TestSliders::drag_p_never_snaps()
{
    GrooveFixture f(QStringLiteral("p"), 0.24, 0.44, 0.02, 0.34, 400);
    QVERIFY(f.s);
    SliderFloat *p = f.s;
    Recorder rec(p);
    QSlider *slider = p->slider;

    QPoint pos = handle_rect(slider).center();
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, pos);
    // The width only bounds the loop; the checks after it show whether 20 was reached.
    while (slider->value() < 20 && pos.x() < p->width()) {
        pos.rx() += 1;
        send_move(slider, pos);
    }
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, pos);
    QCoreApplication::processEvents();

    QVERIFY(p->value() == 0.4);
    QCOMPARE(rec.events, (QStringList { v(0.36), v(0.38), v(0.4), QStringLiteral("released") }));
}

// Keys pressed while the mouse holds the handle change the value at once, but their release
// notices are held back. The mouse release then sends a single one for the whole action.
void TestSliders::keys_while_held_wait_for_the_mouse_release()
{
    GrooveFixture f(QStringLiteral("t"), 0.0, 100.0, 1.0, 50.0, 400);
    QVERIFY(f.s);
    Recorder rec(f.s);
    QSlider *slider = f.s->slider;
    const QPoint at = handle_rect(slider).center();

    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, at);
    QTest::keyClick(slider, Qt::Key_Right);
    QTest::keyClick(slider, Qt::Key_PageUp);
    // Had a key sent its own deferred release, it would come out here, before the button is let
    // go.
    QCoreApplication::processEvents();
    QCOMPARE(rec.events, (QStringList { v(51.0), v(52.0) }));

    // Released at the place of the press without a move in between, so the value the keys reached,
    // 52, is kept.
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
    QCOMPARE(rec.events, (QStringList { v(51.0), v(52.0), QStringLiteral("released") }));
}

void TestSliders::groove_click_half_way_takes_even_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("integer");
    // On p (12 … 22): 25 % gives 14.5 and 35 % gives 15.5.
    QTest::newRow("14.5 gives 14") << 25 << 14;
    QTest::newRow("15.5 gives 16") << 35 << 16;
    // 12 + 0.8 × 10 is exactly 20, so this row checks the position without any rounding.
    QTest::newRow("80 % gives 20") << 80 << 20;
}

void TestSliders::groove_click_half_way_takes_even()
{
    QFETCH(int, percent);
    QFETCH(int, integer);
    GrooveFixture f(QStringLiteral("p"), 0.24, 0.44, 0.02, 0.34, 400);
    QVERIFY(f.s);
    SliderFloat *p = f.s;
    Recorder rec(p);
    const QRect groove = groove_rect(p->slider);
    // With a width of 400 the column is a whole number: 25 % is column 100, and 100 / 400 is again
    // exactly 0.25. Another width could miss the half that the test is about.
    const QPoint at(groove.left() + groove.width() * percent / 100, groove.center().y());
    // The click has to land beside the handle, because a press on the handle starts a drag instead
    // of a jump.
    QVERIFY(!handle_rect(p->slider).contains(at));

    QTest::mouseClick(p->slider, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();

    QCOMPARE(p->slider->value(), integer);
    QCOMPARE(rec.events, (QStringList { v(integer / 50.0), QStringLiteral("released") }));
}

// One pixel column stands for 2.5 units here, so the difference between the last column and the
// maximum of 1000 is visible in the value.
void TestSliders::groove_click_at_right_end_is_not_the_maximum()
{
    // 0 … 1000 in units: the last pixel column of a 400-pixel groove is
    // 399 / 400 of the way, 997.5, which goes to the even 998.
    GrooveFixture f(QStringLiteral("t"), 0.0, 1000.0, 1.0, 0.0, 400);
    QVERIFY(f.s);
    SliderFloat *s = f.s;
    const QRect groove = groove_rect(s->slider);
    // Beyond the groove: clamped to its last column.
    QTest::mouseClick(s->slider, Qt::LeftButton, Qt::NoModifier, QPoint(s->slider->width() - 1, groove.center().y()));
    QCOMPARE(s->slider->value(), 998);
}

// The value stays the same, 0.4 × 2 = 0.8 being rounded to 1, so there is no value notice; the
// click is still a finished action and must send its release.
void TestSliders::groove_click_on_current_value_still_releases()
{
    // Range 0 … 2 at 1: 40 % of the groove is outside the handle but rounds to 1.
    GrooveFixture f(QStringLiteral("t"), 0.0, 2.0, 1.0, 1.0, 400);
    QVERIFY(f.s);
    SliderFloat *s = f.s;
    Recorder rec(s);
    const QRect groove = groove_rect(s->slider);
    const QPoint at(groove.left() + groove.width() * 40 / 100, groove.center().y());
    QVERIFY(!handle_rect(s->slider).contains(at));

    QTest::mouseClick(s->slider, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();

    QCOMPARE(s->slider->value(), 1);
    QCOMPARE(rec.events, QStringList { QStringLiteral("released") });
}

// The value jumps on the press itself: 40 of 400 pixels give 10. The handle is not grabbed by
// this, so moving on with the button held changes nothing.
void TestSliders::groove_click_then_move_does_not_drag()
{
    GrooveFixture f(QStringLiteral("t"), 0.0, 100.0, 1.0, 50.0, 400);
    QVERIFY(f.s);
    SliderFloat *s = f.s;
    Recorder rec(s);
    const QRect groove = groove_rect(s->slider);
    const QPoint at(groove.left() + groove.width() / 10, groove.center().y());

    QTest::mousePress(s->slider, Qt::LeftButton, Qt::NoModifier, at);
    QCOMPARE(s->slider->value(), 10);
    QVERIFY(!s->slider->isSliderDown());
    // 120 pixels are 30 units; if the press had started a drag, the value would now leave 10.
    send_move(s->slider, at + QPoint(120, 0));
    QTest::mouseRelease(s->slider, Qt::LeftButton, Qt::NoModifier, at + QPoint(120, 0));
    QCoreApplication::processEvents();

    QCOMPARE(s->slider->value(), 10);
    QCOMPARE(rec.events, (QStringList { v(10.0), QStringLiteral("released") }));
}

// A press on the handle without a move must not shift the value, and the release notice still
// comes once. It is the counterpart of the groove click, after which the slider is not down.
void TestSliders::press_on_handle_drags_and_releases_once()
{
    GrooveFixture f(QStringLiteral("t"), 0.0, 100.0, 1.0, 50.0, 400);
    QVERIFY(f.s);
    SliderFloat *s = f.s;
    Recorder rec(s);
    const QPoint at = handle_rect(s->slider).center();

    QTest::mousePress(s->slider, Qt::LeftButton, Qt::NoModifier, at);
    QVERIFY(s->slider->isSliderDown());
    QCOMPARE(s->slider->value(), 50);
    QTest::mouseRelease(s->slider, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();

    QCOMPARE(s->slider->value(), 50);
    QCOMPARE(rec.events, QStringList { QStringLiteral("released") });
}

// The slider takes no value from the wheel. q starts at 30 between 1 and 47, so it has room in
// both directions and an effect would show.
void TestSliders::wheel_changes_nothing()
{
    CajaSliders panel;
    panel.show();
    SliderFloat *q = panel.slider_q;
    Recorder rec(q);
    const QPointF pos = q->slider->rect().center();
    // 120 is one notch of a usual wheel: one notch each way, then four at once.
    for (const int dy : { 120, -120, 480 }) {
        QWheelEvent wheel(pos, q->slider->mapToGlobal(pos.toPoint()), QPoint(), QPoint(0, dy), Qt::NoButton,
            Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(q->slider, &wheel);
    }
    QCoreApplication::processEvents();
    QVERIFY(q->value() == 0.6);
    QCOMPARE(rec.events, QStringList());
}

// The panel's busy state reaches the slider, both buttons and the label of each row, and leaves
// the values as they were.
void TestSliders::set_busy_disables_and_keeps_values()
{
    CajaSliders panel;
    panel.show();
    const QVector<SliderFloat *> sliders { panel.slider_p, panel.slider_q, panel.slider_k };

    panel.set_busy(true);
    for (SliderFloat *s : sliders) {
        QVERIFY(!s->slider->isEnabled());
        QVERIFY(!s->btn_minus->isEnabled());
        QVERIFY(!s->btn_plus->isEnabled());
        QVERIFY(!s->lbl->isEnabled());
    }
    Recorder rec(panel.slider_k);
    // K stands at 0.07, where both the plus button and Home would change it, so the empty list
    // shows that the input was ignored.
    QTest::mouseClick(panel.slider_k->btn_plus, Qt::LeftButton);
    QTest::keyClick(panel.slider_k->slider, Qt::Key_Home);
    QCoreApplication::processEvents();
    QCOMPARE(rec.events, QStringList());

    panel.set_busy(false);
    for (SliderFloat *s : sliders) {
        QVERIFY(s->slider->isEnabled());
        QVERIFY(s->btn_minus->isEnabled());
        QVERIFY(s->btn_plus->isEnabled());
        QVERIFY(s->lbl->isEnabled());
    }
    QVERIFY(panel.slider_p->value() == 0.34);
    QVERIFY(panel.slider_q->value() == 0.6);
    QVERIFY(panel.slider_k->value() == 0.07);
}

// Each value lies on its slider's grid and differs from the start value, so exactly one change is
// due.
void TestSliders::panel_reemits_value_changes_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<double>("value");
    QTest::newRow("p") << 0 << 0.3;
    QTest::newRow("q") << 1 << 0.9;
    QTest::newRow("K") << 2 << 0.04;
}

// The event loop is not run before counting: the panel has to pass the change on during the
// setValue call, through the signal of that one slider and no other.
void TestSliders::panel_reemits_value_changes()
{
    QFETCH(int, index);
    QFETCH(double, value);
    CajaSliders panel;
    QSignalSpy p_changed(&panel, &CajaSliders::p_changed);
    QSignalSpy q_changed(&panel, &CajaSliders::q_changed);
    QSignalSpy k_changed(&panel, &CajaSliders::k_changed);
    const QVector<SliderFloat *> sliders { panel.slider_p, panel.slider_q, panel.slider_k };
    // Same order as the sliders, so that one index serves both lists.
    const QVector<QSignalSpy *> spies { &p_changed, &q_changed, &k_changed };

    sliders.at(index)->setValue(value);

    for (int i = 0; i < 3; ++i)
        QCOMPARE(spies.at(i)->count(), i == index ? 1 : 0);
    QVERIFY(spies.at(index)->at(0).at(0).toDouble() == value);
}

void TestSliders::parts_follow_the_widget_however_reached_data()
{
    QTest::addColumn<int>("disable_by");
    QTest::addColumn<int>("enable_by");
    // 0: the slider's own setEnabled; 1: through a QWidget pointer; 2: its parent.
    QTest::newRow("own, own") << 0 << 0;
    QTest::newRow("own, QWidget") << 0 << 1;
    QTest::newRow("QWidget, own") << 1 << 0;
    QTest::newRow("parent, parent") << 2 << 2;
}

// However the widget is disabled and enabled again, its parts are as usable as the
// widget: none may stay disabled once it is enabled.
void TestSliders::parts_follow_the_widget_however_reached()
{
    QFETCH(int, disable_by);
    QFETCH(int, enable_by);
    QWidget parent;
    // Owned by the parent, which is why it is not deleted here.
    auto *s = new SliderFloat(QStringLiteral("q"), 0.02, 0.94, 0.02, 0.6, &parent);
    parent.show();
    // QWidget::setEnabled is not virtual, so the call through a QWidget pointer skips a method of
    // that name in the subclass. The parts must follow the widget's state on that way too.
    const auto set = [&](int by, bool enabled) {
        if (by == 0)
            s->setEnabled(enabled);
        else if (by == 1)
            static_cast<QWidget *>(s)->setEnabled(enabled);
        else
            parent.setEnabled(enabled);
    };
    const QList<QWidget *> parts { s->slider, s->btn_minus, s->btn_plus, s->lbl };

    set(disable_by, false);
    QVERIFY(!s->isEnabled());
    for (QWidget *part : parts)
        QVERIFY(!part->isEnabled());
    Recorder rec(s);
    QTest::mouseClick(s->btn_plus, Qt::LeftButton);
    QCOMPARE(rec.events, QStringList());

    set(enable_by, true);
    QVERIFY(s->isEnabled());
    for (QWidget *part : parts)
        QVERIFY2(part->isEnabled(), qPrintable(part->metaObject()->className()));
    QTest::mouseClick(s->btn_plus, Qt::LeftButton);
    // One step up from 30 is 31 / 50 = 0.62, which shows that the button works again and does not
    // just look enabled.
    QVERIFY(s->value() == 0.62);
}

// The test class is declared in a source file, not in a header, so its generated moc code has to
// be included here.
QTEST_MAIN(TestSliders)
#include "tst_sliders.moc"
