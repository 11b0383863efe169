// The program as a desktop citizen, on the X server that xvfb-run provides
// (1920 × 1080, no window manager), driven with real X input through xdotool:
// started on an image named on the command line, stepped through its folder and
// compared with the keyboard; started on an unreadable file; installed into a
// prefix of its own and started from a folder without an icon.

#include "../common/run_tool.h"
#include "../common/waits.h"
#include "../common/x_screen.h"
#include "../vista/x11_window.h"
#include "controladores/controlador_openimage.h"
#include "funciones/imagen_utils.h"
#include "vista/ventana_principal.h"
#include "vista/vista_sliders.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeDatabase>
#include <QProcess>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <opencv2/core.hpp>

#include <algorithm>
#include <memory>

using namespace x_screen;

namespace {

// 85 % of the screen, centred (no window manager moves it).
const QRect window_rect(144, 81, 1632, 918);

// A started program, always closed (or killed) when the test ends.
class Program {
public:
    Program(const QString &executable, const QStringList &args, const QString &working_dir, const QString &home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("QT_QPA_PLATFORM", "xcb");
        if (env.contains("ASAN_OPTIONS"))
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":strict_string_checks=0");
        _process.setProcessEnvironment(env);
        _process.setWorkingDirectory(working_dir);
        _process.start(executable, args);
    }
    ~Program()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished();
        }
    }
    QProcess &process() { return _process; }
    // Closes the window as a window manager would and waits for a clean exit.
    bool close(unsigned long window) { return x11_window::request_close(window) && ended_cleanly(); }
    bool ended_cleanly()
    {
        if (!_process.waitForFinished(test_wait::hang_ms))
            return false;
        const QString errors = QString::fromLocal8Bit(_process.readAllStandardError()).right(4000);
        if (_process.exitStatus() != QProcess::NormalExit || _process.exitCode() != 0) {
            qWarning("%s", qPrintable(errors));
            return false;
        }
        return true;
    }

private:
    QProcess _process;
};

// The colour under the middle of the picture area, where a small picture shown at
// scale 1 lies.
QColor picture_colour()
{
    const QImage shot = screen();
    return shot.pixelColor(window_rect.center().x(), window_rect.center().y());
}

bool picture_is(const QColor &colour)
{
    return near(picture_colour().rgb(), colour, 2);
}

// The restoration of a plain picture of `colour` on show and the window free again:
// its label, and the picture itself with no busy layer over it (a restoration keeps a
// plain colour within a few levels). The label alone is not enough: on a loaded
// machine the busy layer can be on screen while the label still shows the previous
// picture's restoration.
bool restored_shown(const QColor &colour)
{
    return mode_label_is(window_rect, label_procesada) && near(picture_colour().rgb(), colour, 4);
}

void key(const QString &keys)
{
    xdotool({ "key", "--clearmodifiers", keys });
}

// An image of one colour, a little smaller than the viewer, so it shows at scale 1.
void write_plain(const QString &path, const QColor &colour)
{
    const cv::Mat img(400, 600, CV_8UC3, cv::Scalar(colour.blue(), colour.green(), colour.red()));
    QVERIFY(funciones::cv_imwrite_unicode(path, img));
}

// The colour of one pixel of the screen, read alone (quick enough to poll).
QColor pixel_at(const QPoint &at)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
}

// Waits until the busy layer darkens the middle of the picture (a job has started);
// false if none shows within the bound.
bool busy_layer_seen(const QColor &picture, int bound_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < bound_ms) {
        const QColor seen = pixel_at(window_rect.center());
        if (seen.red() < picture.red() - 60)
            return true;
        QThread::msleep(2);
    }
    return false;
}

// Where the p slider's handle shows in the program's window: the same window built
// here, laid out at the same size but never put on the screen.
QPoint p_handle_on_screen()
{
    VentanaPrincipal twin;
    twin.setAttribute(Qt::WA_DontShowOnScreen);
    twin.resize(window_rect.size());
    twin.show();
    QCoreApplication::processEvents();
    QSlider *slider = twin.caja_sliders->slider_p->slider;
    QStyleOptionSlider opt;
    opt.initFrom(slider);
    opt.orientation = slider->orientation();
    opt.minimum = slider->minimum();
    opt.maximum = slider->maximum();
    opt.sliderPosition = slider->sliderPosition();
    opt.sliderValue = slider->value();
    opt.singleStep = slider->singleStep();
    opt.pageStep = slider->pageStep();
    opt.upsideDown = slider->invertedAppearance();
    opt.subControls = QStyle::SC_All;
    const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider);
    return window_rect.topLeft() + slider->mapTo(&twin, handle.center());
}

} // namespace

class TestDesktop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void command_line_image_keyboard_and_compare();
    void slider_keeps_the_keyboard_through_its_restoration();
    void unreadable_command_line_image_is_reported_over_the_window();
    void desktop_entry_declares_what_the_program_reads();
    void installed_copy_starts_with_its_icon();
};

void TestDesktop::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under xvfb-run");
}

void TestDesktop::command_line_image_keyboard_and_compare()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QColor red(200, 40, 40), green(40, 200, 40), blue(40, 40, 200);
    write_plain(dir.filePath("a.png"), red);
    write_plain(dir.filePath("b.png"), green);
    write_plain(dir.filePath("c.png"), blue);

    // The first of several paths is opened.
    Program app(QStringLiteral(LUMORA_BINARY_DIR "/lumora"), { dir.filePath("b.png"), dir.filePath("c.png") },
        QStringLiteral(LUMORA_SOURCE_DIR), dir.path());
    const auto window = find_window("Lumora");
    QVERIFY(window);
    xdotool({ "windowfocus", "--sync", QString::number(*window) });
    WAIT_VERIFY(restored_shown(green));

    // Holding the space bar shows the opened picture with its label; letting go
    // brings the restored one back.
    const QColor restored_b = picture_colour();
    x11_window::KeyPresses presses(*window);
    xdotool({ "keydown", "space" });
    WAIT_VERIFY(mode_label_is(window_rect, label_original));
    QVERIFY(picture_is(green));
    // Held until the server has repeated the key a few times: the repeats change nothing.
    QVERIFY(presses.wait_for("space", 4, test_wait::hang_ms));
    QVERIFY(mode_label_is(window_rect, label_original));
    xdotool({ "keyup", "space" });
    WAIT_VERIFY(mode_label_is(window_rect, label_procesada));
    QVERIFY(picture_is(restored_b));

    // Right, Page Up and Left step through the folder; each image is opened and
    // restored (too fast to catch its "original" view in between), and holding the
    // space bar shows which one it is.
    const auto step_and_check = [&](const QString &keys, const QColor &expected) {
        key(keys);
        WAIT_VERIFY(restored_shown(expected));
        xdotool({ "keydown", "space" });
        WAIT_VERIFY(mode_label_is(window_rect, label_original));
        const QColor seen = picture_colour();
        xdotool({ "keyup", "space" });
        QVERIFY2(near(seen.rgb(), expected, 2), qPrintable(keys + QStringLiteral(": ") + seen.name()));
        WAIT_VERIFY(mode_label_is(window_rect, label_procesada));
    };
    for (const auto &[keys, expected] : { std::pair { "Right", blue }, { "Prior", green }, { "Left", red } }) {
        step_and_check(QString::fromLatin1(keys), expected);
        if (QTest::currentTestFailed())
            return;
    }

    // F1 opens About; Escape closes it. Ctrl+O opens the open dialog.
    key("F1");
    const auto about = find_window("About");
    QVERIFY(about);
    xdotool({ "windowfocus", "--sync", QString::number(*about) });
    key("Escape");
    WAIT_VERIFY(!window_exists("About"));
    xdotool({ "windowfocus", "--sync", QString::number(*window) });
    key("ctrl+o");
    const auto open_dialog = find_window("Selecciona imagen");
    QVERIFY(open_dialog);
    xdotool({ "windowfocus", "--sync", QString::number(*open_dialog) });
    key("Escape");
    WAIT_VERIFY(!window_exists("Selecciona imagen"));

    // Ctrl+Q closes the window, and the program ends.
    xdotool({ "windowfocus", "--sync", QString::number(*window) });
    key("ctrl+q");
    QVERIFY(app.ended_cleanly());
}

void TestDesktop::slider_keeps_the_keyboard_through_its_restoration()
{
    // Large enough that each restoration keeps the busy layer on screen for a while.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QColor red(200, 40, 40), green(40, 200, 40);
    for (const auto &[name, colour] : { std::pair { "a.png", red }, { "b.png", green } }) {
        const cv::Mat img(2000, 3000, CV_8UC3, cv::Scalar(colour.blue(), colour.green(), colour.red()));
        QVERIFY(funciones::cv_imwrite_unicode(dir.filePath(QLatin1String(name)), img));
    }
    const QPoint handle = p_handle_on_screen();

    Program app(QStringLiteral(LUMORA_BINARY_DIR "/lumora"), { dir.filePath("a.png") },
        QStringLiteral(LUMORA_SOURCE_DIR), dir.path());
    const auto window = find_window("Lumora");
    QVERIFY(window);
    xdotool({ "windowfocus", "--sync", QString::number(*window) });
    WAIT_VERIFY(restored_shown(red));

    // A click on the handle (which takes the keyboard) is a release: p stays, and the
    // picture is restored again.
    xdotool({ "mousemove", "--sync", QString::number(handle.x()), QString::number(handle.y()) });
    // Press and release as two requests, as a hand does: sent as one burst, the
    // release can reach the slider in the same pass as the press, and the handle
    // never counts as grabbed.
    xdotool({ "mousedown", "1" });
    xdotool({ "mouseup", "1" });
    QVERIFY2(busy_layer_seen(red, test_wait::hang_ms), "no restoration after the click");
    WAIT_VERIFY(restored_shown(red));

    // Right now steps p on the slider, which starts one more restoration of the same
    // photograph; were the keyboard lost to the window, Right would open b.png. Either
    // way a restoration runs, and what it leaves on screen tells which.
    const auto restored_after = [&](const char *keys) {
        key(QString::fromLatin1(keys));
        QVERIFY2(busy_layer_seen(red, test_wait::hang_ms), keys);
        WAIT_VERIFY(restored_shown(red) || restored_shown(green));
        QVERIFY2(restored_shown(red), qPrintable(QStringLiteral("%1 opened another picture").arg(keys)));
    };
    restored_after("Right");
    if (QTest::currentTestFailed())
        return;
    // And once more, to see that the keyboard came back after that run as well.
    restored_after("Left");
    if (QTest::currentTestFailed())
        return;
    QVERIFY(app.close(*window));
}

void TestDesktop::unreadable_command_line_image_is_reported_over_the_window()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile broken(dir.filePath("roto.png"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
    broken.close();

    Program app(QStringLiteral(LUMORA_BINARY_DIR "/lumora"), { broken.fileName() }, QStringLiteral(LUMORA_SOURCE_DIR),
        dir.path());
    const auto error_box = find_window("Error");
    QVERIFY(error_box);
    // The window is up beneath it, still empty.
    const auto window = find_window("Lumora");
    QVERIFY(window);
    xdotool({ "windowfocus", "--sync", QString::number(*error_box) });
    key("Return");
    WAIT_VERIFY(!window_exists("Error"));
    QVERIFY(window_exists("Lumora"));
    QVERIFY(app.close(*window));
}

void TestDesktop::desktop_entry_declares_what_the_program_reads()
{
    const QString entry = QStringLiteral(LUMORA_SOURCE_DIR "/desktop/lumora.desktop");
    const ToolOutput validated = run_tool(QStringLiteral("desktop-file-validate"), { entry });
    QCOMPARE(validated.exit_code, 0);
    QVERIFY2(validated.text.trimmed().isEmpty(), qPrintable(validated.text));

    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QMap<QString, QString> keys;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals > 0)
            keys.insert(line.left(equals), line.mid(equals + 1));
    }
    QCOMPARE(keys.value("Exec"), QStringLiteral("lumora %f"));
    QCOMPARE(keys.value("Icon"), QStringLiteral("lumora"));
    const QStringList declared = keys.value("MimeType").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    QVERIFY(!declared.isEmpty());

    // Every type declared is one whose files the program opens, and every image
    // extension it opens whose type the desktop knows is declared.
    const QMimeDatabase mime;
    for (const QString &name : qAsConst(declared)) {
        const QMimeType type = mime.mimeTypeForName(name);
        QVERIFY2(type.isValid(), qPrintable(name));
        const QStringList globs = type.globPatterns();
        QVERIFY2(std::any_of(globs.cbegin(), globs.cend(),
                     [](const QString &glob) {
                         return ControladorOpenImage::_is_supported_image(QStringLiteral("x") + glob.mid(1));
                     }),
            qPrintable(name));
    }
    const QStringList extensions { ".jpg", ".jpeg", ".jpe", ".jfif", ".png", ".bmp", ".dib", ".tif", ".tiff", ".webp",
        ".pbm", ".pgm", ".ppm", ".sr", ".ras", ".jp2", ".hdr", ".pic", ".exr", ".dcm" };
    for (const QString &extension : extensions) {
        QVERIFY(ControladorOpenImage::_is_supported_image(QStringLiteral("x") + extension));
        const QMimeType type = mime.mimeTypeForFile(QStringLiteral("x") + extension, QMimeDatabase::MatchExtension);
        if (type.isDefault())
            continue; // no type the desktop could offer it under
        QVERIFY2(declared.contains(type.name()), qPrintable(extension + QStringLiteral(" ") + type.name()));
    }
}

void TestDesktop::installed_copy_starts_with_its_icon()
{
    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    const ToolOutput installed = run_tool(QStringLiteral(LUMORA_CMAKE_COMMAND),
        { "--install", QStringLiteral(LUMORA_BINARY_DIR), "--prefix", prefix.path() });
    QVERIFY2(installed.exit_code == 0, qPrintable(installed.text));

    const QDir root(prefix.path());
    for (const QString program : { "bin/lumora", "bin/lumora-cli" })
        QVERIFY2(QFileInfo(root.filePath(program)).isExecutable(), qPrintable(program));
    const QString entry = root.filePath("share/applications/lumora.desktop");
    QCOMPARE(run_tool(QStringLiteral("desktop-file-validate"), { entry }).exit_code, 0);

    // The icon theme holds a PNG for each size the icon has, at that size.
    QVector<int> theme_sizes;
    QDirIterator pngs(
        root.filePath("share/icons/hicolor"), { "lumora.png" }, QDir::Files, QDirIterator::Subdirectories);
    while (pngs.hasNext()) {
        const QString png = pngs.next();
        const QImage image(png);
        QVERIFY2(!image.isNull(), qPrintable(png));
        QCOMPARE(png, root.filePath(QStringLiteral("share/icons/hicolor/%1x%1/apps/lumora.png").arg(image.width())));
        theme_sizes << image.width();
    }
    std::sort(theme_sizes.begin(), theme_sizes.end());
    QCOMPARE(theme_sizes, (QVector<int> { 16, 24, 32, 48, 64, 128, 256 }));

    // The manual page follows the tool's --help: each of its options is in it.
    QFile man(root.filePath("share/man/man1/lumora-cli.1"));
    QVERIFY(man.open(QIODevice::ReadOnly));
    const QString page = QString::fromUtf8(man.readAll()).remove(QLatin1Char('\\'));
    QVERIFY(page.contains(QStringLiteral(".TH LUMORA-CLI \"1\"")));
    const ToolOutput help = run_tool(root.filePath("bin/lumora-cli"), { "--help" });
    QCOMPARE(help.exit_code, 0);
    const QRegularExpression option(QStringLiteral("(?:^|\\s)(--?[a-z][a-z-]*)"));
    QStringList options;
    for (auto it = option.globalMatch(help.text); it.hasNext();)
        options << it.next().captured(1);
    QVERIFY(options.contains(QStringLiteral("--help")));
    for (const QString &name : qAsConst(options))
        QVERIFY2(page.contains(name), qPrintable(name));

    // Started from a menu: the working folder is the home folder, without an icon.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    Program app(root.filePath("bin/lumora"), {}, home.path(), home.path());
    const auto window = find_window("Lumora");
    QVERIFY(window);
    std::vector<int> sizes = x11_window::icon_sizes(*window);
    std::sort(sizes.begin(), sizes.end());
    QCOMPARE(sizes, (std::vector<int> { 16, 24, 32, 48, 64, 128, 256 }));
    QVERIFY(app.close(*window));
}

QTEST_MAIN(TestDesktop)
#include "tst_desktop.moc"
