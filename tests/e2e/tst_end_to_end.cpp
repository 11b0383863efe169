// The real program on the X server that xvfb-run provides (1920 × 1080, no window
// manager), driven with real X input through xdotool: open a fundus photograph
// through the open dialog, wait for its restoration, cycle the views with right
// clicks, enhance, and save under the suggested name. The test watches the screen
// (the mode label's colours tell which view is on display) and the windows instead
// of sleeping.

#include "../common/test_files.h"
#include "../common/waits.h"
#include "../common/x_screen.h"
#include "../vista/x11_window.h"
#include "funciones/imagen_utils.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace {

using namespace x_screen;

// Horizontal runs of `colour` (at least `min_width` long) along row `y` of `area`,
// left to right, as the centres of the runs.
QList<QPoint> runs_on_row(const QImage &shot, int y, int x0, int x1, const QColor &colour, int min_width)
{
    QList<QPoint> centres;
    int start = -1;
    for (int x = x0; x <= x1 + 1; ++x) {
        const bool hit = x <= x1 && near(shot.pixel(x, y), colour);
        if (hit && start < 0)
            start = x;
        if (!hit && start >= 0) {
            if (x - start >= min_width)
                centres << QPoint((start + x - 1) / 2, y);
            start = -1;
        }
    }
    return centres;
}

// The button-sized runs of `colour` in the toolbar band of the window.
QList<QPoint> toolbar_buttons(const QRect &window, const QColor &colour)
{
    const QImage shot = screen();
    for (int y = window.top() + 20; y < window.top() + 40; ++y) {
        const QList<QPoint> found = runs_on_row(shot, y, window.left(), window.right(), colour, 20);
        if (!found.isEmpty())
            return found;
    }
    return {};
}

void click(const QPoint &at, int button = 1)
{
    xdotool(
        { "mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", QString::number(button) });
}

const QColor label_clahe(0x2b, 0x14, 0x4a);

// The open dialog's name completer shows its list in an untitled window of its own,
// which Qt names after the program.
bool completer_list_shown()
{
    return window_exists("lumora");
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void open_restore_cycle_enhance_save();
};

void TestEndToEnd::open_restore_cycle_enhance_save()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under xvfb-run");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(QDir(home.path()).mkdir("Desktop"));
    const QString photo = test_photograph("hrf_01_h_1051x701.jpg");
    QVERIFY(QFile::exists(photo));

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("QT_QPA_PLATFORM", "xcb");
    app.setProcessEnvironment(env);
    app.setWorkingDirectory(QStringLiteral(LUMORA_SOURCE_DIR));
    app.start(QStringLiteral(LUMORA_BINARY_DIR "/lumora"), {});
    QVERIFY2(app.waitForStarted(test_wait::hang_ms), qPrintable(app.errorString()));

    const auto main_window = find_window("Lumora");
    QVERIFY(main_window);
    const QRect window(144, 81, 1632, 918); // 85 % of the screen, centred (no window manager)
    WAIT_VERIFY(toolbar_buttons(window, QColor(0x02, 0x75, 0xd8)).size() == 1);

    // Upload, then type the photograph's path into the open dialog.
    click(toolbar_buttons(window, QColor(0x02, 0x75, 0xd8)).first());
    const auto open_dialog = find_window("Selecciona imagen");
    QVERIFY(open_dialog);
    xdotool({ "windowfocus", "--sync", QString::number(*open_dialog) });
    xdotool({ "type", "--delay", "2", photo });
    // The whole path names one file, so once the dialog has taken the typing and read
    // the folder, the completer lists it. Return then closes that list and may take
    // the list's Return only; once the list is gone, a dialog still there gets one more.
    WAIT_VERIFY(completer_list_shown());
    xdotool({ "key", "Return" });
    WAIT_VERIFY(!completer_list_shown() || !window_exists("Selecciona imagen"));
    if (window_exists("Selecciona imagen"))
        xdotool({ "key", "Return" });
    WAIT_VERIFY(!window_exists("Selecciona imagen"));

    // The restoration replaces the picture and the label turns to "procesada".
    WAIT_VERIFY(mode_label_is(window, label_procesada));

    const QPoint picture(window.center().x(), window.center().y() + 40);
    click(picture, 3);
    WAIT_VERIFY(mode_label_is(window, label_original));
    click(picture, 3);
    WAIT_VERIFY(mode_label_is(window, label_procesada));

    // The second enhancement level, 1.0.
    QList<QPoint> levels;
    WAIT_VERIFY((levels = toolbar_buttons(window, QColor(0x6f, 0x42, 0xc1))).size() == 6);
    click(levels.at(1));
    WAIT_VERIFY(mode_label_is(window, label_clahe));

    // Save under the suggested name, in the home's Desktop.
    const QList<QPoint> save = toolbar_buttons(window, QColor(0x5c, 0xb8, 0x5c));
    QCOMPARE(save.size(), 1);
    click(save.first());
    const auto save_dialog = find_window("Guardar como...");
    QVERIFY(save_dialog);
    xdotool({ "windowfocus", "--sync", QString::number(*save_dialog) });
    xdotool({ "key", "Return" });
    const QString saved = home.path() + "/Desktop/hrf_01_h_1051x701_p_0.34_q_0.6_k_0.07_clahe_1.jpg";
    WAIT_VERIFY(QFile::exists(saved));
    WAIT_VERIFY(!window_exists("Guardar como..."));
    const cv::Mat written = funciones::cv_imread_unicode(saved);
    QCOMPARE(written.cols, 1051);
    QCOMPARE(written.rows, 701);
    QVERIFY(!QFile::exists(saved + ".tmp"));

    QVERIFY(x11_window::request_close(*main_window));
    QVERIFY(app.waitForFinished(test_wait::hang_ms));
    const QString errors = QString::fromLocal8Bit(app.readAllStandardError()).right(4000);
    QVERIFY2(app.exitStatus() == QProcess::NormalExit && app.exitCode() == 0, qPrintable(errors));
}

QTEST_MAIN(TestEndToEnd)
#include "tst_end_to_end.moc"
