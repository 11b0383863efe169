#pragma once

#include <QCheckBox>
#include <QObject>
#include <QSlider>
#include <QString>
#include <QWidget>

class QEvent;
class QCheckBox;
class QLabel;
class QMouseEvent;
class QPushButton;

// Swallows wheel events so that scrolling over a slider never changes a value.
class NoWheelFilter : public QObject {
    Q_OBJECT
public:
    explicit NoWheelFilter(QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *obj, QEvent *event) override;
};

// A slider on which a left click outside the handle jumps straight to the
// clicked place (and counts as a finished change) instead of paging towards it.
class ClickJumpSlider : public QSlider {
    Q_OBJECT
public:
    explicit ClickJumpSlider(Qt::Orientation orientation, QWidget *parent = nullptr);

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
};

// A labelled slider with "-" and "+" buttons whose value is a double on the grid
// vmin + k × step (or vmax). The value is held as an integer number of 1/scale
// units, so every value it settles on is exact. valueChangedFloat follows every
// change; releasedFloat tells that the user has finished one (never sent for
// setValue), and is what the controller acts on.
class SliderFloat : public QWidget {
    Q_OBJECT
public:
    SliderFloat(const QString &name_text, double min_value, double max_value, double step_value, double initial,
        QWidget *parent = nullptr);

    [[nodiscard]] double value() const;
    // Rounds to the nearest unit (halves to even), clamps into the range and
    // snaps to the grid; emits valueChangedFloat if the integer changed, never
    // releasedFloat. Works while disabled.
    void setValue(double val);
    // Enabling and disabling are QWidget's own: the slider, both buttons and the
    // label are children, so they follow the widget whichever way it is reached
    // (through this class, a QWidget pointer, or a disabled parent).

    const QString name;
    const double vmin;
    const double vmax;
    const double step;
    // Integer units per 1.0 and the step in those units: the reduced fraction
    // step_int / scale of the step's shortest decimal (denominator at most 1,000,000).
    const int scale;
    const int step_int;

    QLabel *lbl = nullptr;
    QPushButton *btn_minus = nullptr;
    QPushButton *btn_plus = nullptr;
    ClickJumpSlider *slider = nullptr;

signals:
    void valueChangedFloat(double value);
    void releasedFloat();

private:
    void _step(int direction);
    void _snap_to_grid();
    void _snap_and_release();
    void _update_label(double val);
    void _emit_float(int);
    void _on_action_triggered(int action);

    NoWheelFilter *_no_wheel = nullptr;
};

// The bottom panel: the p, q and K sliders side by side, then the Auto button (key
// A) and beside it the veil step's check box (key V, off at start); under them a line
// of fixed height that says what Auto last chose (marked when the sliders have left
// those values) and, for a DICOM photograph, its patient, eye and date.
class CajaSliders : public QWidget {
    Q_OBJECT
public:
    explicit CajaSliders(QWidget *parent = nullptr);

    // Disables (true) or enables the three sliders; their values stay. Auto follows,
    // enabled only while there is a picture for it too (set_auto_available).
    void set_busy(bool busy);
    void set_auto_available(bool available);
    // What the Auto line says (the values chosen, what Auto read); empty clears it. The
    // tooltip says why (the text itself when none is given). A new text is not stale.
    void set_auto_text(const QString &text, const QString &why = {});
    // Marks the Auto line as no longer matching the sliders (or matching again).
    void set_auto_stale(bool stale);
    [[nodiscard]] bool auto_stale() const { return _auto_stale; }
    // The DICOM line at the right end of the same line; empty clears it.
    void set_dicom_text(const QString &text);
    // Sets the field-aware check box without telling listeners (field_toggled).
    void set_field_aware(bool on);

    SliderFloat *slider_p = nullptr;
    SliderFloat *slider_q = nullptr;
    SliderFloat *slider_k = nullptr;
    QPushButton *btn_auto = nullptr;
    QLabel *lbl_auto = nullptr;
    QLabel *lbl_dicom = nullptr;
    QCheckBox *chk_velo = nullptr;
    // Field-aware restoration (key F): the retina continued past the rim of the field
    // of view before filtering, the surround and rim kept as they came. Off by default.
    QCheckBox *chk_campo = nullptr;

signals:
    void p_changed(double value);
    void q_changed(double value);
    void k_changed(double value);
    void auto_clicked();
    // The veil step's box was switched by the user (a click or V), not by the program.
    void velo_toggled(bool on);
    void field_toggled(bool on);

private:
    void _update_auto();
    void _update_auto_line();

    QString _auto_text;
    QString _auto_why;
    bool _auto_stale = false;
    bool _busy = false;
    bool _auto_available = false;
};
