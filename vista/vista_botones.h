#pragma once

#include <QKeySequence>
#include <QMap>
#include <QString>
#include <QVector>
#include <QWidget>

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QResizeEvent;
class QShortcut;

// The top row: Upload, ◀, ▶, Save, Stop, the file name, About, a small busy bar
// and the six enhancement levels. Every button only emits a signal. The busy,
// navigation and enhancement flags are remembered, so each setter can work out
// from all of them which buttons are enabled.
class CajaBotones : public QWidget {
    Q_OBJECT
public:
    explicit CajaBotones(QWidget *parent = nullptr);

    // An empty or null path shows "Sin imagen" without a tooltip.
    void set_filename(const QString &file_path);
    // While busy only Stop is enabled, and the small bar runs.
    void set_busy(bool busy);
    void set_nav_state(bool enabled, bool can_prev, bool can_next);
    void set_clahe_enabled(bool enabled);
    // Unchecks every enhancement button without emitting anything.
    void clear_clahe_selection();
    // The colour text goes into the bar's style unchanged, e.g. "#0275d8".
    void set_progress_color(const QString &color_hex);

    [[nodiscard]] QString full_filename_text() const { return _full_filename_text; }
    // The narrowest the row can be with every caption whole and the file name
    // readable (elided to some fourteen characters).
    [[nodiscard]] int minimum_width_with_name() const;

    QPushButton *btn_upload = nullptr;
    QPushButton *btn_pacs = nullptr;
    QPushButton *btn_prev = nullptr;
    QPushButton *btn_next = nullptr;
    QPushButton *btn_save = nullptr;
    QPushButton *btn_stop = nullptr;
    QPushButton *btn_about = nullptr;
    QLabel *lbl_file = nullptr;
    // Fixed 140 × 34 whether the bar shows or not, so nothing in the row moves.
    QWidget *progress_slot = nullptr;
    QProgressBar *progress = nullptr;
    QLabel *lbl_clahe = nullptr;
    // Clip limit → its button, in ascending order.
    QMap<double, QPushButton *> clahe_buttons;

signals:
    void upload_clicked();
    void pacs_clicked();
    void prev_clicked();
    void next_clicked();
    void save_clicked();
    void stop_clicked();
    void about_clicked();
    void clahe_selected(double clip_limit);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // The constructor's steps: the row's widgets left to right, then their wiring.
    void _add_action_buttons(QHBoxLayout *row);
    void _add_file_name_and_about(QHBoxLayout *row);
    void _add_progress(QHBoxLayout *row);
    void _add_clahe_buttons(QHBoxLayout *row);
    void _connect_buttons();
    void _style_buttons();
    void _bind_shortcuts();
    void _apply_button_style(QPushButton *btn, const QString &base, const QString &hover, const QString &pressed);
    void _apply_elide_filename();
    // Binds the keys to a click of the button and names them in its tooltip.
    QVector<QShortcut *> _bind_keys(QPushButton *btn, const QVector<QKeySequence> &keys, const QString &description);
    void _on_clahe(double value);

    bool _busy = false;
    bool _clahe_allowed = false;
    bool _nav_enabled = false;
    bool _can_prev = false;
    bool _can_next = false;
    QString _full_filename_text;
    QVector<double> _clahe_vals;
    QButtonGroup *_clahe_group = nullptr;
    QVector<QShortcut *> _stop_keys;
};
