#include "ventana_principal.h"

#include "busy_overlay.h"
#include "vista_botones.h"
#include "vista_imagenes.h"
#include "vista_sliders.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>

VentanaPrincipal::VentanaPrincipal(QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Lumora"));
    // Kept when there is no primary screen to size against.
    resize(1100, 800);
    setMinimumSize(900, 650);

    auto *central = new QWidget(this);
    setCentralWidget(central);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);

    caja_botones = new CajaBotones(central);
    column->addWidget(caja_botones);
    caja_imagenes = new CajaImagenes(central);
    column->addWidget(caja_imagenes, 1);
    caja_sliders = new CajaSliders(central);
    column->addWidget(caja_sliders);

    _overlay = new BusyOverlay(central);
    _overlay->setGeometry(central->rect());
    _overlay->hide();

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect target = screen_relative_geometry(screen->availableGeometry());
        resize(target.size());
        // Positions the frame's top-left corner, title bar included.
        move(target.topLeft());
    }
}

QRect VentanaPrincipal::screen_relative_geometry(const QRect &available)
{
    // Integer arithmetic gives the integer part of 0.85 × size exactly, where a
    // double product could land just below a whole number.
    const int w = available.width() * 85 / 100;
    const int h = available.height() * 85 / 100;
    // Both differences are non-negative, so the division takes the floor.
    const int x = available.x() + (available.width() - w) / 2;
    const int y = available.y() + (available.height() - h) / 2;
    return QRect(x, y, w, h);
}

void VentanaPrincipal::set_close_blocked(bool blocked)
{
    _close_blocked = blocked;
}

void VentanaPrincipal::set_overlay_busy(bool busy, const QString &message)
{
    if (!_overlay)
        return;
    _overlay->set_message(message);
    if (busy) {
        _overlay->setGeometry(centralWidget()->rect());
        _overlay->show_overlay();
        _overlay->raise();
    } else {
        _overlay->hide_overlay();
    }
}

void VentanaPrincipal::closeEvent(QCloseEvent *event)
{
    if (_close_blocked) {
        // Modal: job callbacks keep arriving meanwhile, but this request stays
        // refused; the user closes again once the work is over.
        QMessageBox::warning(this, QStringLiteral("Proceso en curso"),
            QStringLiteral("Hay un proceso en curso (procesando o guardando).\n"
                           "Espera a que termine para cerrar la aplicación."));
        event->ignore();
        return;
    }
    event->accept();
}

void VentanaPrincipal::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (_overlay) {
        _overlay->setGeometry(centralWidget()->rect());
        _overlay->raise();
    }
}
