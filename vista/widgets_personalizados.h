#pragma once

#include <QGraphicsView>
#include <QString>

class QGraphicsPixmapItem;
class QMouseEvent;
class QPixmap;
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

    [[nodiscard]] QString current_mode() const { return _current_mode; }
    [[nodiscard]] bool is_busy() const { return _busy; }

    // The only item of the scene, owned by it; the saving controller takes the
    // picture on screen from here.
    QGraphicsPixmapItem *_pixmap_item = nullptr;

signals:
    void toggle_requested(const QString &mode);

protected:
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void _zoom_step(bool in);
    void _zoom_about_centre(bool in);

    QString _current_mode;
    bool _has_orig = false;
    bool _has_proc = false;
    bool _has_clahe = false;
    bool _busy = false;
    // Limits of the horizontal scale (the transform's m11) reachable by the wheel.
    double _zoom_min = 0.05;
    double _zoom_max = 20.0;
};
