#include "vista_imagenes.h"

#include "fila_opciones.h"
#include "modo_vista.h"
#include "widgets_personalizados.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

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

const QString chip_style = QStringLiteral("QLabel { color: #ffffff; font-size: 13px; font-weight: 700;"
                                          " padding: 4px 10px; border-radius: 8px; background-color: #1f1f1f;"
                                          " border: 1px solid #5a5a5a; }");
const QString warning_style = QStringLiteral("QLabel { color: #1f1f1f; font-size: 12px; font-weight: 800;"
                                             " padding: 0px 8px; border-radius: 7px; background-color: #f0ad4e;"
                                             " border: 1px solid #c77c0e; }");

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

    // The warning sits inside the mode label, at its right end, shown only while
    // there is one: the label keeps its place and its size, and says it. The mode
    // label takes whatever the fixed-width zoom and toggles leave, whatever it says,
    // so no text that comes or goes moves anything else.
    lbl_aviso = new QLabel(lbl_mode);
    lbl_aviso->setStyleSheet(warning_style);
    lbl_aviso->setAlignment(Qt::AlignCenter);
    lbl_aviso->hide();
    lbl_mode->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lbl_mode->installEventFilter(this);

    lbl_zoom = new QLabel(zoom_text(1.0), this);
    lbl_zoom->setStyleSheet(chip_style);
    lbl_zoom->setAlignment(Qt::AlignCenter);
    lbl_zoom->setToolTip(QStringLiteral("Ampliación: 1:1 es un píxel de la imagen por píxel de pantalla (Ctrl+1);"
                                        " ajustar a la ventana (Ctrl+0); acercar y alejar (rueda, Ctrl++ y Ctrl+-)"));
    lbl_zoom->ensurePolished();
    // Room for the widest text it can show (the wheel stops at 2000 %).
    lbl_zoom->setFixedWidth(QFontMetrics(lbl_zoom->font()).horizontalAdvance(zoom_text(20.0)) + 2 * (10 + 1) + 4);

    opciones = new FilaOpciones(this);
    btn_red_free = opciones->add_toggle(QStringLiteral("Aneritra"), QKeySequence(Qt::Key_G),
        QStringLiteral("Vista aneritra (sin rojo): el canal verde de la vista en gris, donde mejor se ven vasos y"
                       " hemorragias; Save guarda lo que se ve"));
    btn_split = opciones->add_toggle(QStringLiteral("Antes/después"), QKeySequence(Qt::Key_D),
        QStringLiteral("Dividir la imagen: a la izquierda la abierta, a la derecha la vista actual, con la misma"
                       " ampliación; la línea se arrastra; Escape o la misma tecla vuelven"));

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    header->addWidget(lbl_mode, 1);
    header->addWidget(lbl_zoom);
    header->addWidget(opciones, 0, Qt::AlignVCenter);

    viewer = new ImageViewer(this);

    layout->addLayout(header);
    layout->addWidget(viewer);

    connect(btn_red_free, &QPushButton::toggled, this, &CajaImagenes::red_free_toggled);
    connect(btn_split, &QPushButton::toggled, this, &CajaImagenes::split_toggled);
    connect(viewer, &ImageViewer::split_exit_requested, btn_split, [this] { btn_split->setChecked(false); });
}

int CajaImagenes::minimum_header_width() const
{
    lbl_mode->ensurePolished();
    lbl_aviso->ensurePolished();
    const int mode = QFontMetrics(lbl_mode->font()).horizontalAdvance(QStringLiteral("VISTA: PROCESADA · ANERITRA"))
        + 2 * (12 + 1);
    const int warning
        = QFontMetrics(lbl_aviso->font()).horizontalAdvance(QStringLiteral("⚠ 99,9 % recortado")) + 2 * (8 + 1) + 8;
    const int spacing = layout()->itemAt(0)->layout()->spacing();
    return mode + warning + spacing + lbl_zoom->width() + spacing + opciones->sizeHint().width();
}

QString CajaImagenes::zoom_text(double scale)
{
    const long percent = std::lround(scale * 100.0);
    if (std::abs(scale - 1.0) < 1e-9)
        return QStringLiteral("1:1");
    return QStringLiteral("%1 %").arg(percent);
}

void CajaImagenes::set_zoom(double scale)
{
    lbl_zoom->setText(zoom_text(scale));
}

void CajaImagenes::set_clip_warning(const QString &text, const QString &tooltip)
{
    lbl_aviso->setText(text);
    lbl_aviso->setToolTip(tooltip);
    lbl_aviso->setVisible(!text.isEmpty());
    _place_warning();
}

bool CajaImagenes::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == lbl_mode && event->type() == QEvent::Resize)
        _place_warning();
    return QWidget::eventFilter(watched, event);
}

void CajaImagenes::_place_warning()
{
    // At the right end of the label, inside its border, at most half its width (the
    // mode's own text stays readable on the left); a longer text is elided.
    const int height = std::max(0, lbl_mode->height() - 6);
    lbl_aviso->ensurePolished();
    const int width = std::min(lbl_aviso->sizeHint().width(), lbl_mode->width() / 2);
    lbl_aviso->setGeometry(lbl_mode->width() - width - 4, 3, width, height);
}

void CajaImagenes::set_red_free(bool on)
{
    _red_free = on;
    if (_mode_set)
        set_mode_label(_mode_shown);
}

void CajaImagenes::set_mode_label(const QString &mode)
{
    _mode_shown = mode;
    _mode_set = true;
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
    if (_red_free)
        text += QStringLiteral(" · ANERITRA");
    lbl_mode->setText(text);
    lbl_mode->setStyleSheet(mode_label_style(background, border));
}
