/*
 * Checks an overlay that dims a window while work runs: its message text, its visibility and
 * geometry, clicks reaching the widget beneath it, and when and how often showing it paints. Each
 * test builds its own widgets, so no state passes between tests. Tests that read screen pixels,
 * deliver mouse clicks or count paints first wait until the window is exposed. The two paint tests
 * depend on order: they take their first reading straight after show_overlay, before any event
 * processing of their own.
 */
#include "../common/waits.h"
#include "vista/busy_overlay.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QWindow>
#include <QtTest>

namespace {

// A white window whose only content is a button under a full-size overlay.
struct Fixture {
    // Parent of the two widgets below, which it deletes in its destructor, so the raw pointers
    // stay valid as long as the fixture lives.
    QWidget window;
    QPushButton *button;
    BusyOverlay *overlay;

    Fixture()
    {
        window.resize(400, 300);
        window.setAutoFillBackground(true);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, Qt::white);
        window.setPalette(palette);
        button = new QPushButton(QStringLiteral("beneath"), &window);
        button->setGeometry(window.rect());
        // Flat white without a border, so that the pixel sampled at (10, 10) is pure white before
        // the overlay darkens it.
        button->setStyleSheet(QStringLiteral("QPushButton { background: white; border: none; }"));
        // Created after the button: a later sibling is stacked on top, so this order puts the
        // overlay above it.
        overlay = new BusyOverlay(&window);
        overlay->setGeometry(window.rect());
    }
};

// Counts its paints that cover the whole of it.
class PaintCounter : public QWidget {
public:
    using QWidget::QWidget;
    int whole_paints = 0;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // A repaint of one part, such as the area under a label, has a smaller rectangle and is
        // not counted.
        if (event->rect() == rect())
            ++whole_paints;
        QPainter(this).fillRect(event->rect(), Qt::white);
    }
};

} // namespace

// Qt Test runs each private slot as a test; a slot whose name ends in _data fills the table of
// rows for the test it is named after.
class TestBusyOverlay : public QObject {
    Q_OBJECT

private slots:
    void starts_hidden_with_default_message();
    void set_message_data();
    void set_message();
    void show_and_hide_twice_keep_their_state();
    void clicks_pass_through_data();
    void clicks_pass_through();
    void show_paints_before_returning();
    void show_paints_what_lies_beneath_once();
};

void TestBusyOverlay::starts_hidden_with_default_message()
{
    QWidget parent;
    // Built before the parent is shown, since showing a parent also shows its children unless they
    // were explicitly hidden. Declared after the parent so that it is destroyed first; otherwise
    // the parent would try to delete an object on the stack.
    BusyOverlay overlay(&parent);
    parent.show();
    QVERIFY(overlay.isHidden());
    QCOMPARE(overlay.lbl->text(), QStringLiteral("Procesando…"));
    QCOMPARE(overlay.bar->minimum(), 0);
    // Minimum and maximum both 0 put a QProgressBar in its busy state, without a percentage.
    QCOMPARE(overlay.bar->maximum(), 0);
}

void TestBusyOverlay::set_message_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << QStringLiteral("") << QStringLiteral("Procesando…");
    QTest::newRow("null") << QString() << QStringLiteral("Procesando…");
    QTest::newRow("cancelling") << QStringLiteral("Cancelando…") << QStringLiteral("Cancelando…");
    QTest::newRow("dehaze") << QStringLiteral("Procesando (Dehaze)…") << QStringLiteral("Procesando (Dehaze)…");
}

void TestBusyOverlay::set_message()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    BusyOverlay overlay;
    // A different text first, so that the empty and null rows must bring the default back, not
    // merely leave it in place.
    overlay.set_message(QStringLiteral("Guardando…"));
    overlay.set_message(text);
    QCOMPARE(overlay.lbl->text(), shown);
}

void TestBusyOverlay::show_and_hide_twice_keep_their_state()
{
    Fixture f;
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window, test_wait::hang_ms));
    const QRect geometry = f.overlay->geometry();

    f.overlay->show_overlay();
    f.overlay->show_overlay();
    QVERIFY(f.overlay->isVisible());
    QCOMPARE(f.overlay->geometry(), geometry);

    f.overlay->hide_overlay();
    f.overlay->hide_overlay();
    QVERIFY(!f.overlay->isVisible());
    QCOMPARE(f.overlay->geometry(), geometry);
}

void TestBusyOverlay::clicks_pass_through_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QPoint>("where");
    QTest::addColumn<int>("clicks");
    // The centre is where the overlay's own label and bar sit.
    QTest::newRow("enabled, centre") << true << QPoint(200, 150) << 1;
    QTest::newRow("enabled, corner") << true << QPoint(10, 10) << 1;
    QTest::newRow("disabled, centre") << false << QPoint(200, 150) << 0;
}

void TestBusyOverlay::clicks_pass_through()
{
    QFETCH(bool, enabled);
    QFETCH(QPoint, where);
    QFETCH(int, clicks);
    Fixture f;
    f.button->setEnabled(enabled);
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window, test_wait::hang_ms));
    f.overlay->show_overlay();
    QVERIFY(f.overlay->isVisible());

    // Through the window system, so that Qt decides which widget is under the mouse.
    QSignalSpy clicked(f.button, &QPushButton::clicked);
    // The position is in window coordinates, which equal the button's own because the button
    // starts at (0, 0).
    QTest::mouseClick(f.window.windowHandle(), Qt::LeftButton, Qt::NoModifier, where);
    QCOMPARE(clicked.count(), clicks);
}

void TestBusyOverlay::show_paints_before_returning()
{
    Fixture f;
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window, test_wait::hang_ms));
    QScreen *screen = QGuiApplication::primaryScreen();
    // What the platform holds for the window, not a fresh rendering of the widgets.
    const auto flushed = [&] { return screen->grabWindow(f.window.winId()).toImage().pixelColor(10, 10); };
    // An exposed window may not have its first frame on screen yet, so the white starting point is
    // waited for.
    WAIT_COMPARE(flushed(), QColor(Qt::white));

    f.overlay->show_overlay();
    // No event processing in between: the caller may block the event loop now.
    const QColor darkened = flushed();
    // White under black at alpha 160: 255 × (1 - 160 / 255) = 95.
    QVERIFY2(qAbs(darkened.red() - 95) <= 2 && qAbs(darkened.green() - 95) <= 2 && qAbs(darkened.blue() - 95) <= 2,
        qPrintable(darkened.name()));
}

// Under a translucent overlay, every paint of it repaints what lies beneath, which
// in the window is a picture of many megapixels rescaled: showing paints it once.
void TestBusyOverlay::show_paints_what_lies_beneath_once()
{
    QWidget window;
    window.resize(400, 300);
    auto *beneath = new PaintCounter(&window);
    beneath->setGeometry(window.rect());
    auto *overlay = new BusyOverlay(&window);
    overlay->setGeometry(window.rect());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    WAIT_VERIFY(beneath->whole_paints > 0);
    // Lets repaints still queued from showing the window run now, so that they are not counted
    // after the reset.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    beneath->whole_paints = 0;

    overlay->set_message(QStringLiteral("Procesando (Dehaze)…"));
    overlay->show_overlay();
    QCOMPARE(beneath->whole_paints, 1);
    // Gives a queued second repaint, for instance from the new text, the chance to run and be
    // counted.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    QCOMPARE(beneath->whole_paints, 1);
    QVERIFY(overlay->isVisible() && overlay->lbl->isVisible() && overlay->bar->isVisible());

    // Hiding uncovers it: painted again.
    overlay->hide_overlay();
    // One paint from showing plus one from hiding makes 2; this one may arrive later through the
    // event loop, hence the wait.
    WAIT_COMPARE(beneath->whole_paints, 2);
}

QTEST_MAIN(TestBusyOverlay)
#include "tst_busy_overlay.moc"
