// Makes the README's picture of the window: starts the program on a photograph on
// the X server it is given (scripts/screenshot.sh starts one with Xvfb), waits for
// the restoration to be on screen, grabs the window, scales it down and writes it
// as a PNG of 256 colours, which keeps the file small.
//
// Usage (from the project root): readme_screenshot LUMORA PHOTO OUT.png [WIDTH]

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTextStream>
#include <QThread>

#include <cstdlib>
#include <optional>

namespace {

QString run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    process.waitForFinished(30000);
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

std::optional<QRect> window_geometry(const QString &title)
{
    const QStringList ids
        = run(QStringLiteral("xdotool"), { "search", "--sync", "--onlyvisible", "--name", "^" + title + "$" })
              .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (ids.isEmpty())
        return std::nullopt;
    const QString shell = run(QStringLiteral("xdotool"), { "getwindowgeometry", "--shell", ids.last().trimmed() });
    const auto field = [&](const QString &name) {
        const QRegularExpressionMatch m
            = QRegularExpression(QStringLiteral("^%1=(-?\\d+)$").arg(name), QRegularExpression::MultilineOption)
                  .match(shell);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return QRect(field("X"), field("Y"), field("WIDTH"), field("HEIGHT"));
}

// The mode label's background when the restored picture is shown.
bool restored_view_shown(const QRect &window)
{
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QColor procesada(0x0b, 0x2a, 0x4a);
    const int x = window.center().x();
    for (int y = window.top() + 50; y < window.top() + 110; ++y)
        if (shot.pixelColor(x, y) == procesada)
            return true;
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 4) {
        err << "usage: readme_screenshot LUMORA PHOTO OUT.png [WIDTH]\n";
        return 2;
    }
    const int width = args.size() > 4 ? args.at(4).toInt() : 960;

    QProcess lumora;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    lumora.setProcessEnvironment(env);
    // Started where this helper was (the project's root): the icon is looked up there.
    lumora.start(args.at(1), { args.at(2) });
    if (!lumora.waitForStarted()) {
        err << "readme_screenshot: cannot start " << args.at(1) << "\n";
        return 1;
    }
    const auto close = [&] {
        lumora.terminate();
        if (!lumora.waitForFinished(10000))
            lumora.kill();
    };

    const std::optional<QRect> window = window_geometry(QStringLiteral("Lumora"));
    if (!window) {
        err << "readme_screenshot: the window did not appear\n";
        close();
        return 1;
    }
    QElapsedTimer waited;
    waited.start();
    while (!restored_view_shown(*window)) {
        if (waited.elapsed() > 60000) {
            err << "readme_screenshot: the restoration did not appear\n";
            close();
            return 1;
        }
        QThread::msleep(200);
    }
    QThread::msleep(500); // the busy overlay's last repaint

    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, window->x(), window->y(), window->width(), window->height())
                            .toImage()
                            .scaledToWidth(width, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_Indexed8, Qt::DiffuseDither);
    close();
    if (!shot.save(args.at(3), "PNG", 0)) {
        err << "readme_screenshot: cannot write " << args.at(3) << "\n";
        return 1;
    }
    return 0;
}
