#pragma once

// Runs a batch: several images at once, never more than memory holds, each through
// the same per-image routine as restore and clahe, one manifest row and (on error)
// one line on standard error per image, a live progress line and a summary.

#include "batch_inputs.h"
#include "job_text.h"
#include "manifest.h"

#include <QString>

#include <functional>
#include <vector>

namespace cli {

enum class ProgressMode {
    automatic, // a live line when standard error is a terminal
    forced, // always: redrawn on a terminal, one line per image elsewhere (logs)
    quiet, // errors only, no summary
};

struct BatchSettings {
    Work work;
    int jobs = 0; // 0: default_jobs()
    bool overwrite = false;
    ProgressMode progress = ProgressMode::automatic;
    QString out_dir; // exists
    QString manifest_path; // in out_dir
    QString format; // the --format extension (".tif"), or empty for the input's own
    // Called with each image's row before it is written to the manifest (batch
    // --to-pacs stores the output there and notes how it went).
    std::function<void(ManifestRow &)> after_image;
};

struct BatchCounts {
    int done = 0;
    int skipped = 0;
    int failed = 0;
};

// Images worked on at once when --jobs is not given.
[[nodiscard]] int default_jobs();

// Works through `items`; never throws for a single image's failure. Each image is
// claimed in the output folder before its work and let go once its row is written,
// so runs on one folder at once do each image once between them: an image another
// run holds is put off to the end and then waited for. An output that exists is
// skipped, or recorded as done when no manifest of the folder records it (a run
// stopped between the output and its row). Throws Failure, after the images in
// flight and the summary, when the run cannot go on truthfully: the manifest cannot
// be written, or the output folder or the manifest was removed.
BatchCounts process_batch(const std::vector<BatchItem> &items, const BatchSettings &settings);

} // namespace cli
