#include "manifest.h"

#include "options.h"

#include <QFile>
#include <QStringList>

namespace cli {

namespace {

const char *const header = "input,output,status,message,width,height,sample_type,p,q,k,clip,seconds\n";

QString number(double v)
{
    return QString::number(v, 'g', 10);
}

} // namespace

QString status_name(ImageStatus status)
{
    switch (status) {
    case ImageStatus::done:
        return QStringLiteral("done");
    case ImageStatus::skipped:
        return QStringLiteral("skipped");
    case ImageStatus::failed:
        break;
    }
    return QStringLiteral("failed");
}

QString csv_field(const QString &text)
{
    const bool needs_quotes = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"'))
        || text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) || text != text.trimmed();
    if (!needs_quotes)
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

ManifestWriter::ManifestWriter(const QString &path)
{
    _file = std::fopen(QFile::encodeName(path).constData(), "ab+");
    if (!_file)
        throw Failure { QStringLiteral("cannot write the manifest '%1'").arg(path) };
    // Rows shorter than the buffer leave in one write(2) at each flush, and a write
    // to a file opened for appending lands whole at its end.
    std::setvbuf(_file, nullptr, _IOFBF, 1 << 16);
    std::fseek(_file, 0, SEEK_END);
    const long size = std::ftell(_file);
    if (size == 0) {
        std::fputs(header, _file);
    } else {
        // A run killed in the middle of a row leaves it without its line end; the
        // next row must not be glued to it.
        std::fseek(_file, -1, SEEK_END);
        const int last = std::fgetc(_file);
        std::fseek(_file, 0, SEEK_END);
        if (last != '\n')
            std::fputc('\n', _file);
    }
    std::fflush(_file);
}

ManifestWriter::~ManifestWriter()
{
    if (_file)
        std::fclose(_file);
}

void ManifestWriter::write(const ManifestRow &row)
{
    const QStringList fields { csv_field(row.input), csv_field(row.output), status_name(row.status),
        csv_field(row.message), row.width > 0 ? QString::number(row.width) : QString(),
        row.height > 0 ? QString::number(row.height) : QString(), csv_field(row.sample_type), number(row.p),
        number(row.q), number(row.k), row.clip > 0 ? number(row.clip) : QString(),
        QString::number(row.seconds, 'f', 3) };
    const QByteArray line = fields.join(QLatin1Char(',')).toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(_mutex);
    // Unbuffered in effect: the row goes out in one write and reaches the file now.
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), _file);
    std::fflush(_file);
}

} // namespace cli
