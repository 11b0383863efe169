#include "busy_overlay.h"

#include <QColor>
#include <QCoreApplication>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

namespace {

const QString default_message = QStringLiteral("Procesando…");

} // namespace

BusyOverlay::BusyOverlay(QWidget *parent)
    : QWidget(parent)
{
    setWindowFlags(Qt::Widget);
    setAttribute(Qt::WA_NoSystemBackground);
    // Children get no mouse events either: hit-testing never descends into a
    // widget that carries this attribute.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The label inherits this translucent black as its own background, which
    // darkens the box right behind the message a little more.
    setStyleSheet(QStringLiteral("QWidget { background-color: rgba(0, 0, 0, 160); }"));

    auto *layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(14);

    lbl = new QLabel(default_message, this);
    lbl->setAlignment(Qt::AlignCenter);
    lbl->setStyleSheet(QStringLiteral("QLabel { color: white; font-size: 20px; font-weight: 800; }"));

    bar = new QProgressBar(this);
    bar->setRange(0, 0);
    bar->setFixedSize(260, 14);
    bar->setTextVisible(false);
    bar->setStyleSheet(QStringLiteral("QProgressBar { background-color: rgba(255, 255, 255, 35);"
                                      " border: 1px solid rgba(255, 255, 255, 80); border-radius: 7px; }"
                                      "QProgressBar::chunk { background-color: rgba(255, 255, 255, 220);"
                                      " border-radius: 7px; }"));

    layout->addWidget(lbl);
    layout->addWidget(bar);
    hide();
}

void BusyOverlay::set_message(const QString &text)
{
    lbl->setText(text.isEmpty() ? default_message : text);
}

void BusyOverlay::show_overlay()
{
    show();
    raise();
    repaint();
    // Showing also queued one more paint of the overlay and of each child it showed,
    // all of which the repaint above has just done. Beneath a translucent layer every
    // such paint redraws the window's content as well (the viewer rescaling a picture of
    // many megapixels), so the duplicates are dropped.
    QCoreApplication::removePostedEvents(this, QEvent::UpdateLater);
    const QList<QWidget *> children = findChildren<QWidget *>();
    for (QWidget *child : children)
        QCoreApplication::removePostedEvents(child, QEvent::UpdateLater);
}

void BusyOverlay::hide_overlay()
{
    hide();
}

void BusyOverlay::paintEvent(QPaintEvent *event)
{
    // Style sheets paint no background on a QWidget subclass, so the darkening
    // is filled here, over the whole rectangle.
    QPainter painter(this);
    painter.fillRect(event->rect(), QColor(0, 0, 0, 160));
}
