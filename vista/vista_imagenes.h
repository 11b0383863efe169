#pragma once

#include <QWidget>

class ImageViewer;
class QLabel;

// The middle panel: a one-line label naming the view on screen, above the image
// viewer. The label changes only through set_mode_label; the panel does not
// listen to the viewer.
class CajaImagenes : public QWidget {
    Q_OBJECT
public:
    explicit CajaImagenes(QWidget *parent = nullptr);

    // "original", "procesada" and "clahe" have their own text and colours; any
    // other string is shown as it is, on neutral colours.
    void set_mode_label(const QString &mode);

    QLabel *lbl_mode = nullptr;
    ImageViewer *viewer = nullptr;
};
