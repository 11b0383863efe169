#pragma once

// The list of images a batch works on: gathered from files, folders and list files,
// each image once, in a fixed order every process computes alike (so that shards
// started separately agree on who does what), each with the output path the window's
// Save would suggest for it.

#include "job_text.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace cli {

struct BatchItem {
    QString input; // as the user named it (or folder + name found in it)
    // Full path under the output folder; with Work::automatic, the name without the
    // parameters, which are known only once the image is read (output_for). Empty
    // when it gets none.
    QString output;
    QString problem; // when not empty, the item fails with this message, unread
    QString sub_folder; // of the output, relative to the output folder; empty for its top
    QString folder; // the output's folder
};

struct BatchSources {
    QStringList inputs; // files and folders from the command line
    std::optional<QString> list_file; // one path per line; "-" is standard input
    bool recursive = false;
};

struct Shard {
    int index = 0; // K
    int count = 1; // N
};

// Reads the list file (or standard input, a pipe, a FIFO) to its end; blank lines are
// ignored and a trailing carriage return is dropped; a line that is not valid UTF-8
// is kept as decode_native_name gives it. Throws UsageError when it cannot be read.
[[nodiscard]] QStringList read_list_file(const QString &path);

// Every image of `sources`, duplicates (the same file reached twice) removed, sorted
// by the window's rule on the full path. Folders contribute their files with the
// window's extensions (and, with `recursive`, those of their sub-folders, mirrored
// under the output folder, which is never searched itself). An input folder that is
// the output folder is a UsageError: its results would be inputs of the next run.
// Items that fail before any work, each with its reason and no output of its own
// (so that it takes no name from a good input): a named path that cannot be read
// (missing, not a regular file, no permission), a name that is not valid UTF-8, a
// folder that cannot be listed. An item whose output is one of the inputs fails too,
// and the input is left untouched.
[[nodiscard]] std::vector<BatchItem> collect_batch(
    const BatchSources &sources, const QString &out_dir, const Work &work, const QString &format);

// The output of `item` restored with `params` (none: not restored), its veil removed
// when `veil`: the window's Save name in the item's folder, with `format` (".tif")
// instead of the input's extension when not empty.
[[nodiscard]] QString output_for(const BatchItem &item, const std::optional<RestoreParams> &params,
    std::optional<double> clip, const QString &format, bool veil = false);

// With Work::automatic: an output of `item` already in its folder, whatever the
// parameters in its name and whether it says the veil was removed, and those
// parameters; nothing when there is none.
[[nodiscard]] std::optional<std::pair<QString, RestoreParams>> existing_automatic_output(
    const BatchItem &item, std::optional<double> clip, const QString &format);

// The items whose position is K modulo N.
[[nodiscard]] std::vector<BatchItem> take_shard(const std::vector<BatchItem> &items, const Shard &shard);

// "K/N" with 0 <= K < N; throws UsageError otherwise.
[[nodiscard]] Shard parse_shard(const QString &text);

// The shard Slurm's job array assigns: K = (SLURM_ARRAY_TASK_ID − SLURM_ARRAY_TASK_MIN)
// / SLURM_ARRAY_TASK_STEP (1 when unset), N = SLURM_ARRAY_TASK_COUNT; none when no
// SLURM_ARRAY_TASK_* variable is set. Throws UsageError when only some of ID, MIN and
// COUNT are set, or when they make no shard: a task that is not on the array's step,
// or an array whose indices are not evenly stepped (MAX − MIN ≠ (COUNT − 1) × STEP,
// as for --array=1,2,7), whose tasks could not tell their position.
[[nodiscard]] std::optional<Shard> shard_from_slurm();

} // namespace cli
