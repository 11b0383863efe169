#include "vista_botones.h"

#include <QButtonGroup>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QSizePolicy>
#include <QStringList>

#include <algorithm>

namespace {

const QString no_file_text = QStringLiteral("Sin imagen");

QString progress_style(const QString &chunk_color)
{
    return QStringLiteral("QProgressBar { background-color: #1f1f1f; border: 1px solid #3a3a3a; border-radius: 6px; }"
                          "QProgressBar::chunk { background-color: %1; border-radius: 6px; }")
        .arg(chunk_color);
}

// The file name display. Its natural width is fixed (room for a typical photograph's
// name, some 24 characters), whatever it shows: a long name, elided to the width the
// row gives it, would otherwise ask for that width back as its size hint (and as its
// minimum), and the row would hand it a little more on every load, pushing the rest
// of the row aside.
class FileNameLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize sizeHint() const override
    {
        ensurePolished();
        const int padding_and_border = width() - contentsRect().width();
        return { fontMetrics().averageCharWidth() * 24 + padding_and_border, QLabel::sizeHint().height() };
    }
    QSize minimumSizeHint() const override { return { 0, QLabel::minimumSizeHint().height() }; }
};

// Borderless and expanding: the two of them keep About in the middle of the free space.
QFrame *make_spacer(QWidget *parent)
{
    auto *spacer = new QFrame(parent);
    spacer->setFrameShape(QFrame::NoFrame);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return spacer;
}

} // namespace

CajaBotones::CajaBotones(QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Left to right, in the order the row shows them (and Tab visits them).
    _add_action_buttons(row);
    _add_file_name_and_about(row);
    _add_progress(row);
    _add_clahe_buttons(row);
    _connect_buttons();
    _style_buttons();
    btn_stop->setEnabled(false);
    _bind_shortcuts();
}

void CajaBotones::_add_action_buttons(QHBoxLayout *row)
{
    btn_upload = new QPushButton(QStringLiteral("Upload"), this);
    btn_pacs = new QPushButton(QStringLiteral("PACS"), this);
    btn_pacs->setToolTip(QStringLiteral("Buscar y abrir fotos del archivo (PACS)"));
    btn_prev = new QPushButton(QStringLiteral("◀"), this);
    btn_next = new QPushButton(QStringLiteral("▶"), this);
    btn_save = new QPushButton(QStringLiteral("Save"), this);
    btn_stop = new QPushButton(QStringLiteral("Stop"), this);
    for (QPushButton *btn : { btn_upload, btn_pacs, btn_prev, btn_next, btn_save, btn_stop })
        btn->setFixedHeight(34);
    btn_prev->setFixedWidth(38);
    btn_next->setFixedWidth(38);
    for (QPushButton *btn : { btn_upload, btn_pacs, btn_prev, btn_next, btn_save, btn_stop })
        row->addWidget(btn);
}

// The name of the picture shown, then About in the middle of the free space.
void CajaBotones::_add_file_name_and_about(QHBoxLayout *row)
{
    lbl_file = new FileNameLabel(no_file_text, this);
    _full_filename_text = no_file_text;
    lbl_file->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lbl_file->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    lbl_file->setMinimumWidth(0);
    lbl_file->setMaximumWidth(520);
    lbl_file->setFixedHeight(34);
    lbl_file->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lbl_file->setStyleSheet(QStringLiteral("QLabel { color: #ffffff; font-size: 15px; font-weight: 800;"
                                           " padding: 6px 12px; border-radius: 10px; background-color: #2b2b2b;"
                                           " border: 1px solid #5a5a5a; }"));
    // The free width goes to the name first (up to its 520 pixels), then to the
    // space around About.
    row->addWidget(lbl_file, 1);

    row->addWidget(make_spacer(this));
    btn_about = new QPushButton(QStringLiteral("About"), this);
    btn_about->setFixedHeight(34);
    row->addWidget(btn_about, 0, Qt::AlignCenter);
    row->addWidget(make_spacer(this));
}

// A fixed slot, so that the row does not move when the bar shows or hides.
void CajaBotones::_add_progress(QHBoxLayout *row)
{
    progress_slot = new QWidget(this);
    progress_slot->setFixedSize(140, 34);
    auto *slot_row = new QHBoxLayout(progress_slot);
    slot_row->setContentsMargins(0, 0, 0, 0);
    slot_row->setSpacing(0);
    slot_row->setAlignment(Qt::AlignVCenter | Qt::AlignHCenter);
    progress = new QProgressBar(progress_slot);
    progress->setRange(0, 0);
    progress->setFixedSize(130, 12);
    progress->setTextVisible(false);
    progress->setStyleSheet(progress_style(QStringLiteral("#0275d8")));
    progress->hide();
    slot_row->addWidget(progress);
    row->addWidget(progress_slot, 0, Qt::AlignVCenter);
}

void CajaBotones::_add_clahe_buttons(QHBoxLayout *row)
{
    lbl_clahe = new QLabel(QStringLiteral("Enhancement"), this);
    lbl_clahe->setFixedHeight(34);
    lbl_clahe->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(lbl_clahe, 0, Qt::AlignRight | Qt::AlignVCenter);

    _clahe_vals = { 0.5, 1.0, 1.5, 2.0, 2.5, 3.0 };
    _clahe_group = new QButtonGroup(this);
    _clahe_group->setExclusive(true);
    for (const double value : qAsConst(_clahe_vals)) {
        auto *btn = new QPushButton(QString::number(value, 'f', 1), this);
        btn->setCheckable(true);
        _clahe_group->addButton(btn);
        row->addWidget(btn, 0, Qt::AlignRight);
        clahe_buttons.insert(value, btn);
    }
}

void CajaBotones::_connect_buttons()
{
    connect(btn_upload, &QPushButton::clicked, this, &CajaBotones::upload_clicked);
    connect(btn_pacs, &QPushButton::clicked, this, &CajaBotones::pacs_clicked);
    connect(btn_prev, &QPushButton::clicked, this, &CajaBotones::prev_clicked);
    connect(btn_next, &QPushButton::clicked, this, &CajaBotones::next_clicked);
    connect(btn_save, &QPushButton::clicked, this, &CajaBotones::save_clicked);
    connect(btn_stop, &QPushButton::clicked, this, &CajaBotones::stop_clicked);
    connect(btn_about, &QPushButton::clicked, this, &CajaBotones::about_clicked);
    for (auto it = clahe_buttons.cbegin(); it != clahe_buttons.cend(); ++it) {
        const double value = it.key();
        connect(it.value(), &QPushButton::clicked, this, [this, value] { _on_clahe(value); });
    }
}

void CajaBotones::_style_buttons()
{
    _apply_button_style(btn_upload, QStringLiteral("#0275d8"), QStringLiteral("#025aa5"), QStringLiteral("#014682"));
    _apply_button_style(btn_pacs, QStringLiteral("#17a2b8"), QStringLiteral("#138496"), QStringLiteral("#117a8b"));
    _apply_button_style(btn_prev, QStringLiteral("#444"), QStringLiteral("#555"), QStringLiteral("#333"));
    _apply_button_style(btn_next, QStringLiteral("#444"), QStringLiteral("#555"), QStringLiteral("#333"));
    _apply_button_style(btn_save, QStringLiteral("#5cb85c"), QStringLiteral("#449d44"), QStringLiteral("#398439"));
    _apply_button_style(btn_stop, QStringLiteral("#d9534f"), QStringLiteral("#c9302c"), QStringLiteral("#ac2925"));
    _apply_button_style(btn_about, QStringLiteral("#1A1AFF"), QStringLiteral("#0000CC"), QStringLiteral("#000080"));
    for (auto it = clahe_buttons.cbegin(); it != clahe_buttons.cend(); ++it) {
        QPushButton *btn = it.value();
        _apply_button_style(btn, QStringLiteral("#6f42c1"), QStringLiteral("#5a34a0"), QStringLiteral("#4b2c86"));
        // At 46 px the common 14 px side padding leaves too little room for "0.5"
        // (and a checked button's border takes 2 px more), so the caption was
        // clipped; these buttons keep the rest of the look with a narrower padding.
        btn->setStyleSheet(
            btn->styleSheet() + QStringLiteral("QPushButton { padding-left: 2px; padding-right: 2px; }"));
        btn->setFixedSize(46, 32);
    }
}

void CajaBotones::_bind_shortcuts()
{
    _bind_keys(btn_upload, { QKeySequence(Qt::CTRL | Qt::Key_O) }, QStringLiteral("Abrir una imagen"));
    _bind_keys(btn_prev, { QKeySequence(Qt::Key_Left), QKeySequence(Qt::Key_PageUp) },
        QStringLiteral("Imagen anterior de la carpeta"));
    _bind_keys(btn_next, { QKeySequence(Qt::Key_Right), QKeySequence(Qt::Key_PageDown) },
        QStringLiteral("Imagen siguiente de la carpeta"));
    _bind_keys(btn_save, { QKeySequence(Qt::CTRL | Qt::Key_S) }, QStringLiteral("Guardar la imagen en pantalla"));
    _stop_keys = _bind_keys(btn_stop, { QKeySequence(Qt::Key_Escape) }, QStringLiteral("Detener el proceso"));
    // Escape is Stop's only while there is something to stop; otherwise it is free
    // for the picture (leaving the before/after split).
    for (QShortcut *key : qAsConst(_stop_keys))
        key->setEnabled(false);
    _bind_keys(btn_about, { QKeySequence(Qt::Key_F1) }, QStringLiteral("Acerca de Lumora"));
    int digit = Qt::Key_1;
    for (auto it = clahe_buttons.cbegin(); it != clahe_buttons.cend(); ++it, ++digit)
        _bind_keys(it.value(), { QKeySequence(digit) },
            QStringLiteral("CLAHE con límite %1").arg(QString::number(it.key(), 'f', 1)));
}

void CajaBotones::set_filename(const QString &file_path)
{
    if (file_path.isEmpty()) {
        _full_filename_text = no_file_text;
        lbl_file->setToolTip(QString());
    } else {
        _full_filename_text = QStringLiteral("📷 ") + QFileInfo(file_path).fileName();
        lbl_file->setToolTip(file_path);
    }
    _apply_elide_filename();
}

void CajaBotones::set_busy(bool busy)
{
    _busy = busy;
    btn_upload->setEnabled(!busy);
    btn_pacs->setEnabled(!busy);
    btn_prev->setEnabled(!busy && _nav_enabled && _can_prev);
    btn_next->setEnabled(!busy && _nav_enabled && _can_next);
    btn_save->setEnabled(!busy);
    btn_stop->setEnabled(busy);
    btn_about->setEnabled(!busy);
    for (QPushButton *btn : qAsConst(clahe_buttons))
        btn->setEnabled(!busy && _clahe_allowed);
    // The bar sits in a slot of fixed size, so showing it moves nothing.
    progress->setVisible(busy);
    for (QShortcut *key : qAsConst(_stop_keys))
        key->setEnabled(busy);
}

void CajaBotones::set_nav_state(bool enabled, bool can_prev, bool can_next)
{
    _nav_enabled = enabled;
    _can_prev = can_prev;
    _can_next = can_next;
    btn_prev->setEnabled(!_busy && enabled && can_prev);
    btn_next->setEnabled(!_busy && enabled && can_next);
}

void CajaBotones::set_clahe_enabled(bool enabled)
{
    _clahe_allowed = enabled;
    for (QPushButton *btn : qAsConst(clahe_buttons))
        btn->setEnabled(!_busy && enabled);
}

void CajaBotones::clear_clahe_selection()
{
    // An exclusive group refuses to uncheck its checked button, so exclusivity
    // is lifted while the buttons are cleared.
    _clahe_group->setExclusive(false);
    for (QPushButton *btn : qAsConst(clahe_buttons)) {
        const QSignalBlocker blocker(btn);
        btn->setChecked(false);
    }
    _clahe_group->setExclusive(true);
}

void CajaBotones::set_progress_color(const QString &color_hex)
{
    progress->setStyleSheet(progress_style(color_hex));
}

void CajaBotones::resizeEvent(QResizeEvent *event)
{
    // The layout has already given the label its new width by now.
    QWidget::resizeEvent(event);
    _apply_elide_filename();
}

void CajaBotones::_apply_button_style(
    QPushButton *btn, const QString &base, const QString &hover, const QString &pressed)
{
    // Later rules win: a checked button keeps the hover colour and its white
    // border even while disabled, and only its text turns grey.
    btn->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                      " border-radius: 10px; padding: 7px 14px; font-weight: 600; }"
                                      "QPushButton:hover { background-color: %2; }"
                                      "QPushButton:pressed { background-color: %3; }"
                                      "QPushButton:disabled { background-color: #e0e0e0; color: #9a9a9a; }"
                                      "QPushButton:checked { background-color: %2;"
                                      " border: 2px solid rgba(255, 255, 255, 0.85); }")
                           .arg(base, hover, pressed));
}

QVector<QShortcut *> CajaBotones::_bind_keys(
    QPushButton *btn, const QVector<QKeySequence> &keys, const QString &description)
{
    QStringList names;
    QVector<QShortcut *> made;
    for (const QKeySequence &key : keys) {
        // Window-wide, but only ever doing what a click could: a disabled button
        // ignores its keys too.
        auto *shortcut = new QShortcut(key, this, nullptr, nullptr, Qt::WindowShortcut);
        shortcut->setAutoRepeat(false);
        connect(shortcut, &QShortcut::activated, btn, [btn] {
            if (btn->isEnabled())
                btn->click();
        });
        names << key.toString(QKeySequence::NativeText);
        made << shortcut;
    }
    // A click does not take the keyboard focus from the picture, so the arrows and
    // the space bar keep working there.
    btn->setFocusPolicy(Qt::TabFocus);
    btn->setToolTip(QStringLiteral("%1 (%2)").arg(description, names.join(QStringLiteral(", "))));
    return made;
}

int CajaBotones::minimum_width_with_name() const
{
    // The row's own minimum holds every caption whole and the name at no width; a
    // name stays readable with room for the camera and some fourteen characters
    // (the rest elided).
    lbl_file->ensurePolished();
    const QFontMetrics fm(lbl_file->font());
    const int padding_and_border = 2 * (12 + 1);
    const int name_room = fm.horizontalAdvance(QStringLiteral("📷 ")) + 14 * fm.averageCharWidth() + padding_and_border;
    return layout()->minimumSize().width() + name_room;
}

void CajaBotones::_apply_elide_filename()
{
    // The style sheet's font, padding and border are only applied when the label is
    // polished. The text must fit inside them, or a shortened name runs under the
    // padding and its ellipsis is cut off, so that it looks complete.
    lbl_file->ensurePolished();
    const int available = std::max(10, lbl_file->contentsRect().width());
    lbl_file->setText(QFontMetrics(lbl_file->font()).elidedText(_full_filename_text, Qt::ElideRight, available));
}

void CajaBotones::_on_clahe(double value)
{
    // The exclusive group has already checked the clicked button; a click on
    // the checked one keeps it checked and is still announced.
    emit clahe_selected(value);
}
