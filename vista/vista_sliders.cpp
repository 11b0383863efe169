#include "vista_sliders.h"

#include "funciones/base/parametros.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace {

using u64 = std::uint64_t;

constexpr u64 max_denominator = 1000000;

// Nearest integer, halves to the even one (std::nearbyint under the default
// rounding mode), kept inside the int range.
int round_half_even(double v)
{
    const double r = std::nearbyint(v);
    if (!(r > static_cast<double>(INT_MIN)))
        return INT_MIN;
    if (r >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(r);
}

// The shortest decimal that reads back as the same double: 0.07 is "0.07", while
// 17 significant digits would give "0.070000000000000007" and a wrong fraction.
QString shortest_decimal(double v)
{
    for (int precision = 1; precision < 17; ++precision) {
        const QString text = QString::number(v, 'g', precision);
        if (text.toDouble() == v)
            return text;
    }
    return QString::number(v, 'g', 17);
}

// The 128-bit product of two 64-bit numbers, as (high, low) words.
struct Wide {
    u64 hi;
    u64 lo;
};

Wide mul_wide(u64 a, u64 b)
{
    const u64 mask = 0xffffffffu;
    const u64 ll = (a & mask) * (b & mask);
    const u64 lh = (a & mask) * (b >> 32);
    const u64 hl = (a >> 32) * (b & mask);
    const u64 hh = (a >> 32) * (b >> 32);
    const u64 mid = (ll >> 32) + (lh & mask) + (hl & mask);
    return { hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & mask) };
}

bool less_equal(Wide x, Wide y)
{
    return x.hi < y.hi || (x.hi == y.hi && x.lo <= y.lo);
}

struct Fraction {
    u64 num;
    u64 den;
};

// The last two convergents p0/q0 and p1/q1 of a continued-fraction expansion.
struct Convergents {
    u64 p0 = 0;
    u64 q0 = 1;
    u64 p1 = 1;
    u64 q1 = 0;
};

// Continues the expansion of the remaining quotient n/d until the next
// convergent's denominator would pass max_denominator, then returns whichever of
// the last convergent and the largest admissible semiconvergent lies closer to
// the value (the convergent on a tie). Both lie on opposite sides of the value;
// their distances to it are d / (q1 (q1 n + q0 d)) and (n - k d) / ((q0 + k q1)
// (q1 n + q0 d)), so only d (q0 + k q1) and q1 (n - k d) need comparing.
Fraction closest_from(Convergents c, u64 n, u64 d)
{
    while (d != 0) {
        const u64 a = n / d;
        if (c.q1 != 0 && a > (max_denominator - c.q0) / c.q1)
            break;
        const Convergents next { c.p1, c.q1, c.p0 + a * c.p1, c.q0 + a * c.q1 };
        c = next;
        const u64 r = n - a * d;
        n = d;
        d = r;
    }
    if (d == 0)
        return { c.p1, c.q1 };
    const u64 k = (max_denominator - c.q0) / c.q1;
    const Wide to_semiconvergent = mul_wide(d, c.q0 + k * c.q1);
    const Wide to_convergent = mul_wide(c.q1, n - k * d);
    if (less_equal(to_semiconvergent, to_convergent))
        return { c.p1, c.q1 };
    return { c.p0 + k * c.p1, c.q0 + k * c.q1 };
}

// mantissa / 10^k as the closest fraction with a denominator of at most
// max_denominator and a numerator of at least 1, for a 10^k too large for 64
// bits (so the value is below 1). Only the first quotient 10^k / mantissa is too
// large; it comes from a long division digit by digit, and after it everything fits.
Fraction closest_below_one(u64 mantissa, int k)
{
    // Past max_denominator the exact quotient no longer matters.
    const u64 cap = max_denominator + 1;
    u64 quotient = 0;
    u64 rem = 1;
    for (int i = 0; i < k; ++i) {
        rem *= 10;
        quotient = std::min(cap, quotient * 10 + rem / mantissa);
        rem %= mantissa;
    }
    if (quotient <= max_denominator)
        return closest_from(Convergents { 0, 1, 1, quotient }, mantissa, rem);
    // Below 1 / max_denominator: the smallest positive fraction there is.
    return { 1, max_denominator };
}

struct StepFraction {
    int step_int;
    int scale;
};

// step = step_int / scale exactly, from the shortest decimal of the step; the
// closest fraction with scale <= 1,000,000 where the exact one needs more.
StepFraction step_to_fraction(double step)
{
    if (!(step > 0.0) || !std::isfinite(step))
        return { 1, 1 };
    if (step >= static_cast<double>(INT_MAX))
        return { INT_MAX, 1 };

    // value = mantissa × 10^exponent, with the decimal's digits as mantissa.
    QString text = shortest_decimal(step);
    int exponent = 0;
    const int e_pos = text.indexOf(QLatin1Char('e'));
    if (e_pos >= 0) {
        exponent = text.mid(e_pos + 1).toInt();
        text.truncate(e_pos);
    }
    const int dot = text.indexOf(QLatin1Char('.'));
    if (dot >= 0) {
        exponent -= text.size() - dot - 1;
        text.remove(dot, 1);
    }
    const u64 mantissa = text.toULongLong();

    Fraction f { mantissa, 1 };
    if (exponent >= 0) {
        // Below INT_MAX (checked above), so this cannot overflow.
        for (int i = 0; i < exponent; ++i)
            f.num *= 10;
    } else {
        const int k = -exponent;
        // Reduce mantissa / (2^k 5^k); the denominator keeps only the factors
        // the mantissa does not cancel.
        u64 num = mantissa;
        int twos = k;
        int fives = k;
        while (twos > 0 && num % 2 == 0) {
            num /= 2;
            --twos;
        }
        while (fives > 0 && num % 5 == 0) {
            num /= 5;
            --fives;
        }
        u64 den = 1;
        bool fits = true;
        for (int i = 0; i < twos && fits; ++i) {
            fits = den <= UINT64_MAX / 2;
            den *= 2;
        }
        for (int i = 0; i < fives && fits; ++i) {
            fits = den <= UINT64_MAX / 5;
            den *= 5;
        }
        if (!fits)
            f = closest_below_one(mantissa, k);
        else if (den <= max_denominator)
            f = { num, den };
        else
            f = closest_from(Convergents {}, num, den);
    }
    // A step finer than the finest grid still needs a step of one unit.
    if (f.num == 0)
        f = { 1, max_denominator };
    return { static_cast<int>(std::min<u64>(f.num, INT_MAX)), static_cast<int>(f.den) };
}

QString small_button_style(const QString &base, const QString &hover, const QString &pressed)
{
    return QStringLiteral("QPushButton { background-color: %1; color: white; font-weight: bold; border: none;"
                          " border-radius: 6px; padding: 4px 8px; }"
                          "QPushButton:hover { background-color: %2; }"
                          "QPushButton:pressed { background-color: %3; }")
        .arg(base, hover, pressed);
}

} // namespace

NoWheelFilter::NoWheelFilter(QObject *parent)
    : QObject(parent)
{
}

bool NoWheelFilter::eventFilter(QObject *, QEvent *event)
{
    return event->type() == QEvent::Wheel;
}

ClickJumpSlider::ClickJumpSlider(Qt::Orientation orientation, QWidget *parent)
    : QSlider(orientation, parent)
{
}

bool ClickJumpSlider::event(QEvent *event)
{
    // The window binds the arrows and the page keys to folder navigation; a slider
    // that has the keyboard focus claims them first and keeps its own steps.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
            switch (key->key()) {
            case Qt::Key_Left:
            case Qt::Key_Right:
            case Qt::Key_Up:
            case Qt::Key_Down:
            case Qt::Key_PageUp:
            case Qt::Key_PageDown:
            case Qt::Key_Home:
            case Qt::Key_End:
                event->accept();
                return true;
            default:
                break;
            }
        }
    }
    return QSlider::event(event);
}

void ClickJumpSlider::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QSlider::mousePressEvent(event);
        return;
    }
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    if (handle.contains(event->pos())) {
        // A press on the handle grabs it for a drag, as usual.
        QSlider::mousePressEvent(event);
        return;
    }
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    double ratio = 0.0;
    if (orientation() == Qt::Horizontal) {
        // right() is the last pixel column inside the groove, so the right end
        // gives (width - 1) / width, never quite 1.
        const int x = qBound(groove.left(), event->pos().x(), groove.right());
        ratio = static_cast<double>(x - groove.left()) / std::max(1, groove.width());
    } else {
        const int y = qBound(groove.top(), event->pos().y(), groove.bottom());
        ratio = 1.0 - static_cast<double>(y - groove.top()) / std::max(1, groove.height());
    }
    const double target = minimum() + ratio * (static_cast<double>(maximum()) - static_cast<double>(minimum()));
    setValue(round_half_even(target));
    // The jump is a finished change: one release notice, even when the value
    // stayed. The press is not handed on, so no drag starts and the mouse
    // release that follows does nothing.
    emit sliderReleased();
    event->accept();
}

SliderFloat::SliderFloat(
    const QString &name_text, double min_value, double max_value, double step_value, double initial, QWidget *parent)
    : QWidget(parent)
    , name(name_text)
    , vmin(min_value)
    , vmax(max_value)
    , step(step_value)
    , scale(step_to_fraction(step_value).scale)
    , step_int(step_to_fraction(step_value).step_int)
{
    lbl = new QLabel(this);
    btn_minus = new QPushButton(QStringLiteral("-"), this);
    btn_plus = new QPushButton(QStringLiteral("+"), this);
    btn_minus->setStyleSheet(
        small_button_style(QStringLiteral("#d9534f"), QStringLiteral("#c9302c"), QStringLiteral("#ac2925")));
    btn_plus->setStyleSheet(
        small_button_style(QStringLiteral("#0275d8"), QStringLiteral("#025aa5"), QStringLiteral("#014682")));
    btn_minus->setFixedWidth(28);
    btn_plus->setFixedWidth(28);
    // A click leaves the keyboard focus where it was (on the picture, say), so the
    // space bar held afterwards compares instead of clicking the button again.
    btn_minus->setFocusPolicy(Qt::TabFocus);
    btn_plus->setFocusPolicy(Qt::TabFocus);

    slider = new ClickJumpSlider(Qt::Horizontal, this);
    _no_wheel = new NoWheelFilter(slider);
    slider->installEventFilter(_no_wheel);
    slider->setSingleStep(step_int);
    slider->setPageStep(step_int);
    slider->setMinimum(round_half_even(vmin * scale));
    slider->setMaximum(round_half_even(vmax * scale));
    slider->setValue(round_half_even(initial * scale));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(lbl);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(btn_minus);
    row->addWidget(slider, 1);
    row->addWidget(btn_plus);
    column->addLayout(row);

    _update_label(value());

    // Connected last, so building the widget emits nothing.
    connect(slider, &QSlider::valueChanged, this, &SliderFloat::_emit_float);
    connect(slider, &QSlider::sliderReleased, this, &SliderFloat::_snap_and_release);
    connect(slider, &QSlider::actionTriggered, this, &SliderFloat::_on_action_triggered);
    connect(btn_minus, &QPushButton::clicked, this, [this] { _step(-1); });
    connect(btn_plus, &QPushButton::clicked, this, [this] { _step(+1); });
}

double SliderFloat::value() const
{
    return slider->value() / static_cast<double>(scale);
}

void SliderFloat::setValue(double val)
{
    slider->setValue(round_half_even(val * scale));
}

void SliderFloat::_step(int direction)
{
    const int old = slider->value();
    const long long moved = static_cast<long long>(old) + static_cast<long long>(direction) * step_int;
    const int v = static_cast<int>(qBound<long long>(slider->minimum(), moved, slider->maximum()));
    if (v == old)
        return;
    slider->setValue(v);
    _snap_and_release();
}

void SliderFloat::_snap_to_grid()
{
    const long long v = slider->value();
    const long long mn = slider->minimum();
    // k = (v - mn) / step_int to the nearest integer, halves to even, in exact
    // integer arithmetic.
    const long long offset = v - mn;
    long long k = offset / step_int;
    const long long rem = offset % step_int;
    if (2 * rem > step_int || (2 * rem == step_int && k % 2 != 0))
        ++k;
    const long long snapped = qBound<long long>(slider->minimum(), mn + k * step_int, slider->maximum());
    if (snapped != v) {
        // A correction, not a new value: no value-change handling, no signal.
        const QSignalBlocker blocker(slider);
        slider->setValue(static_cast<int>(snapped));
    }
}

void SliderFloat::_snap_and_release()
{
    const int before = slider->value();
    _snap_to_grid();
    if (slider->value() != before)
        _update_label(value());
    emit releasedFloat();
}

void SliderFloat::_update_label(double val)
{
    lbl->setText(QStringLiteral("%1 = %2").arg(name).arg(val, 0, 'f', 2));
}

void SliderFloat::_emit_float(int)
{
    // While the handle is held the drag shows every integer it passes; the
    // snap waits for the release.
    if (!slider->isSliderDown())
        _snap_to_grid();
    _update_label(value());
    emit valueChangedFloat(value());
}

void SliderFloat::_on_action_triggered(int action)
{
    if (slider->isSliderDown())
        return;
    switch (action) {
    case QAbstractSlider::SliderPageStepAdd:
    case QAbstractSlider::SliderPageStepSub:
    case QAbstractSlider::SliderSingleStepAdd:
    case QAbstractSlider::SliderSingleStepSub:
    case QAbstractSlider::SliderToMinimum:
    case QAbstractSlider::SliderToMaximum:
        // The action notice comes before the slider takes the new value; the
        // release must follow the value-change handling, hence the deferral.
        QTimer::singleShot(0, this, &SliderFloat::_snap_and_release);
        break;
    default:
        break;
    }
}

CajaSliders::CajaSliders(QWidget *parent)
    : QWidget(parent)
{
    // The sliders' row, and under it a line of fixed height that is always there,
    // empty or not: what appears on it (Auto's choice, a DICOM photograph's patient,
    // eye and date) never moves the sliders or the picture.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    column->addLayout(row);
    const auto make = [this](const QString &name, const funciones::PanelGrid &grid, double initial) {
        return new SliderFloat(name, grid.min(), grid.max(), grid.step_value(), initial, this);
    };
    slider_p = make(QStringLiteral("p"), funciones::p_grid, funciones::default_p);
    slider_q = make(QStringLiteral("q"), funciones::q_grid, funciones::default_q);
    slider_k = make(QStringLiteral("K"), funciones::k_grid, funciones::default_k);
    row->addWidget(slider_p);
    row->addWidget(slider_q);
    row->addWidget(slider_k);
    connect(slider_p, &SliderFloat::valueChangedFloat, this, &CajaSliders::p_changed);
    connect(slider_q, &SliderFloat::valueChangedFloat, this, &CajaSliders::q_changed);
    connect(slider_k, &SliderFloat::valueChangedFloat, this, &CajaSliders::k_changed);
    // On the whole slider (label, buttons and bar show it). The arrows, Page Up/Down,
    // Home and End step a slider that has the keyboard.
    const QString keys = QStringLiteral(" (con el deslizador activo: flechas, Re Pág/Av Pág, Inicio/Fin)");
    slider_p->setToolTip(QStringLiteral("p: la forma del desenfoque que se corrige (cómo cae su borde)") + keys);
    slider_q->setToolTip(
        QStringLiteral("q: cuán ancho es el desenfoque; cuanto más pequeño, más fuerte la restauración") + keys);
    slider_k->setToolTip(
        QStringLiteral("K: cuánto ruido se contiene; cuanto más grande, más suave la restauración") + keys);

    // A narrow column of its own at the end: the sliders keep their stretch.
    auto *auto_column = new QVBoxLayout;
    auto_column->setSpacing(2);
    btn_auto = new QPushButton(QStringLiteral("Auto"), this);
    btn_auto->setStyleSheet(
        small_button_style(QStringLiteral("#5cb85c"), QStringLiteral("#449d44"), QStringLiteral("#398439")));
    btn_auto->setToolTip(
        QStringLiteral("Elegir p, q y K a partir del espectro de la imagen y restaurar con ellos (A)"));
    // A click leaves the keyboard focus on the picture, as the toolbar's buttons do.
    btn_auto->setFocusPolicy(Qt::TabFocus);
    auto_column->addStretch();
    // The veil step's box beside the button, so that the panel keeps its height.
    auto *auto_row = new QHBoxLayout;
    auto_row->setSpacing(8);
    auto_row->addWidget(btn_auto);
    chk_velo = new QCheckBox(QStringLiteral("Quitar velo"), this);
    chk_velo->setToolTip(QStringLiteral("Quitar el velo de luz dispersa (catarata, opacidad de medios) dentro del "
                                        "campo antes de restaurar (V)"));
    chk_velo->setFocusPolicy(Qt::TabFocus);
    auto_row->addWidget(chk_velo);
    auto_column->addLayout(auto_row);
    chk_campo = new QCheckBox(QStringLiteral("Campo"), this);
    chk_campo->setStyleSheet(QStringLiteral("color: #444; font-size: 11px;"));
    chk_campo->setToolTip(QStringLiteral(
        "Restauración consciente del campo (F): continúa la retina más allá del borde del campo de visión y a "
        "través de los bordes de la imagen antes de filtrar, y deja el fondo oscuro y el borde como estaban, "
        "para que no produzcan anillos en la retina"));
    chk_campo->setFocusPolicy(Qt::TabFocus);
    auto_column->addWidget(chk_campo, 0, Qt::AlignHCenter);
    auto_column->addStretch();
    row->addLayout(auto_column);
    connect(btn_auto, &QPushButton::clicked, this, &CajaSliders::auto_clicked);
    connect(chk_velo, &QCheckBox::clicked, this, &CajaSliders::velo_toggled);
    connect(chk_campo, &QCheckBox::toggled, this, &CajaSliders::field_toggled);
    // Like Auto's key: only what a click could do.
    auto *field_key = new QShortcut(QKeySequence(Qt::Key_F), this, nullptr, nullptr, Qt::WindowShortcut);
    field_key->setAutoRepeat(false);
    connect(field_key, &QShortcut::activated, chk_campo, [this] {
        if (chk_campo->isEnabled())
            chk_campo->click();
    });
    auto *velo_key = new QShortcut(QKeySequence(Qt::Key_V), this, nullptr, nullptr, Qt::WindowShortcut);
    velo_key->setAutoRepeat(false);
    connect(velo_key, &QShortcut::activated, chk_velo, [this] {
        if (chk_velo->isEnabled())
            chk_velo->click();
    });
    // Window-wide, but only doing what a click could: a disabled button ignores it.
    auto *key = new QShortcut(QKeySequence(Qt::Key_A), this, nullptr, nullptr, Qt::WindowShortcut);
    key->setAutoRepeat(false);
    connect(key, &QShortcut::activated, btn_auto, [this] {
        if (btn_auto->isEnabled())
            btn_auto->click();
    });

    auto *line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(16);
    lbl_auto = new QLabel(this);
    lbl_dicom = new QLabel(this);
    lbl_dicom->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lbl_dicom->setStyleSheet(QStringLiteral("color: #444; font-size: 11px;"));
    for (QLabel *label : { lbl_auto, lbl_dicom }) {
        // Their texts never ask for width: the line's parts keep fixed shares.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        label->ensurePolished();
    }
    line->addWidget(lbl_auto, 3);
    line->addWidget(lbl_dicom, 2);
    column->addLayout(line);
    _update_auto_line();
    const int line_height = std::max(lbl_auto->fontMetrics().height(), lbl_dicom->fontMetrics().height()) + 4;
    lbl_auto->setFixedHeight(line_height);
    lbl_dicom->setFixedHeight(line_height);
    _update_auto();
}

void CajaSliders::set_busy(bool busy)
{
    slider_p->setEnabled(!busy);
    slider_q->setEnabled(!busy);
    slider_k->setEnabled(!busy);
    chk_velo->setEnabled(!busy);
    _busy = busy;
    _update_auto();
}

void CajaSliders::set_auto_available(bool available)
{
    _auto_available = available;
    _update_auto();
}

void CajaSliders::set_auto_text(const QString &text, const QString &why)
{
    _auto_text = text;
    _auto_why = why;
    _auto_stale = false;
    _update_auto_line();
}

void CajaSliders::set_auto_stale(bool stale)
{
    if (_auto_text.isEmpty() || stale == _auto_stale)
        return;
    _auto_stale = stale;
    _update_auto_line();
}

void CajaSliders::set_dicom_text(const QString &text)
{
    lbl_dicom->setText(text);
    lbl_dicom->setToolTip(text);
}

void CajaSliders::_update_auto_line()
{
    if (_auto_text.isEmpty()) {
        lbl_auto->clear();
        lbl_auto->setToolTip(QString());
    } else if (_auto_stale) {
        lbl_auto->setText(QStringLiteral("Auto (ya no en los deslizadores): ") + _auto_text);
        lbl_auto->setToolTip(
            QStringLiteral("Auto eligió %1; los deslizadores se han movido desde entonces.").arg(_auto_text)
            + (_auto_why.isEmpty() ? QString() : QStringLiteral(" ") + _auto_why));
    } else {
        lbl_auto->setText(QStringLiteral("Auto: ") + _auto_text);
        lbl_auto->setToolTip(_auto_why.isEmpty() ? QStringLiteral("Auto eligió %1").arg(_auto_text) : _auto_why);
    }
    lbl_auto->setStyleSheet(_auto_stale ? QStringLiteral("color: #999; font-size: 11px; font-style: italic;")
                                        : QStringLiteral("color: #444; font-size: 11px;"));
}

void CajaSliders::set_field_aware(bool on)
{
    const QSignalBlocker quiet(chk_campo);
    chk_campo->setChecked(on);
}

void CajaSliders::_update_auto()
{
    btn_auto->setEnabled(_auto_available && !_busy);
    chk_campo->setEnabled(_auto_available && !_busy);
}
