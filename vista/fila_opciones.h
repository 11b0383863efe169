#pragma once

#include <QKeySequence>
#include <QString>
#include <QWidget>

class QHBoxLayout;
class QPushButton;

// A small row of checkable toggles (view options and the like) that sits beside a
// label and keeps its own width whatever the toggles show, so adding one moves only
// what is on its left. Each toggle has a window-wide key that does what a click could
// (a disabled toggle ignores it), named in its one-line tooltip.
class FilaOpciones : public QWidget {
    Q_OBJECT
public:
    explicit FilaOpciones(QWidget *parent = nullptr);

    // A new checkable toggle at the end of the row, unchecked, owned by the row.
    QPushButton *add_toggle(const QString &caption, const QKeySequence &key, const QString &description);

private:
    QHBoxLayout *_row = nullptr;
};
