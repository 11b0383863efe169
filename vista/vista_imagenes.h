#pragma once

#include <QString>
#include <QWidget>

class FilaOpciones;
class ImageViewer;
class QLabel;
class QPushButton;

// The middle panel: a one-line header above the image viewer, holding the label that
// names the view on screen, a warning chip (clipping), the zoom level and a row of
// view toggles (red-free, before/after split). The labels change only through their
// setters; the panel does not listen to the viewer, except that the viewer's own
// request to leave the split unchecks the split toggle.
class CajaImagenes : public QWidget {
    Q_OBJECT
public:
    explicit CajaImagenes(QWidget *parent = nullptr);

    // "original", "procesada" and "clahe" have their own text and colours; any
    // other string is shown as it is, on neutral colours. While the red-free view is
    // on, the text says so.
    void set_mode_label(const QString &mode);
    // Whether the label says the red-free view is shown; the last mode's text is
    // written again.
    void set_red_free(bool on);
    // The zoom as the transform's scale (1 = one picture pixel per screen pixel).
    void set_zoom(double scale);
    // Shown inside the mode label, at its right end; an empty text hides it.
    void set_clip_warning(const QString &text, const QString &tooltip = QString());

    // The narrowest the header can be with the longest mode label (red-free included)
    // and a clipping warning beside it whole, the zoom and every toggle.
    [[nodiscard]] int minimum_header_width() const;

    // The zoom as shown: "37 %", or "1:1" for one picture pixel per screen pixel.
    [[nodiscard]] static QString zoom_text(double scale);

    QLabel *lbl_mode = nullptr;
    QLabel *lbl_aviso = nullptr;
    QLabel *lbl_zoom = nullptr;
    FilaOpciones *opciones = nullptr;
    QPushButton *btn_red_free = nullptr;
    QPushButton *btn_split = nullptr;
    ImageViewer *viewer = nullptr;

signals:
    void red_free_toggled(bool on);
    void split_toggled(bool on);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _place_warning();

    QString _mode_shown;
    bool _mode_set = false;
    bool _red_free = false;
};
