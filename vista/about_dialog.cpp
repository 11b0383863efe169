/*
 * Builds a modal dialog of fixed size, with a title, a column of credit labels and an OK button
 * that accepts it. The constructor turns the texts from lines() into labels one by one, and a text
 * starting with "http" becomes a link and opens a row that the next text joins. Centring comes
 * last, once the size is fixed.
 */
#include "about_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

const QStringList &AboutDialog::lines()
{
    // Built on the first call and kept, so the returned reference stays valid.
    static const QStringList texts {
        QStringLiteral("Eye fundus images enhancement program"),
        QStringLiteral("Autora: Dra. Elena Ríos Montaño"),
        QStringLiteral("Autor: Ing. Tomás Varela Quiroga"),
        QStringLiteral("Grupo de Imagen Oftálmica Computacional"),
        QStringLiteral("https://lumora.example.org"),
        QStringLiteral("2026"),
        QStringLiteral("Financiado por el Programa de Salud Visual"),
        QStringLiteral("Proyecto LUM-2026-014"),
    };
    return texts;
}

AboutDialog::AboutDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("About"));
    setModal(true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFixedSize(420, 260);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(6);

    auto *title = new QLabel(QStringLiteral("Lumora V.2"), this);
    title->setAlignment(Qt::AlignHCenter);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
    layout->addWidget(title);

    // Eight lines, seven rows: the year shares the web address's row. Margins,
    // spacing, title and button leave room for seven rows of the usual desktop font
    // (9 or 10 pt) in the fixed height, not for eight.
    QHBoxLayout *shared_row = nullptr;
    for (const QString &text : lines()) {
        auto *label = new QLabel(this);
        label->setAlignment(Qt::AlignHCenter);
        if (text.startsWith(QLatin1String("http"))) {
            // The text goes into HTML twice, as link target and as label, so characters such as &
            // and quotes must be escaped first.
            const QString escaped = text.toHtmlEscaped();
            label->setTextFormat(Qt::RichText);
            label->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(escaped));
            label->setTextInteractionFlags(Qt::TextBrowserInteraction);
            label->setOpenExternalLinks(true);
        } else {
            label->setTextFormat(Qt::PlainText);
            label->setText(text);
        }
        // Set only between a link and the text after it: the fifth text opens the row, "2026"
        // joins it and clears the pointer, and the seventh returns to the column. The stretches at
        // both ends centre the pair.
        if (shared_row) {
            shared_row->addWidget(label);
            shared_row->addStretch();
            shared_row = nullptr;
        } else if (label->textFormat() == Qt::RichText) {
            shared_row = new QHBoxLayout;
            shared_row->setSpacing(12);
            shared_row->addStretch();
            shared_row->addWidget(label);
            layout->addLayout(shared_row);
        } else {
            layout->addWidget(label);
        }
    }
    // A link that comes last has no follower to add the closing stretch, so it is added here.
    if (shared_row)
        shared_row->addStretch();

    layout->addSpacing(10);
    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setFixedWidth(120);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignHCenter);

    _center_over_parent();
}

void AboutDialog::_center_over_parent()
{
    if (!parentWidget())
        return;
    // The parent may be nested in a window, so its top-level frame is used, in screen coordinates
    // as move() expects.
    const QPoint centre = parentWidget()->window()->frameGeometry().center();
    QRect frame = frameGeometry();
    frame.moveCenter(centre);
    move(frame.topLeft());
}
