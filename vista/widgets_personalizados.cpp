#include "widgets_personalizados.h"

#include "modo_vista.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QPixmap>
#include <QShortcut>
#include <QStringList>
#include <QTransform>
#include <QWheelEvent>

#include <algorithm>

ImageViewer::ImageViewer(QWidget *parent)
    : QGraphicsView(parent)
{
    setScene(new QGraphicsScene(this));
    _pixmap_item = scene()->addPixmap(QPixmap());
    _pixmap_item->setTransformationMode(Qt::SmoothTransformation);
    setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
    setDragMode(QGraphicsView::ScrollHandDrag);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    setBackgroundBrush(Qt::black);
    _current_mode = view_mode_name(ViewMode::original);

    // Window-wide, and working while busy like the wheel. "Ctrl+=" is the same key as
    // "Ctrl++" without Shift on most layouts.
    const auto add_shortcut = [this](const QKeySequence &keys, void (ImageViewer::*action)()) {
        auto *shortcut = new QShortcut(keys, this, nullptr, nullptr, Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, action);
    };
    add_shortcut(QKeySequence(Qt::CTRL | Qt::Key_Plus), &ImageViewer::zoom_in);
    add_shortcut(QKeySequence(Qt::CTRL | Qt::Key_Equal), &ImageViewer::zoom_in);
    add_shortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus), &ImageViewer::zoom_out);
    add_shortcut(QKeySequence(Qt::CTRL | Qt::Key_0), &ImageViewer::fit_to_view);
}

void ImageViewer::set_busy(bool busy)
{
    _busy = busy;
}

void ImageViewer::set_available_modes(bool has_orig, bool has_proc, bool has_clahe)
{
    _has_orig = has_orig;
    _has_proc = has_proc;
    _has_clahe = has_clahe;
}

void ImageViewer::set_mode(const QString &mode)
{
    _current_mode = mode;
}

void ImageViewer::set_pixmap(const QPixmap &pixmap, bool fit)
{
    _pixmap_item->setPixmap(pixmap);
    setSceneRect(QRectF(0.0, 0.0, pixmap.width(), pixmap.height()));
    if (fit)
        fitInView(sceneRect(), Qt::KeepAspectRatio);
}

void ImageViewer::reset_view()
{
    resetTransform();
    centerOn(_pixmap_item);
}

void ImageViewer::wheelEvent(QWheelEvent *event)
{
    _zoom_step(event->angleDelta().y() > 0);
    // Not handed to the base view, so the wheel never scrolls.
    event->accept();
}

void ImageViewer::zoom_in()
{
    _zoom_about_centre(true);
}

void ImageViewer::zoom_out()
{
    _zoom_about_centre(false);
}

void ImageViewer::fit_to_view()
{
    if (_pixmap_item->pixmap().isNull())
        return;
    fitInView(sceneRect(), Qt::KeepAspectRatio);
}

void ImageViewer::_zoom_about_centre(bool in)
{
    // From the keyboard there is no pointer to keep still: the centre stays.
    const ViewportAnchor anchor = transformationAnchor();
    setTransformationAnchor(AnchorViewCenter);
    _zoom_step(in);
    setTransformationAnchor(anchor);
}

void ImageViewer::_zoom_step(bool in)
{
    // Not reciprocal on purpose: a step in and a step out leave 1.15 × 0.87.
    double factor = in ? 1.15 : 0.87;
    const double current = transform().m11();
    const double next = current * factor;
    double limit = 0.0;
    if (next < _zoom_min)
        limit = _zoom_min;
    else if (next > _zoom_max)
        limit = _zoom_max;
    if (limit > 0.0)
        factor = limit / current;

    QTransform zoomed = transform();
    zoomed.scale(factor, factor);
    if (limit > 0.0) {
        // current × (limit / current) can miss the limit by one ulp; the limits
        // are meant to be reached exactly, and the transform only ever holds a
        // uniform scale.
        zoomed.setMatrix(limit, zoomed.m12(), zoomed.m13(), zoomed.m21(), limit, zoomed.m23(), zoomed.m31(),
            zoomed.m32(), zoomed.m33());
    }
    // setTransform applies the transformation anchor, as scale() would.
    setTransform(zoomed);
}

void ImageViewer::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::RightButton) {
        QGraphicsView::mousePressEvent(event);
        return;
    }
    if (_busy) {
        // Offered to the parents instead; nothing changes here.
        event->ignore();
        return;
    }
    QStringList modes;
    if (_has_orig)
        modes << view_mode_name(ViewMode::original);
    if (_has_proc)
        modes << view_mode_name(ViewMode::procesada);
    if (_has_clahe)
        modes << view_mode_name(ViewMode::clahe);
    if (modes.isEmpty())
        return;

    // A mode outside the list (one the controller set earlier) restarts the
    // cycle as if the first entry were shown.
    const int idx = std::max(0, static_cast<int>(modes.indexOf(_current_mode)));
    _current_mode = modes.at((idx + 1) % modes.size());
    // Stored before emitting, so the next click continues from here even when
    // the listener shows no new picture.
    emit toggle_requested(_current_mode);
    // The base view never sees a right press, so it never starts a drag.
    event->accept();
}
