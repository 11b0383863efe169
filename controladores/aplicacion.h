#pragma once

#include <QApplication>

// The application object. Delivers every event as QApplication does, but an exception
// that escapes an event handler, a slot or a callback stops here, at the outermost
// frame of event delivery, instead of ending the process: the user is told in an
// error box (in Spanish; running out of memory in words) and the event loop goes on.
// Controllers keep their own state consistent where a step can throw; this is the
// last line.
class AplicacionLumora : public QApplication {
public:
    AplicacionLumora(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;

    // Exceptions caught so far (for tests and diagnostics).
    int caught() const { return _caught; }

private:
    void report(const QString &text);

    int _caught = 0;
    // A box is already open: a failure while it shows (a paint that fails again) is
    // only logged, so that boxes cannot pile up.
    bool _reporting = false;
};
