#include "archivos.h"

#include "funciones/base/formatos.h"
#include "imagen_utils.h"

#include <QRegularExpression>

#include <algorithm>
#include <numeric>
#include <vector>

namespace funciones {

const QStringList &image_file_extensions()
{
    static const QStringList extensions = [] {
        QStringList opened;
        for (const ImageFormat &format : image_formats())
            if (format.opened)
                opened << format.extensions;
        return opened;
    }();
    return extensions;
}

namespace {

// The pieces of a result's name, written and read back here alone.
const QLatin1String veil_piece("velo");
const QLatin1String field_piece("campo");
const QLatin1String p_label("p");
const QLatin1String q_label("q");
const QLatin1String k_label("k");

QString name_patterns(const QStringList &extensions)
{
    QStringList patterns;
    for (const QString &extension : extensions)
        patterns << QLatin1Char('*') + extension;
    return patterns.join(QLatin1Char(' '));
}

} // namespace

QString image_name_patterns()
{
    return name_patterns(image_file_extensions());
}

QString save_name_patterns()
{
    // The default format first, as the one a name without extension gets.
    const ImageFormat &first = default_format();
    QStringList offered = first.extensions.mid(0, first.saved);
    for (const ImageFormat &format : image_formats())
        if (&format != &first)
            offered << format.extensions.mid(0, format.saved);
    return name_patterns(offered);
}

bool has_image_extension(const QString &path)
{
    return image_file_extensions().contains(path_extension(path).toLower());
}

QVector<uint> image_order_key(const QString &text)
{
    // One element per code point, so a character outside the basic plane compares as one value,
    // not as two surrogates.
    return text.toLower().toUcs4();
}

void sort_image_paths(QStringList &paths)
{
    // Keys made once, not at every comparison: a folder may hold thousands of pictures.
    std::vector<QVector<uint>> keys;
    keys.reserve(static_cast<std::size_t>(paths.size()));
    for (const QString &path : paths)
        keys.push_back(image_order_key(path_file_name(path)));
    // Positions are sorted instead of the paths, which keeps each key matched to its path:
    // "b.png", "A.png" give the order 1, 0.
    std::vector<int> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&keys](int a, int b) {
        const auto &ka = keys[static_cast<std::size_t>(a)];
        const auto &kb = keys[static_cast<std::size_t>(b)];
        return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
    });
    QStringList sorted;
    sorted.reserve(paths.size());
    for (int i : order)
        sorted << paths.at(i);
    paths = sorted;
}

QString short_number(double value)
{
    QString text = QString::number(value, 'f', 3);
    // The fixed three decimals guarantee a point that stops this loop: 10 goes "10.000", "10.",
    // "10", keeping its own zero.
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

QString suggested_file_name(const QString &path, std::optional<double> p, std::optional<double> q,
    std::optional<double> k, std::optional<double> clahe_clip, bool veil)
{
    return suggested_file_name(path, p, q, k, clahe_clip, NamedRestoration::plain, veil);
}

QString suggested_file_name(const QString &path, std::optional<double> p, std::optional<double> q,
    std::optional<double> k, std::optional<double> clahe_clip, NamedRestoration kind, bool veil)
{
    const QString name = path_file_name(path);
    const QString stem = name.left(name.size() - path_extension(name).size());
    const QString extension = output_extension(name);

    QStringList pieces { stem };
    const auto add = [&pieces](QLatin1String label, std::optional<double> v) {
        if (v)
            pieces << label << short_number(*v);
    };
    if (veil)
        pieces << veil_piece;
    add(p_label, p);
    add(q_label, q);
    add(k_label, k);
    if (kind == NamedRestoration::field_aware)
        pieces << field_piece;
    add(QLatin1String("clahe"), clahe_clip);
    return pieces.join(QLatin1Char('_')) + extension;
}

std::optional<NamedParameters> parameters_in_name(
    const QString &file, const QString &made, const FilterParams &made_for)
{
    // `made` cut around its parameters: what comes before and after holds for every
    // setting.
    const QString marker = QStringLiteral("_%1_%2_%3_%4_%5_%6")
                               .arg(p_label, short_number(made_for.p), q_label, short_number(made_for.q), k_label,
                                   short_number(made_for.K));
    const int at = made.lastIndexOf(marker);
    if (at < 0)
        return std::nullopt;
    const QString before = made.left(at);
    const QString after = made.mid(at + marker.size());
    const QRegularExpression pattern(QStringLiteral("^%1(?:_%2)?_%3_([0-9.]+)_%4_([0-9.]+)_%5_([0-9.]+)(_%6)?%7$")
                                         .arg(QRegularExpression::escape(before), veil_piece, p_label, q_label, k_label,
                                             field_piece, QRegularExpression::escape(after)));
    const QRegularExpressionMatch m = pattern.match(file);
    if (!m.hasMatch())
        return std::nullopt;
    NamedParameters found;
    found.filter = { m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble() };
    if (!m.captured(4).isEmpty())
        found.kind = NamedRestoration::field_aware;
    return found;
}

} // namespace funciones
