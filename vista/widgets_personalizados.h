#pragma once

#include <QGraphicsView>
#include <QPixmap>
#include <QString>

class QGraphicsPixmapItem;
class QMouseEvent;
class QPixmap;
class QShortcut;
class QWheelEvent;

// Shows one picture, zooms with the wheel between fixed limits, pans by
// dragging with the left button and turns a right click into a request for the
// next available view mode ("original", "procesada", "clahe", in that order).
// It never changes the picture by itself: a controller answers the request.
class ImageViewer : public QGraphicsView {
    Q_OBJECT
public:
    explicit ImageViewer(QWidget *parent = nullptr);

    // While busy, right clicks are refused; zoom, pan and the setters still work.
    void set_busy(bool busy);
    void set_available_modes(bool has_orig = true, bool has_proc = true, bool has_clahe = false);
    // Records the mode the controller shows; the picture is left alone.
    void set_mode(const QString &mode);
    // Without `fit` the zoom and the scroll position stay, whatever the size of
    // the new picture; the scene rectangle always becomes the picture's.
    void set_pixmap(const QPixmap &pixmap, bool fit = false);
    // Scale 1.0, centred on the picture.
    void reset_view();
    // One wheel step in or out (same factors and limits), keeping the centre of the
    // view still; also on Ctrl++ and Ctrl+-.
    void zoom_in();
    void zoom_out();
    // The whole picture in the viewport, keeping its aspect ratio; also on Ctrl+0.
    void fit_to_view();
    // One picture pixel per screen pixel (scale 1), keeping the point at the centre
    // of the view; also on Ctrl+1.
    void actual_size();

    // Before/after: `before` (a picture as large as the one shown, in the same scene
    // coordinates) is drawn left of a vertical line across the view and the picture
    // on the right, so both sides share the zoom and the centre. The line stays where
    // it is in the view while the picture is zoomed or panned; a left drag on it moves
    // it. Escape asks to leave (split_exit_requested) unless busy, when it is Stop's.
    void set_split(const QPixmap &before);
    void clear_split();
    [[nodiscard]] bool split_active() const { return _split; }
    // The line's place as a share of the view's width (0 … 1); 0.5 when a split starts.
    [[nodiscard]] double split_position() const { return _split_position; }
    void set_split_position(double share);
    [[nodiscard]] QPixmap split_before() const { return _split_before; }

    [[nodiscard]] QString current_mode() const { return _current_mode; }
    [[nodiscard]] bool is_busy() const { return _busy; }

    // The only item of the scene, owned by it; the saving controller takes the
    // picture on screen from here.
    QGraphicsPixmapItem *_pixmap_item = nullptr;

signals:
    void toggle_requested(const QString &mode);
    // The scale (the transform's m11) changed: by the wheel, a key, a fit or a
    // controller restoring a view.
    void zoom_changed(double scale);
    void split_exit_requested();

protected:
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void drawForeground(QPainter *painter, const QRectF &rect) override;

private:
    void _zoom_step(bool in);
    void _zoom_about_centre(bool in);
    // Tells zoom_changed when the scale differs from the one last told.
    void _notify_zoom();
    [[nodiscard]] bool _near_split_line(const QPoint &pos) const;
    void _update_split_key();

    QString _current_mode;
    bool _has_orig = false;
    bool _has_proc = false;
    bool _has_clahe = false;
    bool _busy = false;
    // Limits of the horizontal scale (the transform's m11) reachable by the wheel.
    double _zoom_min = 0.05;
    double _zoom_max = 20.0;

    double _zoom_told = 1.0;
    bool _split = false;
    bool _dragging_split = false;
    double _split_position = 0.5;
    QPixmap _split_before;
    QShortcut *_split_escape = nullptr;
};
