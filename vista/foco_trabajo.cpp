#include "foco_trabajo.h"

#include <QApplication>

FocusKeeper::FocusKeeper(QWidget *window)
    : _window(window)
{
}

FocusKeeper::~FocusKeeper()
{
    QObject::disconnect(_watch);
}

void FocusKeeper::work_starting()
{
    if (_holding)
        return;
    _holding = true;
    _watching = false;
    _moved = false;
    // The window's own focus child: the one that has the keyboard, or will have it
    // again when the window is active (after a dialog, say).
    _owner = _window->focusWidget();
}

void FocusKeeper::work_started()
{
    if (!_holding || _watching)
        return;
    _watching = true;
    // The keyboard has just gone where disabling sent it; a later move is the user's.
    _watch = QObject::connect(qApp, &QApplication::focusChanged, [this] { _moved = true; });
}

void FocusKeeper::work_over()
{
    if (!_holding)
        return;
    _holding = false;
    _watching = false;
    QObject::disconnect(_watch);
    QWidget *owner = _owner.data();
    _owner.clear();
    if (_moved || !owner || owner->hasFocus() || !owner->isEnabled() || !owner->isVisible())
        return;
    owner->setFocus(Qt::OtherFocusReason);
}
