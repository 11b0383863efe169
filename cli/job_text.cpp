#include "job_text.h"

#include "funciones/archivos.h"

namespace cli {

QString suggestion_text(const funciones::ParameterSuggestion &s)
{
    using funciones::short_number;
    const funciones::ParameterEstimates &e = s.estimates;
    QString why = e.blur_found ? QStringLiteral("blur p %1 c %2").arg(e.blur_p, 0, 'f', 2).arg(e.blur_c, 0, 'g', 3)
                               : QStringLiteral("no blur found");
    if (s.mode == funciones::AutoMode::none)
        why = QString::fromStdString(funciones::no_restoration_reason(s));
    why += QStringLiteral(", noise %1").arg(e.noise, 0, 'f', 2);
    if (e.jpeg_quality > 0)
        why += QStringLiteral(", JPEG quality %1").arg(e.jpeg_quality);
    else if (e.compressed)
        why += QStringLiteral(", JPEG");
    if (e.field_found)
        why += QStringLiteral(", field of view found");
    if (s.mode == funciones::AutoMode::none)
        return QStringLiteral("not restored (mode none: %1)").arg(why);
    return QStringLiteral("p %1, q %2, K %3 (mode %4: %5)")
        .arg(short_number(s.filter.p), short_number(s.filter.q), short_number(s.filter.K),
            QString::fromLatin1(funciones::auto_mode_name(s.mode)), why);
}

QString frames_note(const QString &input, int frames)
{
    return QStringLiteral("'%1' holds %2 frames; only the first is processed").arg(input).arg(frames);
}

} // namespace cli
