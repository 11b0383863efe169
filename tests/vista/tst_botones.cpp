/*
 * Drives the toolbar through its setters, its signals and its public child widgets, and reads back
 * captions, geometry, enabled states and painted pixels. Most tests build a Fixture, which shows
 * the bar in a bare host window at a chosen width; two of them build the bar on their own because
 * they need it hidden or inside a real layout. Enabled states are compared as short strings of
 * ones and zeros, so one comparison covers the whole row. The order of setter calls matters in
 * several tests: navigation and enhancement flags given while the bar is busy show their effect
 * only after set_busy(false).
 */
#include "../common/waits.h"
#include "vista/vista_botones.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// The toolbar in a plain window without a layout, so its width is set directly.
struct Fixture {
    QWidget host;
    // Child of host, which deletes it when the fixture goes away; tests must not delete it.
    CajaBotones *bar;

    explicit Fixture(int width = 1600)
    {
        // The bar's width is the only thing that decides how much room its row has, so both sizes
        // are set before the window is shown.
        host.resize(width, 60);
        bar = new CajaBotones(&host);
        bar->setGeometry(0, 0, width, 40);
        host.show();
    }

    void set_width(int width)
    {
        host.resize(width, 60);
        bar->setGeometry(0, 0, width, 40);
        // Layout requests are posted, not run at once; handling them here lets a test read the new
        // widths on its next line.
        QCoreApplication::processEvents();
    }

    // Follows the key order of the map, so the first button is 0.5 and the last is 3.0.
    QVector<QPushButton *> clahe() const { return bar->clahe_buttons.values().toVector(); }
};

QColor pixel(QWidget *widget, QPoint at)
{
    // grab() renders the widget into a pixmap even if it is hidden, so colours can be read without
    // showing it. The position is in image pixels, which match widget pixels at a device pixel
    // ratio of 1.
    return widget->grab().toImage().pixelColor(at);
}

QString enabled_pattern(const CajaBotones &bar)
{
    // Upload, ◀, ▶, Save, Stop, About, then the six enhancement buttons.
    QString pattern;
    // An idle bar with everything allowed reads "111101 111111": the fifth digit is Stop, which is
    // off while nothing runs.
    for (const QPushButton *b :
        { bar.btn_upload, bar.btn_prev, bar.btn_next, bar.btn_save, bar.btn_stop, bar.btn_about })
        pattern += b->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
    pattern += QLatin1Char(' ');
    for (const QPushButton *b : bar.clahe_buttons)
        pattern += b->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
    return pattern;
}

} // namespace

// Slots ending in _data supply the rows for the slot of the same name; renaming one without the
// other breaks the pairing.
class TestBotones : public QObject {
    Q_OBJECT

private slots:
    void starts_with_its_captions_and_states();
    void row_order();
    void each_button_emits_its_signal_data();
    void each_button_emits_its_signal();
    void enabled_state_data();
    void enabled_state();
    void setters_apply_at_once_when_idle();
    void enhancement_choice_is_exclusive();
    void disabled_enhancement_button_takes_no_click();
    void clear_clahe_selection_emits_nothing();
    void enhancement_button_look_data();
    void enhancement_button_look();
    void set_filename_data();
    void set_filename();
    void long_name_is_elided_and_widening_shows_more();
    void narrow_label_elides_to_ten_pixels();
    void file_label_does_not_grow_with_long_names();
    void keys_click_their_buttons_data();
    void keys_click_their_buttons();
    void enhancement_captions_fit_data();
    void enhancement_captions_fit();
    void small_bar_runs_only_while_busy();
    void set_progress_color_data();
    void set_progress_color();
};

void TestBotones::starts_with_its_captions_and_states()
{
    Fixture f;
    CajaBotones &bar = *f.bar;
    QCOMPARE(bar.btn_upload->text(), QStringLiteral("Upload"));
    QCOMPARE(bar.btn_prev->text(), QStringLiteral("\u25C0"));
    QCOMPARE(bar.btn_next->text(), QStringLiteral("\u25B6"));
    QCOMPARE(bar.btn_save->text(), QStringLiteral("Save"));
    QCOMPARE(bar.btn_stop->text(), QStringLiteral("Stop"));
    QCOMPARE(bar.btn_about->text(), QStringLiteral("About"));
    QCOMPARE(bar.lbl_clahe->text(), QStringLiteral("Enhancement"));
    QCOMPARE(bar.lbl_file->text(), QStringLiteral("Sin imagen"));
    QCOMPARE(bar.full_filename_text(), QStringLiteral("Sin imagen"));
    QVERIFY(bar.lbl_file->toolTip().isEmpty());

    QStringList captions;
    for (const QPushButton *b : f.clahe())
        captions << b->text();
    QCOMPARE(captions, (QStringList { "0.5", "1.0", "1.5", "2.0", "2.5", "3.0" }));
    // The keys are checked apart from the captions, since the key is the number the tests use to
    // look a button up.
    QCOMPARE(bar.clahe_buttons.keys(), (QList<double> { 0.5, 1.0, 1.5, 2.0, 2.5, 3.0 }));
    for (const QPushButton *b : f.clahe()) {
        QVERIFY(b->isCheckable());
        QVERIFY(!b->isChecked());
        QCOMPARE(b->size(), QSize(46, 32));
    }

    QCOMPARE(enabled_pattern(bar), QStringLiteral("111101 111111"));
    // isHidden() asks about the widget's own flag, so the answer does not depend on whether the
    // host is visible.
    QVERIFY(bar.progress->isHidden());
    // The slot keeps its size while the bar inside it is hidden, which reserves the room for it.
    QCOMPARE(bar.progress_slot->size(), QSize(140, 34));
    QCOMPARE(bar.btn_prev->size(), QSize(38, 34));
    QCOMPARE(bar.btn_upload->height(), 34);
}

void TestBotones::row_order()
{
    Fixture f;
    CajaBotones &bar = *f.bar;
    const QVector<QWidget *> row { bar.btn_upload, bar.btn_prev, bar.btn_next, bar.btn_save, bar.btn_stop, bar.lbl_file,
        bar.btn_about, bar.progress_slot, bar.lbl_clahe };
    // Starts as a copy of the fixed part of the row and gains the six enhancement buttons, giving
    // fifteen widgets from left to right.
    QVector<QWidget *> all = row;
    for (QPushButton *b : f.clahe())
        all << b;
    // QRect::right() is left + width - 1, so touching neighbours pass: one at 10 with width 5 ends
    // at 14 and the next may start at 15. An overlap of a single pixel fails.
    for (int i = 1; i < all.size(); ++i)
        QVERIFY2(all.at(i)->geometry().left() > all.at(i - 1)->geometry().right(), qPrintable(QString::number(i)));
    // The enhancement buttons close the row on the right.
    QCOMPARE(all.last()->geometry().right(), bar.width() - 1);
    // About sits in the middle of the space between the file label and the small bar.
    const int free_left = bar.lbl_file->geometry().right();
    const int free_right = bar.progress_slot->geometry().left();
    // The middle is an integer average and the spacing on the two sides may differ, so up to 8 px
    // of deviation is accepted.
    QVERIFY(qAbs((bar.btn_about->geometry().center().x()) - (free_left + free_right) / 2) <= 8);
}

void TestBotones::each_button_emits_its_signal_data()
{
    // The number is an index into the two parallel vectors of the test, so rows and vectors must
    // keep the same order.
    QTest::addColumn<int>("button");
    QTest::newRow("Upload") << 0;
    QTest::newRow("prev") << 1;
    QTest::newRow("next") << 2;
    QTest::newRow("Save") << 3;
    QTest::newRow("Stop") << 4;
    QTest::newRow("About") << 5;
}

void TestBotones::each_button_emits_its_signal()
{
    QFETCH(int, button);
    Fixture f;
    CajaBotones &bar = *f.bar;
    // Everything enabled that can be: Stop needs the busy state, the arrows their flags.
    if (button == 4)
        bar.set_busy(true);
    // In the Stop row the bar is busy by now and these flags are merely stored; in the other rows
    // they enable the arrows at once.
    bar.set_nav_state(true, true, true);
    QSignalSpy upload(&bar, &CajaBotones::upload_clicked);
    QSignalSpy prev(&bar, &CajaBotones::prev_clicked);
    QSignalSpy next(&bar, &CajaBotones::next_clicked);
    QSignalSpy save(&bar, &CajaBotones::save_clicked);
    QSignalSpy stop(&bar, &CajaBotones::stop_clicked);
    QSignalSpy about(&bar, &CajaBotones::about_clicked);
    QSignalSpy clahe(&bar, &CajaBotones::clahe_selected);
    const QVector<QPushButton *> buttons { bar.btn_upload, bar.btn_prev, bar.btn_next, bar.btn_save, bar.btn_stop,
        bar.btn_about };
    // Same order as the buttons, so spy i belongs to button i and the loop can expect one signal
    // there and none elsewhere.
    const QVector<QSignalSpy *> spies { &upload, &prev, &next, &save, &stop, &about };

    QTest::mouseClick(buttons.at(button), Qt::LeftButton);

    for (int i = 0; i < spies.size(); ++i)
        QCOMPARE(spies.at(i)->count(), i == button ? 1 : 0);
    QCOMPARE(clahe.count(), 0);
}

void TestBotones::enabled_state_data()
{
    QTest::addColumn<bool>("busy");
    // The nav flag outranks the two after it: the last row allows both directions but expects
    // "100101", with both arrows off.
    QTest::addColumn<bool>("nav");
    QTest::addColumn<bool>("can_prev");
    QTest::addColumn<bool>("can_next");
    QTest::addColumn<bool>("clahe");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("busy, everything allowed") << true << true << true << true << true << "000010 000000";
    // Has the same pattern as the row before it, because busy wins over whatever the flags say.
    QTest::newRow("busy, nothing allowed") << true << false << false << false << false << "000010 000000";
    QTest::newRow("idle, everything allowed") << false << true << true << true << true << "111101 111111";
    // Upload, Save and About do not depend on any flag, which leaves "100101" once the arrows and
    // the enhancement buttons are off.
    QTest::newRow("idle, nothing allowed") << false << false << false << false << false << "100101 000000";
    QTest::newRow("idle, only a previous file") << false << true << true << false << false << "110101 000000";
    QTest::newRow("idle, only a next file") << false << true << false << true << true << "101101 111111";
    QTest::newRow("idle, navigation off") << false << false << true << true << false << "100101 000000";
}

void TestBotones::enabled_state()
{
    QFETCH(bool, busy);
    QFETCH(bool, nav);
    QFETCH(bool, can_prev);
    QFETCH(bool, can_next);
    QFETCH(bool, clahe);
    QFETCH(QString, pattern);
    Fixture f;
    CajaBotones &bar = *f.bar;

    // Flags given while busy are only stored…
    bar.set_busy(true);
    // The values differ per row but the pattern checked below does not, which proves that storing
    // a flag leaves the buttons alone.
    bar.set_nav_state(nav, can_prev, can_next);
    bar.set_clahe_enabled(clahe);
    QCOMPARE(enabled_pattern(bar), QStringLiteral("000010 000000"));

    // …and take effect when the busy state says so.
    bar.set_busy(busy);
    // In the busy rows the call above repeated the current state, so this also checks that a
    // second set_busy(true) changes nothing.
    QCOMPARE(enabled_pattern(bar), pattern);
}

void TestBotones::setters_apply_at_once_when_idle()
{
    Fixture f;
    CajaBotones &bar = *f.bar;
    bar.set_nav_state(false, false, false);
    bar.set_clahe_enabled(false);
    // Save and About stay usable before any image is loaded.
    QCOMPARE(enabled_pattern(bar), QStringLiteral("100101 000000"));
    // Only the arrows may react here; the enhancement digits stay at zero until their own setter
    // is called.
    bar.set_nav_state(true, false, true);
    QCOMPARE(enabled_pattern(bar), QStringLiteral("101101 000000"));
    bar.set_clahe_enabled(true);
    QCOMPARE(enabled_pattern(bar), QStringLiteral("101101 111111"));
}

void TestBotones::enhancement_choice_is_exclusive()
{
    Fixture f;
    CajaBotones &bar = *f.bar;
    QSignalSpy chosen(&bar, &CajaBotones::clahe_selected);
    // Looking up by a double needs an exact match. Halves are exact in binary, so the literal 1.5
    // equals the stored key.
    QPushButton *b15 = bar.clahe_buttons.value(1.5);
    QPushButton *b20 = bar.clahe_buttons.value(2.0);

    QTest::mouseClick(b15, Qt::LeftButton);
    QVERIFY(b15->isChecked());
    QTest::mouseClick(b20, Qt::LeftButton);
    QVERIFY(b20->isChecked());
    QVERIFY(!b15->isChecked());
    // Clicking the chosen button again must not clear it, yet it still reports the level, so a
    // user can apply the same level twice.
    QTest::mouseClick(b20, Qt::LeftButton);
    QVERIFY(b20->isChecked());

    QCOMPARE(chosen.count(), 3);
    // The first index picks the emission and the second its argument: the three clicks must report
    // 1.5, 2.0 and 2.0.
    QCOMPARE(chosen.at(0).at(0).toDouble(), 1.5);
    QCOMPARE(chosen.at(1).at(0).toDouble(), 2.0);
    QCOMPARE(chosen.at(2).at(0).toDouble(), 2.0);
    int checked = 0;
    for (const QPushButton *b : f.clahe())
        checked += b->isChecked() ? 1 : 0;
    QCOMPARE(checked, 1);
}

void TestBotones::disabled_enhancement_button_takes_no_click()
{
    Fixture f;
    CajaBotones &bar = *f.bar;
    bar.set_clahe_enabled(false);
    QSignalSpy chosen(&bar, &CajaBotones::clahe_selected);
    // Both outcomes are checked below: no level is reported, and the button does not end up
    // checked without a report.
    QTest::mouseClick(bar.clahe_buttons.value(3.0), Qt::LeftButton);
    QCOMPARE(chosen.count(), 0);
    QVERIFY(!bar.clahe_buttons.value(3.0)->isChecked());
}

void TestBotones::clear_clahe_selection_emits_nothing()
{
    Fixture f;
    CajaBotones &bar = *f.bar;
    QTest::mouseClick(bar.clahe_buttons.value(1.5), Qt::LeftButton);
    // Created after the click, so the signals of that click are not counted.
    QSignalSpy chosen(&bar, &CajaBotones::clahe_selected);
    QSignalSpy toggled(bar.clahe_buttons.value(1.5), &QPushButton::toggled);

    bar.clear_clahe_selection();

    for (const QPushButton *b : f.clahe())
        QVERIFY(!b->isChecked());
    QCOMPARE(chosen.count(), 0);
    // The button's own signal must stay quiet too, otherwise code connected to it would take the
    // clearing for a choice.
    QCOMPARE(toggled.count(), 0);

    // Exclusive again afterwards.
    QTest::mouseClick(bar.clahe_buttons.value(2.5), Qt::LeftButton);
    // Qt's exclusive groups refuse to leave no button checked, so clearing touches that rule; two
    // clicks in a row show that it holds again.
    QTest::mouseClick(bar.clahe_buttons.value(3.0), Qt::LeftButton);
    QVERIFY(!bar.clahe_buttons.value(2.5)->isChecked());
    QVERIFY(bar.clahe_buttons.value(3.0)->isChecked());
}

void TestBotones::enhancement_button_look_data()
{
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QColor>("background");
    QTest::newRow("plain") << false << true << QColor("#6f42c1");
    // The checked state has a darker background than the plain one, so a mix-up of the two rules
    // shows in the pixel test.
    QTest::newRow("checked") << true << true << QColor("#5a34a0");
    // Later rules win: checked keeps its colour while disabled.
    QTest::newRow("checked, disabled") << true << false << QColor("#5a34a0");
    QTest::newRow("disabled") << false << false << QColor("#e0e0e0");
}

void TestBotones::enhancement_button_look()
{
    QFETCH(bool, checked);
    QFETCH(bool, enabled);
    QFETCH(QColor, background);
    Fixture f;
    CajaBotones &bar = *f.bar;
    QPushButton *button = bar.clahe_buttons.value(0.5);
    if (checked)
        QTest::mouseClick(button, Qt::LeftButton);
    // Comes after the click, because a disabled button would ignore it and the "checked, disabled"
    // row would never get checked.
    bar.set_clahe_enabled(enabled);

    // Half height keeps clear of the corners, and x = 5 lies inside the border but left of the
    // centred caption. x = 0 is the border itself.
    const int mid = button->height() / 2;
    QCOMPARE(pixel(button, QPoint(5, mid)), background);
    const QColor edge = pixel(button, QPoint(0, mid));
    if (checked) {
        // The white border at 85 % opacity over the toolbar.
        QVERIFY2(edge.red() > 200 && edge.green() > 200 && edge.blue() > 200, qPrintable(edge.name()));
    } else {
        QCOMPARE(edge, background);
    }
}

void TestBotones::set_filename_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tooltip");
    QTest::newRow("empty") << QStringLiteral("") << QStringLiteral("Sin imagen") << QString();
    // A null QString and an empty one must both bring back the placeholder and remove the tooltip.
    QTest::newRow("null") << QString() << QStringLiteral("Sin imagen") << QString();
    // The label shows only the file name, while the tooltip keeps the whole path; spaces and
    // accented letters must survive in both.
    QTest::newRow("path") << QStringLiteral("/datos/fondos de ojo/ñandú 01.png")
                          << QStringLiteral("\U0001F4F7 ñandú 01.png")
                          << QStringLiteral("/datos/fondos de ojo/ñandú 01.png");
    QTest::newRow("bare name") << QStringLiteral("retina.tif") << QStringLiteral("\U0001F4F7 retina.tif")
                               << QStringLiteral("retina.tif");
}

void TestBotones::set_filename()
{
    QFETCH(QString, path);
    QFETCH(QString, text);
    QFETCH(QString, tooltip);
    Fixture f;
    CajaBotones &bar = *f.bar;
    // From another file first, so the tooltip has something to lose.
    bar.set_filename(QStringLiteral("/otro/anterior.png"));

    bar.set_filename(path);

    QCOMPARE(bar.full_filename_text(), text);
    // At the fixture's default width these names fit, so the visible text equals the full one;
    // shortening has its own tests.
    QCOMPARE(bar.lbl_file->text(), text);
    QCOMPARE(bar.lbl_file->toolTip(), tooltip);
}

void TestBotones::long_name_is_elided_and_widening_shows_more()
{
    // Wide enough for the rest of the row at the test's font, so the label has some room.
    Fixture f(1300);
    CajaBotones &bar = *f.bar;
    // 120 repeated letters make the name too long even for the label's widest state, so both
    // widths have to shorten it.
    const QString name = QStringLiteral("fondo_de_ojo_paciente_%1.png").arg(QString(120, QLatin1Char('x')));
    bar.set_filename(QStringLiteral("/datos/") + name);
    const QString ellipsis = QStringLiteral("\u2026");

    const QString narrow = bar.lbl_file->text();
    QVERIFY2(bar.lbl_file->width() > 100, qPrintable(QString::number(bar.lbl_file->width())));
    QVERIFY2(narrow.endsWith(ellipsis), qPrintable(narrow));
    // Cutting happens on the right: the icon and the start of the name stay readable.
    QVERIFY2(narrow.startsWith(QStringLiteral("\U0001F4F7 fon")), qPrintable(narrow));
    const QFontMetrics fm(bar.lbl_file->font());
    // Inside the padding and the border, ellipsis included.
    QVERIFY(fm.horizontalAdvance(narrow) <= bar.lbl_file->contentsRect().width());

    // The label shares the spare width with the two spacers, so it needs a wide row to reach its cap.
    f.set_width(2800);
    // set_filename is not called again, so the longer text must come from the resize alone.
    const QString wide = bar.lbl_file->text();
    QVERIFY(wide.endsWith(ellipsis));
    QVERIFY2(wide.size() > narrow.size(), qPrintable(wide));
    // 520 is the cap of the label: with this much spare width it must stop there instead of taking
    // more. Its contents then have 520 - 26 = 494 px.
    QCOMPARE(bar.lbl_file->width(), 520);
    // 12 px of padding and a 1 px border on each side.
    QCOMPARE(bar.lbl_file->contentsRect().width(), 520 - 2 * (12 + 1));
    QVERIFY(fm.horizontalAdvance(wide) <= bar.lbl_file->contentsRect().width());
    // The full text is kept apart from the label's text, otherwise widening could not bring
    // letters back.
    QCOMPARE(bar.full_filename_text(), QStringLiteral("\U0001F4F7 ") + name);
}

void TestBotones::narrow_label_elides_to_ten_pixels()
{
    // Not shown, so no layout overrides the label's width. At the label's own
    // 15 px bold font not even the ellipsis fits in 10 pixels; a tiny font (with the
    // label's own padding and border) makes the 10-pixel floor visible: up to
    // 26 + 10 pixels of width the text is elided to 10.
    CajaBotones bar;
    bar.lbl_file->setStyleSheet(
        QStringLiteral("QLabel { font-size: 6px; padding: 6px 12px; border: 1px solid #5a5a5a; }"));
    const QString path = QStringLiteral("/datos/imagen_de_retina.png");
    QStringList texts;
    // Less the 26 px of padding and border, these widths leave -26, -21, -4 and 10 px. The first
    // three are raised to the floor of 10, and the last reaches it exactly.
    for (const int width : { 0, 5, 22, 36 }) {
        // Must precede set_filename: Qt holds back the resize event of a hidden widget, so the new
        // width counts only when the text is set again.
        bar.lbl_file->resize(width, 34);
        bar.set_filename(path);
        texts << bar.lbl_file->text();
    }
    const QFontMetrics fm(bar.lbl_file->font());
    const QString at_ten = fm.elidedText(QStringLiteral("\U0001F4F7 imagen_de_retina.png"), Qt::ElideRight, 10);
    // If even the ellipsis did not fit, the expected text would be empty and the comparison below
    // would prove nothing about the floor.
    QVERIFY2(!at_ten.isEmpty(), qPrintable(bar.lbl_file->font().toString()));
    QCOMPARE(texts, (QStringList { at_ten, at_ten, at_ten, at_ten }));
    // More room lets more of the name through.
    bar.lbl_file->resize(60, 34);
    bar.set_filename(path);
    QVERIFY(bar.lbl_file->text().size() > at_ten.size());
}

void TestBotones::file_label_does_not_grow_with_long_names()
{
    // In the window's layout, as in a 1632 px window: the row must not hand the label
    // more width on every load of a long name.
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *bar = new CajaBotones(&window);
    column->addWidget(bar);
    window.resize(1632 - 24, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    // Taken with the placeholder text, before any file name is set; the loop compares later values
    // with these.
    const int empty_hint = bar->lbl_file->sizeHint().width();
    const int empty_width = bar->lbl_file->width();
    const int about_x = bar->btn_about->x();

    QVector<int> widths;
    for (int i = 0; i < 4; ++i) {
        bar->set_filename(
            QStringLiteral("/datos/%1_fondo_de_ojo_%2.png").arg(i).arg(QString(80, QLatin1Char('a' + i))));
        // Lets a layout request caused by the new text take effect, so that a growing label would
        // show up in this round.
        QCoreApplication::processEvents();
        widths << bar->lbl_file->width();
        // A hint that followed the text would make the layout give the label more room with longer
        // names.
        QCOMPARE(bar->lbl_file->sizeHint().width(), empty_hint);
        // A minimum of 0 lets the row squeeze the label instead of being pushed wider by it.
        QCOMPARE(bar->lbl_file->minimumSizeHint().width(), 0);
    }
    // Four equal entries are expected, one per load, so slow growth over several loads fails as
    // well as a single jump.
    QCOMPARE(widths, QVector<int>(4, empty_width));
    QCOMPARE(bar->btn_about->x(), about_x);
}

namespace {

QPushButton *button_named(const CajaBotones &bar, const QString &name)
{
    const QMap<QString, QPushButton *> buttons { { "upload", bar.btn_upload }, { "prev", bar.btn_prev },
        { "next", bar.btn_next }, { "save", bar.btn_save }, { "stop", bar.btn_stop }, { "about", bar.btn_about } };
    // "clahe 1.5" is cut after six characters and looked up as 1.5. An unknown name gives a null
    // pointer, which the calling test checks before use.
    return buttons.value(
        name, name.startsWith(QLatin1String("clahe ")) ? bar.clahe_buttons.value(name.mid(6).toDouble()) : nullptr);
}

} // namespace

void TestBotones::keys_click_their_buttons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("tooltip_keys");
    // The columns hold plain ints, so keys and modifiers are converted here and turned back into
    // Qt types when the key is sent.
    const int ctrl = Qt::ControlModifier;
    QTest::newRow("Ctrl+O") << "upload" << int(Qt::Key_O) << ctrl << "(Ctrl+O)";
    // The arrows have two keys apiece: both get a row, and the tooltip must name the two together.
    QTest::newRow("Left") << "prev" << int(Qt::Key_Left) << 0 << "(Left, PgUp)";
    QTest::newRow("PageUp") << "prev" << int(Qt::Key_PageUp) << 0 << "(Left, PgUp)";
    QTest::newRow("Right") << "next" << int(Qt::Key_Right) << 0 << "(Right, PgDown)";
    QTest::newRow("PageDown") << "next" << int(Qt::Key_PageDown) << 0 << "(Right, PgDown)";
    QTest::newRow("Ctrl+S") << "save" << int(Qt::Key_S) << ctrl << "(Ctrl+S)";
    QTest::newRow("Escape") << "stop" << int(Qt::Key_Escape) << 0 << "(Esc)";
    QTest::newRow("F1") << "about" << int(Qt::Key_F1) << 0 << "(F1)";
    const char *levels[] = { "0.5", "1.0", "1.5", "2.0", "2.5", "3.0" };
    // The digit keys have consecutive codes, so i = 2 gives key 3, the button "clahe 1.5" and a
    // tooltip ending in "(3)".
    for (int i = 0; i < 6; ++i)
        QTest::addRow("%d", i + 1) << QStringLiteral("clahe %1").arg(levels[i]) << int(Qt::Key_1 + i) << 0
                                   << QStringLiteral("(%1)").arg(i + 1);
}

void TestBotones::keys_click_their_buttons()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, tooltip_keys);
    Fixture f;
    // Qt delivers shortcuts only in the active window, so without this wait the key presses could
    // go nowhere.
    QApplication::setActiveWindow(&f.host);
    QVERIFY(QTest::qWaitForWindowActive(&f.host, test_wait::hang_ms));
    CajaBotones &bar = *f.bar;
    QPushButton *target = button_named(bar, button);
    QVERIFY(target);
    QVERIFY2(target->toolTip().endsWith(tooltip_keys), qPrintable(target->toolTip()));
    // A click with the mouse leaves the keyboard where it was.
    QCOMPARE(target->focusPolicy(), Qt::TabFocus);

    QSignalSpy clicked(target, &QPushButton::clicked);
    const auto press = [&] {
        // Sent to the host and not to the button, so a click can come only from the shortcut.
        QTest::keyClick(&f.host, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCoreApplication::processEvents();
    };
    // First in the state where the button is disabled: the key does nothing either.
    bar.set_busy(button != QLatin1String("stop"));
    // Both flags are allowed, so for the arrows and the enhancement buttons the busy state is the
    // one thing that keeps them disabled.
    bar.set_nav_state(true, true, true);
    bar.set_clahe_enabled(true);
    QVERIFY(!target->isEnabled());
    press();
    QCOMPARE(clicked.size(), 0);

    // Flips the state: Stop needs a busy bar, the others an idle one. Going idle also applies the
    // flags stored above.
    bar.set_busy(button == QLatin1String("stop"));
    QVERIFY(target->isEnabled());
    press();
    // Exactly one click in total, which also catches a key bound twice or a press left over from
    // the disabled state.
    QCOMPARE(clicked.size(), 1);
    if (button.startsWith(QLatin1String("clahe ")))
        QVERIFY(target->isChecked());
}

void TestBotones::enhancement_captions_fit_data()
{
    QTest::addColumn<double>("level");
    QTest::addColumn<bool>("checked");
    // Six levels in two states make twelve rows, named for instance "1.5" and "1.5 checked".
    for (const double level : { 0.5, 1.0, 1.5, 2.0, 2.5, 3.0 })
        for (const bool checked : { false, true })
            QTest::addRow("%.1f%s", level, checked ? " checked" : "") << level << checked;
}

void TestBotones::enhancement_captions_fit()
{
    // The caption, in the button's bold font, fits between the padding and the border
    // (2 px wider when checked) of the 46 px button.
    QFETCH(double, level);
    QFETCH(bool, checked);
    Fixture f;
    QPushButton *button = f.bar->clahe_buttons.value(level);
    QVERIFY(button);
    // Set directly instead of by a click, since only the look matters here.
    button->setChecked(checked);
    // The style sheet's font reaches the button when it is polished; measured earlier, the caption
    // could be in a different font.
    button->ensurePolished();
    QStyleOptionButton option;
    // Copies the general widget state such as size and palette, but neither the caption nor the
    // checked state, so both are added by hand.
    option.initFrom(button);
    option.text = button->text();
    if (checked)
        option.state |= QStyle::State_On;
    // The room comes from the style itself, so a change of padding or border in the style sheet is
    // picked up without editing this test.
    const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    const int caption = QFontMetrics(button->font()).horizontalAdvance(button->text());
    QVERIFY2(caption <= contents.width(),
        qPrintable(QStringLiteral("caption %1 px, room %2 px").arg(caption).arg(contents.width())));
    QCOMPARE(button->width(), 46);
}

void TestBotones::small_bar_runs_only_while_busy()
{
    Fixture f;
    CajaBotones &bar = *f.bar;
    // Recorded while idle, to be compared after the bar appears and again after it goes.
    const QRect slot = bar.progress_slot->geometry();
    const QRect label = bar.lbl_clahe->geometry();

    bar.set_busy(true);
    QVERIFY(bar.progress->isVisible());
    // A range of 0 to 0 makes a QProgressBar show movement without a percentage.
    QCOMPARE(bar.progress->minimum(), 0);
    QCOMPARE(bar.progress->maximum(), 0);
    // Nothing in the row moves.
    QCOMPARE(bar.progress_slot->geometry(), slot);
    QCOMPARE(bar.lbl_clahe->geometry(), label);

    bar.set_busy(false);
    QVERIFY(!bar.progress->isVisible());
    QCOMPARE(bar.progress_slot->geometry(), slot);
}

void TestBotones::set_progress_color_data()
{
    QTest::addColumn<QString>("color");
    QTest::newRow("restoration") << QStringLiteral("#0275d8");
    QTest::newRow("enhancement") << QStringLiteral("#6f42c1");
}

void TestBotones::set_progress_color()
{
    QFETCH(QString, color);
    Fixture f;
    CajaBotones &bar = *f.bar;
    // A different colour goes first, so the second call has to replace it and not merely set a
    // colour once.
    bar.set_progress_color(QStringLiteral("#123456"));
    bar.set_progress_color(color);
    // Choosing a colour must not make the bar appear; set_busy decides that.
    QVERIFY(bar.progress->isHidden());

    // A full determinate bar shows its chunk colour over the whole groove.
    bar.progress->setRange(0, 100);
    bar.progress->setValue(100);
    const QPoint centre = bar.progress->rect().center();
    QCOMPARE(pixel(bar.progress, centre), QColor(color));
    QVERIFY(bar.progress->isHidden());
}

// Supplies main() with a QApplication, which widgets need. The include after it brings in the
// meta-object code for a Q_OBJECT class declared in a source file.
QTEST_MAIN(TestBotones)
#include "tst_botones.moc"
