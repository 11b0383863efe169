#pragma once

#include <QMainWindow>
#include <QRect>
#include <QString>

class BusyOverlay;
class CajaBotones;
class CajaImagenes;
class CajaSliders;
class QCloseEvent;
class QResizeEvent;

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

    // 85 % of `available` (truncated), centred in it. The size is the one the
    // window asks for; its minimum may still enlarge it, but the centring
    // always uses the computed size.
    [[nodiscard]] static QRect screen_relative_geometry(const QRect &available);

    CajaBotones *caja_botones = nullptr;
    CajaImagenes *caja_imagenes = nullptr;
    CajaSliders *caja_sliders = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // A child of the central widget outside its layout; null until created.
    BusyOverlay *_overlay = nullptr;
    bool _close_blocked = false;
};
