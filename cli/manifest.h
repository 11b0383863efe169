#pragma once

// The batch's record on disk: one CSV row per image as it completes, flushed at
// once, so that a run killed at any moment leaves a true partial record.

#include <QString>

#include <cstdio>
#include <mutex>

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
    double p = 0, q = 0, k = 0;
    double clip = 0; // 0 without the enhancement
    double seconds = 0;
};

// One CSV field: quoted (quotes doubled) when it holds a comma, a quote, a line
// break or leading or trailing spaces; as it is otherwise.
[[nodiscard]] QString csv_field(const QString &text);

class ManifestWriter {
public:
    // Opens `path` for appending (a resumed run adds its rows after the earlier
    // ones) and writes the header row when the file is new or empty. Throws Failure.
    explicit ManifestWriter(const QString &path);
    ~ManifestWriter();
    ManifestWriter(const ManifestWriter &) = delete;
    ManifestWriter &operator=(const ManifestWriter &) = delete;

    // Thread-safe; each row reaches the file whole, in one write.
    void write(const ManifestRow &row);

private:
    std::FILE *_file = nullptr;
    std::mutex _mutex;
};

} // namespace cli
