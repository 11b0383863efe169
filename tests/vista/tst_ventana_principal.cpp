#include "../common/waits.h"
#include "vista/busy_overlay.h"
#include "vista/ventana_principal.h"
#include "vista/vista_botones.h"
#include "vista/vista_imagenes.h"
#include "vista/vista_sliders.h"
#include "vista/widgets_personalizados.h"

#include <QAbstractButton>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <functional>

namespace {

// Answers every warning box that opens while it lives: records what it showed,
// runs `on_open` (with the box still open), then presses OK.
class BoxAnswerer : public QObject {
public:
    // Copies of what the box showed, since the box is already closed when a test looks at them.
    struct Seen {
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon;
    };
    // One entry for each box answered, in the order of opening; tests also use its size to show
    // that no box appeared.
    QVector<Seen> seen;
    // May stay empty. It lets a test change the window's state while close() is still waiting for
    // the answer.
    std::function<void()> on_open;

    BoxAnswerer()
    {
        // Polls for the box: it opens inside the close request, in a nested event loop.
        _timer.setInterval(5);
        connect(&_timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // Ticks without a visible message box are skipped; the next one comes 5 ms later.
            if (!box || !box->isVisible())
                return;
            seen.append({ box->windowTitle(), box->text(), box->standardButtons(), box->icon() });
            if (on_open)
                on_open();
            // Clicking OK ends the box's event loop, so the close request that opened it can
            // return to the test.
            box->button(QMessageBox::Ok)->click();
        });
        _timer.start();
    }

private:
    // Keeps firing while close() blocks, because timers are also served by the nested event loop.
    QTimer _timer;
};

// Looks only among the direct children of the central widget, so a nested overlay would not be
// found. The result is null if there is none, which window_settings checks.
BusyOverlay *overlay_of(VentanaPrincipal &window)
{
    return window.centralWidget()->findChild<BusyOverlay *>(QString(), Qt::FindDirectChildrenOnly);
}

// grab() renders the widget together with its children, so a visible overlay is part of the
// picture. The point is given in the widget's own coordinates.
QColor pixel(QWidget *widget, QPoint at)
{
    return widget->grab().toImage().pixelColor(at);
}

} // namespace

class TestVentanaPrincipal : public QObject {
    Q_OBJECT

private slots:
    void window_settings();
    void screen_relative_geometry_data();
    void screen_relative_geometry();
    void sized_and_centred_on_the_primary_screen();
    void panels_in_one_column();
    void overlay_covers_the_content_while_busy();
    void overlay_darkens_the_whole_content();
    void stop_is_clickable_through_the_overlay();
    void close_refused_while_blocked();
    void refused_close_stays_refused_when_work_ends_meanwhile();
    void icon_file_holds_every_size();
    void drops_data();
    void drops();
    void space_bar_press_and_release();
    void ctrl_q_closes_unless_blocked();
};

void TestVentanaPrincipal::window_settings()
{
    VentanaPrincipal window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Lumora"));
    // 900 × 650, widened to what the toolbar's captions and a readable file name (and
    // the view header) need.
    QCOMPARE(window.minimumSize(),
        QSize(std::max({ 900, window.caja_botones->minimum_width_with_name() + 24,
                  window.caja_imagenes->minimum_header_width() + 24 }),
            650));
    QVERIFY(window.caja_botones);
    QVERIFY(window.caja_imagenes);
    QVERIFY(window.caja_imagenes->viewer);
    QVERIFY(window.caja_sliders);
    BusyOverlay *overlay = overlay_of(window);
    QVERIFY(overlay);
    QVERIFY(overlay->isHidden());
}

// Size is 85 % of the available area, cut to whole pixels, and the rest is halved for centring:
// 1920 gives 1632 and (1920 - 1632) / 2 = 144. The area's own origin is added, so on the left
// monitor x is -1280 + 96 = -1184.
void TestVentanaPrincipal::screen_relative_geometry_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("1920 x 1080") << QRect(0, 0, 1920, 1080) << QRect(144, 81, 1632, 918);
    QTest::newRow("1920 x 1040, task bar") << QRect(0, 0, 1920, 1040) << QRect(144, 78, 1632, 884);
    // 1161 × 618: the window's minimum raises the height, the centring keeps 618.
    QTest::newRow("1366 x 728") << QRect(0, 0, 1366, 728) << QRect(102, 55, 1161, 618);
    QTest::newRow("second monitor on the right") << QRect(1920, 0, 1920, 1080) << QRect(2064, 81, 1632, 918);
    QTest::newRow("monitor on the left, dock on top") << QRect(-1280, 24, 1280, 1000) << QRect(-1184, 99, 1088, 850);
    // 0.85 × 801 = 680.85 → 680; (801 - 680) / 2 = 60.5 → 60.
    QTest::newRow("odd sizes") << QRect(0, 0, 801, 601) << QRect(60, 45, 680, 510);
}

// Called on the class with a plain rectangle, so screens of any size and place can be tried
// without having them.
void TestVentanaPrincipal::screen_relative_geometry()
{
    QFETCH(QRect, available);
    QFETCH(QRect, expected);
    QCOMPARE(VentanaPrincipal::screen_relative_geometry(available), expected);
}

void TestVentanaPrincipal::sized_and_centred_on_the_primary_screen()
{
    // The offscreen platform's only screen.
    QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 800, 600));
    VentanaPrincipal window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    // 680 × 510 asked for, raised to the minimum; placed by the 680 × 510.
    QCOMPARE(window.size(), window.minimumSize());
    QCOMPARE(window.pos(), QPoint(60, 45));
}

// Pins the column down to the pixel: a margin of 12 on each side, 10 between the panels, and only
// the middle panel growing with the window.
void TestVentanaPrincipal::panels_in_one_column()
{
    VentanaPrincipal window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    const QRect top = window.caja_botones->geometry();
    const QRect middle = window.caja_imagenes->geometry();
    const QRect bottom = window.caja_sliders->geometry();
    const QRect central = window.centralWidget()->rect();

    QCOMPARE(top.topLeft(), QPoint(12, 12));
    QCOMPARE(top.width(), central.width() - 24);
    // QRect::bottom() is the last row inside the rectangle, so the next free row is bottom() + 1;
    // the gap of 10 comes on top of it.
    QCOMPARE(middle.top(), top.bottom() + 1 + 10);
    QCOMPARE(bottom.top(), middle.bottom() + 1 + 10);
    // The same convention at the lower edge: in a 650-pixel-high area the last row of the panel is
    // 650 - 12 - 1 = 637.
    QCOMPARE(bottom.bottom(), central.height() - 12 - 1);

    // Extra height goes to the image panel only.
    window.resize(window.width(), window.height() + 150);
    // The layout may be applied after the resize call returns, so this height is waited for; once
    // it is right, the other two can be compared directly.
    WAIT_COMPARE(window.caja_imagenes->height(), middle.height() + 150);
    QCOMPARE(window.caja_botones->height(), top.height());
    QCOMPARE(window.caja_sliders->height(), bottom.height());
}

void TestVentanaPrincipal::overlay_covers_the_content_while_busy()
{
    VentanaPrincipal window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    BusyOverlay *overlay = overlay_of(window);
    QWidget *central = window.centralWidget();

    window.set_overlay_busy(true, QStringLiteral("Procesando (Dehaze)…"));
    QVERIFY(overlay->isVisible());
    QCOMPARE(overlay->geometry(), central->rect());
    QCOMPARE(overlay->lbl->text(), QStringLiteral("Procesando (Dehaze)…"));
    // Stop pressed meanwhile: same overlay, new text.
    window.set_overlay_busy(true, QStringLiteral("Cancelando…"));
    QCOMPARE(overlay->lbl->text(), QStringLiteral("Cancelando…"));

    window.resize(window.width() + 120, window.height() + 80);
    // The central widget takes up the whole window. Once it has its new size the overlay must
    // already match it, so the next line does not wait.
    WAIT_COMPARE(central->size(), QSize(window.width(), window.height()));
    QCOMPARE(overlay->geometry(), central->rect());
    QVERIFY(overlay->isVisible());

    window.set_overlay_busy(false);
    QVERIFY(!overlay->isVisible());
    // Switching the overlay off brings back the default text, so the next job does not start with
    // the old "Cancelando…".
    QCOMPARE(overlay->lbl->text(), QStringLiteral("Procesando…"));

    // Resizing must not bring a hidden overlay back. 970 × 690 is still above the minimum size, so
    // the window really takes the new size.
    window.resize(window.width() - 50, window.height() - 40);
    WAIT_COMPARE(central->size(), QSize(window.width(), window.height()));
    QVERIFY(!overlay->isVisible());
}

// Compares the same pixels before and after the overlay appears. A button's geometry is relative
// to its parent, hence the shift by (12, 12), the place of the bar in the window.
void TestVentanaPrincipal::overlay_darkens_the_whole_content()
{
    VentanaPrincipal window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    // The margin, the Upload button and the mode label.
    const QVector<QPoint> spots { QPoint(4, 4), window.caja_botones->btn_upload->geometry().center() + QPoint(12, 12),
        window.caja_imagenes->geometry().topLeft() + QPoint(window.caja_imagenes->width() - 20, 15),
        QPoint(window.width() - 4, window.height() - 4) };
    QVector<QColor> before;
    for (const QPoint &at : spots)
        before << pixel(&window, at);

    window.set_overlay_busy(true);

    // A channel of 255 should become 95 and one of 200 should become 74; a difference of 3 is
    // allowed for rounding in the blending.
    for (int i = 0; i < spots.size(); ++i) {
        const QColor after = pixel(&window, spots.at(i));
        // Black at alpha 160 leaves 95 / 255 of each channel.
        const auto darkened = [](int was) { return was * 95 / 255; };
        const bool ok = qAbs(after.red() - darkened(before.at(i).red())) <= 3
            && qAbs(after.green() - darkened(before.at(i).green())) <= 3
            && qAbs(after.blue() - darkened(before.at(i).blue())) <= 3;
        QVERIFY2(ok, qPrintable(QStringLiteral("spot %1: %2 became %3").arg(i).arg(before.at(i).name(), after.name())));
    }
}

// While work runs the overlay must let a click on Stop through, and a click on Upload must have no
// effect. A click sent straight to a button would not show what lies on top of it.
void TestVentanaPrincipal::stop_is_clickable_through_the_overlay()
{
    VentanaPrincipal window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    CajaBotones *bar = window.caja_botones;
    bar->set_busy(true);
    window.set_overlay_busy(true);
    QSignalSpy stop(bar, &CajaBotones::stop_clicked);
    QSignalSpy upload(bar, &CajaBotones::upload_clicked);

    // Through the window system, so that Qt finds the widget under the mouse.
    const auto click = [&](QWidget *target) {
        QTest::mouseClick(
            window.windowHandle(), Qt::LeftButton, Qt::NoModifier, target->mapTo(&window, target->rect().center()));
    };
    // Upload is clicked first, so the single stop signal counted later also shows that this click
    // was not passed on to Stop.
    click(bar->btn_upload);
    click(bar->btn_stop);

    QCOMPARE(stop.count(), 1);
    QCOMPARE(upload.count(), 0);
}

void TestVentanaPrincipal::close_refused_while_blocked()
{
    VentanaPrincipal window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    // Has to exist before the first close(), which would otherwise wait for an answer that nobody
    // gives.
    BoxAnswerer answerer;

    window.set_close_blocked(true);
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    // A second request is refused in the same way and shows its own box: the first refusal leaves
    // the window blocked.
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());

    QCOMPARE(answerer.seen.size(), 2);
    for (const BoxAnswerer::Seen &box : qAsConst(answerer.seen)) {
        QCOMPARE(box.title, QStringLiteral("Proceso en curso"));
        QCOMPARE(box.text,
            QStringLiteral("Hay un proceso en curso (procesando o guardando).\n"
                           "Espera a que termine para cerrar la aplicación."));
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.icon, QMessageBox::Warning);
    }

    window.set_close_blocked(false);
    QVERIFY(window.close());
    QVERIFY(!window.isVisible());
    // Still two boxes: the close that succeeded asked nothing.
    QCOMPARE(answerer.seen.size(), 2);
}

// The refusal is decided when the close is requested. Unblocking while the box is open does not
// turn that request into a close; it takes a new one.
void TestVentanaPrincipal::refused_close_stays_refused_when_work_ends_meanwhile()
{
    VentanaPrincipal window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    BoxAnswerer answerer;
    // The job ends while the warning is open.
    answerer.on_open = [&] { window.set_close_blocked(false); };

    window.set_close_blocked(true);
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    QCOMPARE(answerer.seen.size(), 1);

    // The user asks again, and now it closes.
    QVERIFY(window.close());
}

// Opens each picture in the .ico file and checks that it is square and cut out as expected, then
// that QIcon offers the same sizes.
void TestVentanaPrincipal::icon_file_holds_every_size()
{
    // The source directory is a string macro set by the build, joined to the rest of the path at
    // compile time.
    const QString path = QStringLiteral(LUMORA_SOURCE_DIR "/icon/mi_icono.ico");
    QImageReader reader(path);
    QCOMPARE(reader.format(), QByteArray("ico"));
    QCOMPARE(reader.imageCount(), 7);

    QList<int> sizes;
    for (int i = 0; i < reader.imageCount(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.width(), image.height());
        sizes << image.width();
        const int s = image.width();
        // The eye on a transparent ground: clear corners, an opaque centre.
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(image.pixelColor(s - 1, s - 1).alpha(), 0);
        // For a size of 16 this is pixel (8, 8), while the far corner above is (15, 15).
        QCOMPARE(image.pixelColor(s / 2, s / 2).alpha(), 255);
    }
    // Sorted first, so the order of the pictures inside the file does not matter.
    std::sort(sizes.begin(), sizes.end());
    QCOMPARE(sizes, (QList<int> { 16, 24, 32, 48, 64, 128, 256 }));

    const QIcon icon(path);
    QVERIFY(!icon.isNull());
    for (const int s : qAsConst(sizes))
        QVERIFY2(icon.availableSizes().contains(QSize(s, s)), qPrintable(QString::number(s)));
}

// The test functions defined after this point are still run, because the class above has already
// declared them.
QTEST_MAIN(TestVentanaPrincipal)
#include "tst_ventana_principal.moc"

void TestVentanaPrincipal::drops_data()
{
    // What is dragged over the window, whether work is running, and what the drop
    // announces (empty: the drag is refused and nothing is announced).
    QTest::addColumn<QStringList>("urls");
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<QString>("announced");
    // FILE: marks a name inside the temporary folder, whose path is known only when the test runs.
    QTest::newRow("one file") << QStringList { "FILE:a.png" } << false << "a.png";
    QTest::newRow("several files: the first") << QStringList { "FILE:b.jpg", "FILE:a.png" } << false << "b.jpg";
    QTest::newRow("while work runs") << QStringList { "FILE:a.png" } << true << "";
    QTest::newRow("a web address") << QStringList { "https://example.org/a.png" } << false << "";
    QTest::newRow("a folder") << QStringList { "FILE:" } << false << "";
}

// Sends drag enter, drag move and drop by hand, each with its own acceptance check, so a refused
// drag is refused at every stage and not just when dropped.
void TestVentanaPrincipal::drops()
{
    QFETCH(QStringList, urls);
    QFETCH(bool, blocked);
    QFETCH(QString, announced);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The files are created but left empty, so a drop is judged without a readable picture in
    // them.
    for (const QString name : { "a.png", "b.jpg" }) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // "FILE:a.png" becomes the path of a.png in the folder; a bare "FILE:" leaves an empty name
    // and so gives the folder itself. Other strings are taken as addresses.
    QList<QUrl> list;
    for (const QString &url : qAsConst(urls))
        list << (url.startsWith(QLatin1String("FILE:")) ? QUrl::fromLocalFile(dir.filePath(url.mid(5))) : QUrl(url));
    // The events only point to this object, so it has to outlive them.
    QMimeData data;
    data.setUrls(list);

    VentanaPrincipal window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, test_wait::hang_ms));
    QVERIFY(window.acceptDrops());
    window.set_close_blocked(blocked);
    QSignalSpy dropped(&window, &VentanaPrincipal::image_dropped);
    const QPoint at = window.rect().center();

    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    QCOMPARE(enter.isAccepted(), !announced.isEmpty());
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &move);
    QCOMPARE(move.isAccepted(), !announced.isEmpty());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    QCOMPARE(drop.isAccepted(), !announced.isEmpty());

    if (announced.isEmpty()) {
        QCOMPARE(dropped.size(), 0);
    } else {
        QCOMPARE(dropped.size(), 1);
        // The full path is announced once, even when several files are dropped.
        QCOMPARE(dropped.at(0).at(0).toString(), dir.filePath(announced));
    }
}

// Follows a held space bar through three endings: repeats that must not end it, a real release,
// and the loss of the window's activation.
void TestVentanaPrincipal::space_bar_press_and_release()
{
    VentanaPrincipal window;
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window, test_wait::hang_ms));
    QSignalSpy pressed(&window, &VentanaPrincipal::compare_pressed);
    QSignalSpy released(&window, &VentanaPrincipal::compare_released);
    QWidget *viewer = window.caja_imagenes->viewer;
    viewer->setFocus();

    // Sent to the picture, the key travels up to the window; a held key repeats.
    QTest::keyPress(viewer, Qt::Key_Space);
    // The last argument marks the event as an automatic repeat, which must not be announced as
    // another press.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
    QCoreApplication::sendEvent(viewer, &repeat);
    QCOMPARE(pressed.size(), 1);
    QCOMPARE(released.size(), 0);
    // A release with a press right behind it is a repeat too.
    QTest::keyRelease(viewer, Qt::Key_Space);
    QTest::keyPress(viewer, Qt::Key_Space);
    // Gives a release that was merely delayed the time to come out. That the count is still 0
    // afterwards shows that the press behind it cancelled it.
    QVERIFY(test_wait::timers_due_within(100));
    QCOMPARE(pressed.size(), 1);
    QCOMPARE(released.size(), 0);
    QTest::keyRelease(viewer, Qt::Key_Space);
    // With no new press behind it, this release is genuine. It is waited for because it is
    // announced with a delay.
    WAIT_COMPARE(released.size(), 1);
    QCOMPARE(pressed.size(), 1);

    // A focused button takes the space bar as its own click.
    QTest::keyPress(window.caja_botones->btn_save, Qt::Key_Space);
    QTest::keyRelease(window.caja_botones->btn_save, Qt::Key_Space);
    // The count stays at 1: the key pressed on the button did not reach the window as a
    // comparison.
    QCOMPARE(pressed.size(), 1);

    // Losing the keyboard while held counts as a release.
    QTest::keyPress(viewer, Qt::Key_Space);
    QCOMPARE(pressed.size(), 2);
    // Another window takes the activation while the key is down. The viewer gets no key release
    // here, so the second release notice can only come from the change of activation.
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    WAIT_COMPARE(released.size(), 2);
}

// The shortcut obeys the same block as close(), with the same warning. The window is made active
// first because shortcuts work only in the active window.
void TestVentanaPrincipal::ctrl_q_closes_unless_blocked()
{
    VentanaPrincipal window;
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window, test_wait::hang_ms));
    BoxAnswerer answerer;

    window.set_close_blocked(true);
    // Returns after the box has been answered, so its entry can be checked right away.
    QTest::keyClick(window.caja_imagenes->viewer, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.at(0).title, QStringLiteral("Proceso en curso"));
    QVERIFY(window.isVisible());

    window.set_close_blocked(false);
    // The warning box took the activation; it comes back with the next click.
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window, test_wait::hang_ms));
    QTest::keyClick(window.caja_imagenes->viewer, Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(!window.isVisible());
}
