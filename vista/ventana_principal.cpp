#include "ventana_principal.h"

#include "busy_overlay.h"
#include "vista_botones.h"
#include "vista_imagenes.h"
#include "vista_sliders.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QMimeData>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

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

    // The specified 900 pixels cannot hold the toolbar's captions and a readable file
    // name (the row squeezed "Upload" to "Jploac" and dropped the name); the window is
    // never narrower than its rows need.
    update_minimum_size();

    _overlay = new BusyOverlay(central);
    _overlay->setGeometry(central->rect());
    _overlay->hide();

    setAcceptDrops(true);
    _space_release = new QTimer(this);
    _space_release->setSingleShot(true);
    _space_release->setInterval(40);
    connect(_space_release, &QTimer::timeout, this, [this] {
        _space_down = false;
        emit compare_released();
    });
    // Like the title bar's close button: refused with a warning while work runs.
    auto *quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(quit, &QShortcut::activated, this, &QWidget::close);

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect target = screen_relative_geometry(screen->availableGeometry());
        resize(target.size());
        // Positions the frame's top-left corner, title bar included.
        move(target.topLeft());
    }
}

void VentanaPrincipal::update_minimum_size()
{
    QWidget *central = centralWidget();
    central->ensurePolished();
    const QMargins margins = central->layout()->contentsMargins();
    const int rows = std::max(caja_botones->minimum_width_with_name(), caja_imagenes->minimum_header_width());
    setMinimumSize(std::max(900, rows + margins.left() + margins.right()),
        std::max(650, central->layout()->minimumSize().height()));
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

QString VentanaPrincipal::first_local_file(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return {};
    const QString path = urls.first().toLocalFile();
    return QFileInfo(path).isDir() ? QString() : path;
}

void VentanaPrincipal::dragEnterEvent(QDragEnterEvent *event)
{
    if (!_close_blocked && !first_local_file(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void VentanaPrincipal::dragMoveEvent(QDragMoveEvent *event)
{
    // A job may have started since the drag entered.
    if (!_close_blocked && !first_local_file(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void VentanaPrincipal::dropEvent(QDropEvent *event)
{
    const QString path = first_local_file(event->mimeData());
    if (_close_blocked || path.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit image_dropped(path);
}

void VentanaPrincipal::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        // Held keys repeat; only the first press counts.
        _space_release->stop();
        if (!event->isAutoRepeat() && !_space_down) {
            _space_down = true;
            emit compare_pressed();
        }
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void VentanaPrincipal::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space) {
        if (!event->isAutoRepeat() && _space_down)
            _space_release->start();
        event->accept();
        return;
    }
    QMainWindow::keyReleaseEvent(event);
}

void VentanaPrincipal::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // A release that goes to another window (a dialog, say) never comes here.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && _space_down) {
        _space_release->stop();
        _space_down = false;
        emit compare_released();
    }
}
