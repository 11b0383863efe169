#pragma once

#include "foco_trabajo.h"

#include <QMainWindow>
#include <QRect>
#include <QString>

class BusyOverlay;
class CajaBotones;
class CajaImagenes;
class CajaSliders;
class QCloseEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QKeyEvent;
class QMimeData;
class QResizeEvent;
class QTimer;

// The single top-level window: toolbar, image panel and parameter panel in one
// column, with the busy overlay above them. It decides nothing: the controllers
// reach the panels through the three public fields, show the overlay and block
// closing while they work.
class VentanaPrincipal : public QMainWindow {
    Q_OBJECT
public:
    explicit VentanaPrincipal(QWidget *parent = nullptr);

    // While set, a close request is refused with a warning. Only the controllers
    // change it.
    void set_close_blocked(bool blocked);
    // Also sets the message when hiding, so the hidden overlay holds the default again.
    void set_overlay_busy(bool busy, const QString &message = QStringLiteral("Procesando…"));

    // The minimum size: at least 900 × 650, and as wide as the toolbar (every caption
    // whole, the file name readable) and the view header (its label, warning, zoom and
    // toggles) need. Set at construction; whoever adds a toggle afterwards calls it
    // again.
    void update_minimum_size();

    // 85 % of `available` (truncated), centred in it. The size is the one the
    // window asks for; its minimum may still enlarge it, but the centring
    // always uses the computed size.
    [[nodiscard]] static QRect screen_relative_geometry(const QRect &available);

    // The first local file of a drag, or an empty string when it carries none.
    [[nodiscard]] static QString first_local_file(const QMimeData *data);

    CajaBotones *caja_botones = nullptr;
    CajaImagenes *caja_imagenes = nullptr;
    CajaSliders *caja_sliders = nullptr;
    // Whoever disables the controls for a piece of work tells it, so the keyboard
    // comes back to the control that had it.
    FocusKeeper foco { this };

signals:
    // A file was dropped on the window (the first one, when several were).
    void image_dropped(const QString &path);
    // The space bar went down, and up again (or the window lost the keyboard).
    void compare_pressed();
    void compare_released();

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    // Drops are refused while closing is blocked, that is while a computation or a
    // save runs: the drag cursor shows it.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    // The space bar reaches the window whenever the focused widget has no use for it
    // (the picture, a slider); a focused button takes it as a click instead.
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // A child of the central widget outside its layout; null until created.
    BusyOverlay *_overlay = nullptr;
    bool _close_blocked = false;
    bool _space_down = false;
    // X does not always mark a held key's repeats: they come as a release and a press
    // together. A release counts once no press has followed it for a moment.
    QTimer *_space_release = nullptr;
};
