#include "batch_pacs.h"

#include "funciones/base/formatos.h"
#include "options.h"
#include "pacs/association.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace cli {

namespace {

constexpr char stored_outcome[] = "stored";

// The fields of one CSV line, quotes undone (the ledger's own lines only).
QStringList csv_fields(const QString &line)
{
    QStringList fields;
    QString field;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            if (c == QLatin1Char('"') && i + 1 < line.size() && line[i + 1] == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            fields << field;
            field.clear();
        } else {
            field += c;
        }
    }
    fields << field;
    return fields;
}

} // namespace

PacsSender::PacsSender(pacs::Node node, QString out_dir)
    : _node(std::move(node))
    , _out_dir(std::move(out_dir))
    , _ledger(QDir(_out_dir).filePath(QStringLiteral("lumora-pacs.csv")))
    , _started(QDateTime::currentDateTimeUtc())
{
}

QSet<QString> PacsSender::stored_outputs() const
{
    QSet<QString> stored;
    QFile file(_ledger);
    if (!file.open(QIODevice::ReadOnly))
        return stored;
    while (!file.atEnd()) {
        const QStringList fields = csv_fields(QString::fromUtf8(file.readLine()).trimmed());
        // A line cut short by a run that was killed while writing it has no outcome.
        if (fields.size() >= 3 && fields[1] == _node.address() && fields[2] == QLatin1String(stored_outcome))
            stored.insert(fields[0]);
    }
    return stored;
}

void PacsSender::record(const QString &relative, const QString &outcome)
{
    const bool fresh = !QFileInfo::exists(_ledger);
    QByteArray line;
    if (fresh)
        line = "output,node,outcome\n";
    line += (csv_field(relative) + QLatin1Char(',') + csv_field(_node.address()) + QLatin1Char(',') + csv_field(outcome)
        + QLatin1Char('\n'))
                .toUtf8();
    // One write of one line in append mode: runs on the same folder add theirs
    // without mixing them.
    const int fd = ::open(QFile::encodeName(_ledger).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw Failure { QStringLiteral("cannot write '%1'").arg(_ledger) };
    const ssize_t written = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (written != line.size() || !synced)
        throw Failure { QStringLiteral("cannot write '%1'").arg(_ledger) };
}

void PacsSender::after_image(ManifestRow &row)
{
    if (row.status == ImageStatus::failed || row.output.isEmpty()
        || !funciones::is_dicom_extension(QLatin1Char('.') + QFileInfo(row.output).suffix()))
        return;
    const QString relative
        = QDir(QFileInfo(_out_dir).absoluteFilePath()).relativeFilePath(QFileInfo(row.output).absoluteFilePath());
    const auto note = [&row](const QString &text) {
        row.message = row.message.isEmpty() ? text : row.message + QStringLiteral("; ") + text;
    };
    // One image at a time talks to the node: the ledger is read and added to in turn.
    const std::lock_guard<std::mutex> lock(_mutex);
    if (stored_outputs().contains(relative)) {
        note(QStringLiteral("already stored to %1").arg(_node.address()));
        return;
    }
    QString outcome;
    try {
        if (QFileInfo(row.output).lastModified().toUTC() < _started && pacs::holds_instance(_node, row.output)) {
            record(relative, QString::fromLatin1(stored_outcome));
            note(QStringLiteral("already on %1").arg(_node.address()));
            return;
        }
        const std::vector<pacs::Stored> rows = pacs::store(_node, { row.output });
        if (!rows.empty() && rows.front().ok)
            outcome = QString::fromLatin1(stored_outcome);
        else
            outcome = rows.empty() ? QStringLiteral("not stored") : rows.front().message;
    } catch (const std::exception &e) {
        outcome = QString::fromStdString(e.what());
    }
    record(relative, outcome);
    if (outcome == QLatin1String(stored_outcome)) {
        note(QStringLiteral("stored to %1").arg(_node.address()));
    } else {
        row.status = ImageStatus::failed;
        note(QStringLiteral("not stored to %1: %2").arg(_node.address(), outcome));
    }
}

} // namespace cli
