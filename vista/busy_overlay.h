#pragma once

#include <QWidget>

class QLabel;
class QPaintEvent;
class QProgressBar;

// Translucent layer laid over the main window's content while a job or a save
// runs. It lets every mouse event through to the widgets beneath, so the busy
// state is enforced by the panels themselves and Stop stays clickable.
class BusyOverlay : public QWidget {
    Q_OBJECT
public:
    explicit BusyOverlay(QWidget *parent = nullptr);

    // An empty text shows the default "Procesando…".
    void set_message(const QString &text);
    // Paints before returning: the save path blocks the event loop right after.
    void show_overlay();
    void hide_overlay();

    QLabel *lbl = nullptr;
    QProgressBar *bar = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override;
};
