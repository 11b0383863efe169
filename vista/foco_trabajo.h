#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

// Keeps the keyboard where it was through a piece of work. Disabling the controls for
// the work takes the keyboard from the one that had it (a slider the user was
// stepping, say), and the next arrow key would then go to the window's shortcuts
// (the folder's next picture) instead. The control that had the keyboard when the
// work started gets it back when the work ends, unless the keyboard moved meanwhile
// (the user clicked elsewhere, or another window took it).
class FocusKeeper {
public:
    // The keyboard is kept for the widgets of `window` (the main window), also while
    // another window (a dialog just closed) still has it.
    explicit FocusKeeper(QWidget *window);
    ~FocusKeeper();
    FocusKeeper(const FocusKeeper &) = delete;
    FocusKeeper &operator=(const FocusKeeper &) = delete;

    // Before the controls are disabled: remembers who has the keyboard. Again while a
    // piece of work is held changes nothing.
    void work_starting();
    // After they are disabled: from here on, any move of the keyboard is the user's.
    void work_started();
    // After the controls are enabled again: gives the keyboard back.
    void work_over();

private:
    bool _holding = false;
    bool _watching = false;
    bool _moved = false;
    QWidget *_window;
    QPointer<QWidget> _owner;
    QMetaObject::Connection _watch;
};
