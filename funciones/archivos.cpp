#include "archivos.h"

#include "funciones/base/formatos.h"
#include "imagen_utils.h"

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
    return text.toLower().toUcs4();
}

void sort_image_paths(QStringList &paths)
{
    // Keys made once, not at every comparison: a folder may hold thousands of pictures.
    std::vector<QVector<uint>> keys;
    keys.reserve(static_cast<std::size_t>(paths.size()));
    for (const QString &path : paths)
        keys.push_back(image_order_key(path_file_name(path)));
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
    const auto add = [&pieces](const char *label, std::optional<double> v) {
        if (v)
            pieces << QLatin1String(label) << short_number(*v);
    };
    if (veil)
        pieces << QStringLiteral("velo");
    add("p", p);
    add("q", q);
    add("k", k);
    if (kind == NamedRestoration::field_aware)
        pieces << QStringLiteral("campo");
    add("clahe", clahe_clip);
    return pieces.join(QLatin1Char('_')) + extension;
}

} // namespace funciones
