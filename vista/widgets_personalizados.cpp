#include "widgets_personalizados.h"

#include "modo_vista.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QShortcut>
#include <QStringList>
#include <QTransform>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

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
    add_shortcut(QKeySequence(Qt::CTRL | Qt::Key_1), &ImageViewer::actual_size);

    // Enabled only while a split shows and no work runs: Escape is Stop's while busy,
    // and two live shortcuts on one key would both be refused as ambiguous.
    _split_escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
    _split_escape->setAutoRepeat(false);
    connect(_split_escape, &QShortcut::activated, this, &ImageViewer::split_exit_requested);
    _update_split_key();
}

void ImageViewer::set_busy(bool busy)
{
    _busy = busy;
    _update_split_key();
}

void ImageViewer::_update_split_key()
{
    _split_escape->setEnabled(_split && !_busy);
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
    _notify_zoom();
}

void ImageViewer::reset_view()
{
    resetTransform();
    centerOn(_pixmap_item);
    _notify_zoom();
}

void ImageViewer::actual_size()
{
    if (_pixmap_item->pixmap().isNull())
        return;
    const QPointF centre = viewportTransform().inverted().map(QRectF(viewport()->rect()).center());
    resetTransform();
    centerOn(centre);
    _notify_zoom();
}

void ImageViewer::_notify_zoom()
{
    const double scale = transform().m11();
    if (scale == _zoom_told)
        return;
    _zoom_told = scale;
    emit zoom_changed(scale);
}

void ImageViewer::set_split(const QPixmap &before)
{
    if (!_split)
        _split_position = 0.5;
    _split = true;
    _split_before = before;
    // The line stays put in the view while the picture scrolls under it: a scroll
    // that moved the painted pixels would carry the line along.
    setViewportUpdateMode(FullViewportUpdate);
    _update_split_key();
    viewport()->update();
}

void ImageViewer::clear_split()
{
    if (!_split)
        return;
    _split = false;
    _dragging_split = false;
    _split_before = QPixmap();
    setViewportUpdateMode(MinimalViewportUpdate);
    viewport()->unsetCursor();
    _update_split_key();
    viewport()->update();
}

void ImageViewer::set_split_position(double share)
{
    _split_position = std::clamp(share, 0.0, 1.0);
    viewport()->update();
}

bool ImageViewer::_near_split_line(const QPoint &pos) const
{
    const double x = _split_position * viewport()->width();
    return _split && std::abs(pos.x() - x) <= 8.0;
}

void ImageViewer::drawForeground(QPainter *painter, const QRectF &rect)
{
    QGraphicsView::drawForeground(painter, rect);
    // Every change of the scale repaints the view: told here, a zoom set by a
    // controller through the view's own operations is told too.
    _notify_zoom();
    if (!_split)
        return;
    const double line_x = _split_position * viewport()->width();
    const double scene_x = mapToScene(QPoint(qRound(line_x), 0)).x();
    painter->save();
    // Left of the line, in scene coordinates: the picture before, over the same
    // place as the one on the right.
    const QRectF left(QPointF(-1e7, -1e7), QPointF(scene_x, 1e7));
    painter->setClipRect(left.intersected(rect.adjusted(-1, -1, 1, 1)));
    painter->fillRect(left.intersected(rect.adjusted(-1, -1, 1, 1)), Qt::black);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->drawPixmap(QPointF(0.0, 0.0), _split_before);
    painter->restore();

    // The line and the two names, in view coordinates.
    painter->save();
    painter->resetTransform();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const int h = viewport()->height();
    painter->setPen(QPen(QColor(0, 0, 0, 160), 4));
    painter->drawLine(QPointF(line_x, 0), QPointF(line_x, h));
    painter->setPen(QPen(Qt::white, 2));
    painter->drawLine(QPointF(line_x, 0), QPointF(line_x, h));
    // A grip in the middle shows that the line can be dragged.
    painter->setBrush(Qt::white);
    painter->drawEllipse(QPointF(line_x, h / 2.0), 7, 7);

    QFont font = painter->font();
    font.setBold(true);
    font.setPixelSize(12);
    painter->setFont(font);
    const auto tag = [&](const QString &text, bool on_left) {
        const QFontMetrics fm(font);
        const int w = fm.horizontalAdvance(text) + 16;
        const QRectF box(on_left ? line_x - w - 8 : line_x + 8, 8, w, fm.height() + 8);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0, 0, 0, 170));
        painter->drawRoundedRect(box, 6, 6);
        painter->setPen(Qt::white);
        painter->drawText(box, Qt::AlignCenter, text);
    };
    tag(QStringLiteral("ANTES: ORIGINAL"), true);
    tag(QStringLiteral("DESPUÉS: %1").arg(_current_mode.toUpper()), false);
    painter->restore();
}

void ImageViewer::mouseMoveEvent(QMouseEvent *event)
{
    if (_dragging_split) {
        set_split_position(event->pos().x() / std::max(1.0, double(viewport()->width())));
        event->accept();
        return;
    }
    if (_split && !(event->buttons() & Qt::LeftButton)) {
        if (_near_split_line(event->pos()))
            viewport()->setCursor(Qt::SplitHCursor);
        else
            viewport()->unsetCursor();
    }
    QGraphicsView::mouseMoveEvent(event);
}

void ImageViewer::mouseReleaseEvent(QMouseEvent *event)
{
    if (_dragging_split && event->button() == Qt::LeftButton) {
        _dragging_split = false;
        event->accept();
        return;
    }
    QGraphicsView::mouseReleaseEvent(event);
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
    _notify_zoom();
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
    _notify_zoom();
}

void ImageViewer::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && _near_split_line(event->pos())) {
        // The line is taken instead of the picture: no hand drag starts.
        _dragging_split = true;
        event->accept();
        return;
    }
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
