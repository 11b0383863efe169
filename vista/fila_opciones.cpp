#include "fila_opciones.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QShortcut>

FilaOpciones::FilaOpciones(QWidget *parent)
    : QWidget(parent)
{
    _row = new QHBoxLayout(this);
    _row->setContentsMargins(0, 0, 0, 0);
    _row->setSpacing(6);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QPushButton *FilaOpciones::add_toggle(const QString &caption, const QKeySequence &key, const QString &description)
{
    auto *btn = new QPushButton(caption, this);
    btn->setCheckable(true);
    btn->setFixedHeight(28);
    btn->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #2d2d2d; color: #ffffff; border: 1px solid #5a5a5a;"
                       " border-radius: 8px; padding: 4px 10px; font-size: 12px; font-weight: 700; }"
                       "QPushButton:hover { background-color: #3a3a3a; }"
                       "QPushButton:checked { background-color: #1e6b3a; border: 1px solid #5cb85c; }"
                       "QPushButton:disabled { background-color: #e0e0e0; color: #9a9a9a;"
                       " border: 1px solid #e0e0e0; }"));
    // A click leaves the keyboard focus where it was (on the picture or a slider).
    btn->setFocusPolicy(Qt::TabFocus);
    btn->setToolTip(QStringLiteral("%1 (%2)").arg(description, key.toString(QKeySequence::NativeText)));
    auto *shortcut = new QShortcut(key, this, nullptr, nullptr, Qt::WindowShortcut);
    shortcut->setAutoRepeat(false);
    connect(shortcut, &QShortcut::activated, btn, [btn] {
        if (btn->isEnabled())
            btn->click();
    });
    _row->addWidget(btn);
    return btn;
}
