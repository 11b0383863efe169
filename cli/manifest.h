#pragma once

// The batch's record on disk: one CSV row per image as it completes, on the disk
// before the next image is taken, so that a run killed at any moment leaves a true
// partial record; and what the records in an output folder say was done.

#include "funciones/base/parametros.h"
#include "funciones/restauracion/velo.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <map>
#include <mutex>
#include <optional>

namespace cli {

// What became of an image; written in the manifest as status_name gives it.
enum class ImageStatus { done, skipped, failed };

// "done", "skipped", "failed": the manifest's words.
[[nodiscard]] QString status_name(ImageStatus status);

struct ManifestRow {
    QString input;
    QString output;
    ImageStatus status = ImageStatus::failed;
    QString message;
    int width = 0; // 0 when unknown (not read)
    int height = 0;
    QString sample_type;
    funciones::FilterParams filter; // the parameters the image was (or is to be) restored with
    double clip = 0; // 0 without the enhancement
    double seconds = 0;
    // How clearly the input shows the retina (funciones/velo.h); empty when it was not read.
    std::optional<funciones::ClarityEstimate> clarity;
};

// One CSV field: quoted (quotes doubled) when it holds a comma, a quote, a line
// break or leading or trailing spaces; as it is otherwise.
[[nodiscard]] QString csv_field(const QString &text);

class ManifestWriter {
public:
    // Opens `path` for appending (a resumed run adds its rows after the earlier
    // ones) and writes the header row when the file is new or empty. `path` lies in
    // the output folder `folder`; a link there is followed only to a file inside that
    // folder, and anything but a regular file is refused. Throws Failure, with the
    // system's reason when a write fails.
    ManifestWriter(const QString &path, const QString &folder);
    ~ManifestWriter();
    ManifestWriter(const ManifestWriter &) = delete;
    ManifestWriter &operator=(const ManifestWriter &) = delete;

    // Thread-safe; each row reaches the file whole, in one write, and is flushed to
    // the disk. Throws Failure when the write or the flush fails (a full disk) or when
    // the manifest is no longer where it was (check_in_place).
    void write(const ManifestRow &row);

    // Throws Failure when the manifest's path no longer leads to the file this
    // writer opened: removed, or replaced by another file.
    void check_in_place() const;

private:
    void append(const QByteArray &bytes);

    QString _path; // as named, for messages
    QString _opened; // the path opened: the link's destination when it is one
    int _fd = -1;
    std::mutex _mutex;
};

// The outputs that the manifests of an output folder (lumora-manifest.csv and the
// shards' lumora-manifest-K-of-N.csv, whichever runs wrote them) record as done.
// Rows written by other processes after it was made are read when asked about an
// output it has not seen yet. Thread-safe.
class ManifestIndex {
public:
    explicit ManifestIndex(const QString &folder);

    // True when a "done" row names the output `relative` (its path below the folder).
    // The folder is listed again for new manifests when it changed since, or always
    // with `list_again` (the change may fall within its clock's last tick).
    [[nodiscard]] bool recorded_done(const QString &relative, bool list_again = false);

private:
    bool lookup(const QString &relative) const;
    void read_new_rows(bool list_again);

    QString _folder;
    qint64 _listed_at = -1; // the folder's modification time (ns) when its manifests were listed
    std::map<QString, qint64> _parsed; // manifest name -> bytes read so far
    QHash<QString, QStringList> _done; // file name -> the output fields of done rows
    std::mutex _mutex;
};

} // namespace cli
