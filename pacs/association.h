#pragma once

// The DICOM services Lumora uses on a node, each over one association of its own,
// through DCMTK's service class user: verification (C-ECHO), the study-root query
// (C-FIND at study, series and instance level), retrieval over the same association
// (C-GET: no port is opened here) and storage (C-STORE). Every step (connecting,
// negotiating, each message) is bounded by the node's time-out. Failures are an Error
// whose one line names the node, never the patient. DCMTK's own log is silenced: its
// messages may quote attributes of the objects exchanged.

#include "node.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace pacs {

// Verification: an Error unless the node answers.
void echo(const Node &node);

// What a search asks: empty fields match anything. `date_from` and `date_to` are
// YYYYMMDD (either may be empty for an open range); `patient_name` may hold the
// wildcards * and ?.
struct Query {
    QString patient_id;
    QString patient_name;
    QString date_from;
    QString date_to;
    QString modality;
};

// Reads `text` into the query's dates: YYYYMMDD (that day), FROM-TO, FROM- or -TO,
// each a date of eight digits. False, `query` untouched, for anything else.
[[nodiscard]] bool parse_dates(const QString &text, Query &query);

struct Study {
    QString study_uid;
    QString patient_id;
    QString patient_name; // patient data: shown only where asked for
    QString study_date;
    QString description; // may name the patient too
    int instances = 0;
};

struct Instance {
    QString patient_id;
    QString patient_name;
    QString study_date;
    QString study_uid;
    QString series_uid;
    QString series_number;
    QString sop_instance_uid;
    QString instance_number;
    QString modality;
    QString laterality;
    int rows = 0;
    int columns = 0;
    int frames = 1;
};

// The studies matching `query` (study level).
[[nodiscard]] std::vector<Study> find_studies(const Node &node, const Query &query);

// The instances matching `query`, by study, then series, then instance level, all
// over one association; only within `study_uid` when given.
[[nodiscard]] std::vector<Instance> find_instances(
    const Node &node, const Query &query, const QString &study_uid = QString());

// What to retrieve: a study, one of its series, or one of that series' instances.
struct Retrieval {
    QString study_uid;
    QString series_uid;
    QString instance_uid;
};

// The outcome of a retrieval: the files written (out_dir/SOP_INSTANCE_UID.dcm, each
// written to a temporary file and renamed once whole and readable) and, for each
// object refused, its UID and why.
struct Retrieved {
    QStringList files;
    QStringList refused;
};

// Retrieves by C-GET into `out_dir` (created when missing). Each object received
// goes through the program's own reader before it is kept; one it cannot read is
// refused (left out, with its reason). `cancelled`, when given, is asked between
// objects; a true answer aborts the association and gives an Error. An Error too
// when the node reports failures or nothing matched.
[[nodiscard]] Retrieved get(
    const Node &node, const Retrieval &what, const QString &out_dir, const std::function<bool()> &cancelled = {});

// True when the node holds the instance `file` (a DICOM file) is: the same SOP
// instance UID in the same study and series. An Error when the file cannot be read
// or the node cannot be asked.
[[nodiscard]] bool holds_instance(const Node &node, const QString &file);

// The outcome of storing one file.
struct Stored {
    QString file;
    bool ok = false;
    QString message; // why not, in one line
};

// Stores `files` over one association, in order; the files the node rejects (or that
// cannot be read as DICOM) are reported in their row, the others stored. An Error
// when no association can be made at all.
[[nodiscard]] std::vector<Stored> store(const Node &node, const QStringList &files);

} // namespace pacs
