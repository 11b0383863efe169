#pragma once

// The list of images a batch works on: gathered from files, folders and list files,
// each image once, in a fixed order every process computes alike (so that shards
// started separately agree on who does what), each with the output path the window's
// Save would suggest for it.

#include "image_job.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace cli {

struct BatchItem {
    QString input; // as the user named it (or folder + name found in it)
    // Full path under the output folder; with Work::automatic, the name without the
    // parameters, which are known only once the image is read (output_for).
    QString output;
    QString problem; // when not empty, the item fails with this message, unread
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

// Reads the list file (or standard input); blank lines are ignored and a trailing
// carriage return is dropped. Throws UsageError when it cannot be read.
[[nodiscard]] QStringList read_list_file(const QString &path);

// Every image of `sources`, duplicates (the same file reached twice) removed, sorted
// by the window's rule on the full path. Folders contribute their files with the
// window's extensions (and, with `recursive`, those of their sub-folders, mirrored
// under the output folder). A named path that does not exist stays in the list, so
// that it is reported as a failure of its own.
[[nodiscard]] std::vector<BatchItem> collect_batch(
    const BatchSources &sources, const QString &out_dir, const Work &work, const QString &format);

// The output of `item` restored with `params` (none: not restored): the window's Save
// name in the item's folder, with `format` (".tif") instead of the input's extension
// when not empty.
[[nodiscard]] QString output_for(const BatchItem &item, const std::optional<RestoreParams> &params,
    std::optional<double> clip, const QString &format);

// With Work::automatic: an output of `item` already in its folder, whatever the
// parameters in its name, and those parameters; nothing when there is none.
[[nodiscard]] std::optional<std::pair<QString, RestoreParams>> existing_automatic_output(
    const BatchItem &item, std::optional<double> clip, const QString &format);

// The items whose position is K modulo N.
[[nodiscard]] std::vector<BatchItem> take_shard(const std::vector<BatchItem> &items, const Shard &shard);

// "K/N" with 0 <= K < N; throws UsageError otherwise.
[[nodiscard]] Shard parse_shard(const QString &text);

// The shard Slurm's job array assigns (K = SLURM_ARRAY_TASK_ID − SLURM_ARRAY_TASK_MIN,
// N = SLURM_ARRAY_TASK_COUNT), when all three are set. Throws UsageError when they
// are set but make no shard.
[[nodiscard]] std::optional<Shard> shard_from_slurm();

} // namespace cli
