#pragma once

// batch --to-pacs: each DICOM output is stored to the node once it is written. What
// was stored is kept in DIR/lumora-pacs.csv (output, node, outcome), one line added
// as each store ends, so that a resumed run stores the outputs written but not yet
// stored, and none twice. The outcome also goes into the image's manifest row.

#include "manifest.h"
#include "pacs/node.h"

#include <QDateTime>
#include <QSet>
#include <QString>

#include <mutex>

namespace cli {

class PacsSender {
public:
    // Reads nothing yet; the ledger is read on each image, as other runs on the same
    // folder add to it.
    PacsSender(pacs::Node node, QString out_dir);

    // For a row that is done or skipped with a ".dcm" output: stores the output
    // unless the ledger says it was. An output made before this run (by one that was
    // stopped, perhaps in the middle of its store) is first looked for on the node,
    // and not sent again when the node has it. The outcome is added to the row's message, and a
    // failed store makes the row failed (a resumed run tries again).
    void after_image(ManifestRow &row);

    [[nodiscard]] QString ledger_path() const { return _ledger; }

private:
    pacs::Node _node;
    QString _out_dir;
    QString _ledger;
    std::mutex _mutex;
    QDateTime _started;

    [[nodiscard]] QSet<QString> stored_outputs() const;
    void record(const QString &relative, const QString &outcome);
};

} // namespace cli
