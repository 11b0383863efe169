/*
 * Builds the panel's label and viewer, then recolours and rewords the label on request. The
 * constructor and set_mode_label both get their style from mode_label_style, so the label keeps
 * one shape while its colours vary.
 */
#include "vista_imagenes.h"

#include "modo_vista.h"
#include "widgets_personalizados.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

// The label's whole style; only the background and the border change with the mode.
QString mode_label_style(const QString &background, const QString &border)
{
    // The placeholders are filled by number, not by position: %1 takes the background although %2
    // comes first in the text.
    return QStringLiteral("QLabel { color: #ffffff; font-size: 14px; font-weight: 900; padding: 6px 12px;"
                          " border-radius: 10px; border: 1px solid %2; background-color: %1; }")
        .arg(background, border);
}

const QString neutral_background = QStringLiteral("#1f1f1f");
const QString neutral_border = QStringLiteral("#5a5a5a");

} // namespace

CajaImagenes::CajaImagenes(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    // Written once, in lower case with an em dash, unlike the texts of set_mode_label.
    lbl_mode = new QLabel(QStringLiteral("Vista: —"), this);
    lbl_mode->setAlignment(Qt::AlignLeft);
    lbl_mode->setStyleSheet(mode_label_style(neutral_background, neutral_border));

    // The panel is the Qt parent of both the label and the viewer, so they are destroyed with it.
    viewer = new ImageViewer(this);

    layout->addWidget(lbl_mode);
    layout->addWidget(viewer);
}

void CajaImagenes::set_mode_label(const QString &mode)
{
    // These fallbacks stand when the name is not recognised: "abc" gives "VISTA: abc" on the
    // neutral colours, and an empty string leaves just the prefix.
    QString text = QStringLiteral("VISTA: ") + mode;
    QString background = neutral_background;
    QString border = neutral_border;
    if (const std::optional<ViewMode> known = view_mode_from_name(mode)) {
        switch (*known) {
        case ViewMode::original:
            text = QStringLiteral("VISTA: ORIGINAL");
            background = QStringLiteral("#2d2d2d");
            border = QStringLiteral("#8a8a8a");
            break;
        case ViewMode::procesada:
            text = QStringLiteral("VISTA: PROCESADA");
            background = QStringLiteral("#0b2a4a");
            border = QStringLiteral("#2f80ed");
            break;
        case ViewMode::clahe:
            text = QStringLiteral("VISTA: CLAHE");
            background = QStringLiteral("#2b144a");
            border = QStringLiteral("#9b51e0");
            break;
        }
    }
    lbl_mode->setText(text);
    // setStyleSheet replaces the whole previous sheet, so no colour from the last mode lingers.
    lbl_mode->setStyleSheet(mode_label_style(background, border));
}
