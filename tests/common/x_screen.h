#pragma once

// What the X tests see of the real program: its windows found by title through
// xdotool, and the colours on the screen. Needs a QGuiApplication on $DISPLAY.

#include "run_tool.h"

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdlib>
#include <optional>

namespace x_screen {

inline ToolOutput xdotool(const QStringList &args, int timeout_ms = test_wait::hang_ms)
{
    return run_tool(QStringLiteral("xdotool"), args, timeout_ms);
}

// Waits for a visible window whose title is exactly `title` (a program under the
// sanitizers on a busy machine takes long to show it; a hang ends the wait).
inline std::optional<unsigned long> find_window(const QString &title)
{
    const ToolOutput out = xdotool({ "search", "--sync", "--onlyvisible", "--name", "^" + title + "$" });
    const QStringList ids = out.text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (out.exit_code != 0 || ids.isEmpty())
        return std::nullopt;
    return ids.last().trimmed().toULong();
}

inline bool window_exists(const QString &title)
{
    return xdotool({ "search", "--onlyvisible", "--name", "^" + title + "$" }).exit_code == 0;
}

inline QImage screen()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

inline bool near(QRgb a, const QColor &b, int tolerance = 3)
{
    return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance
        && std::abs(qBlue(a) - b.blue()) <= tolerance;
}

// The mode label lies under the toolbar and spans the window; in its middle, far
// right of its text, only its background shows.
inline bool mode_label_is(const QRect &window, const QColor &background)
{
    const QImage shot = screen();
    const int x = window.left() + window.width() / 2;
    for (int y = window.top() + 50; y < window.top() + 110; ++y)
        if (near(shot.pixel(x, y), background, 1))
            return true;
    return false;
}

inline const QColor label_original(0x2d, 0x2d, 0x2d);
inline const QColor label_procesada(0x0b, 0x2a, 0x4a);

} // namespace x_screen
