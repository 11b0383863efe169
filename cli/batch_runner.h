#pragma once

// Runs a batch: several images at once, never more than memory holds, each through
// the same per-image routine as restore and clahe, one manifest row and (on error)
// one line on standard error per image, a live progress line and a summary.

#include "batch_inputs.h"
#include "image_job.h"

#include <QString>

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
    QString manifest_path;
    QString format; // the --format extension (".tif"), or empty for the input's own
};

struct BatchCounts {
    int done = 0;
    int skipped = 0;
    int failed = 0;
};

// Images worked on at once when --jobs is not given.
[[nodiscard]] int default_jobs();

// Works through `items`; never throws for a single image's failure.
BatchCounts process_batch(const std::vector<BatchItem> &items, const BatchSettings &settings);

} // namespace cli
