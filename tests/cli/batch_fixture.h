#pragma once

// What the batch tests share beside the common helpers: the environment a run gets,
// small fixtures cut from the test photographs, a CSV reader written from the
// format's rules (an oracle independent of the manifest writer), and the reference
// output `restore` (then `clahe`) makes.

#include "../common/cli_run.h"
#include "../common/test_files.h"
#include "../common/waits.h"
#include "funciones/imagen_utils.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <map>
#include <vector>

namespace batch_test {

inline const QString fundus = test_photograph_folder();

// This environment without a Slurm job's variables (the cluster's address stays).
inline QProcessEnvironment clean_environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &key : env.keys())
        if (key.startsWith(QLatin1String("SLURM_")) && key != QLatin1String("SLURM_CONF"))
            env.remove(key);
    return env;
}

// A photograph made small: a crop of its middle resized to `cols` × `rows`, in the
// sample type `depth` (16-bit scaled by 257) and with 1 or 3 channels.
inline cv::Mat small_photo(const QString &name, int cols, int rows, int depth = CV_8U, int channels = 3)
{
    const cv::Mat full = funciones::cv_imread_unicode(fundus + QLatin1Char('/') + name, cv::IMREAD_COLOR);
    if (full.empty())
        return {};
    const cv::Rect middle(full.cols / 6, full.rows / 6, full.cols * 2 / 3, full.rows * 2 / 3);
    cv::Mat small;
    cv::resize(full(middle), small, cv::Size(cols, rows), 0, 0, cv::INTER_AREA);
    if (channels == 1)
        cv::cvtColor(small, small, cv::COLOR_BGR2GRAY);
    if (depth == CV_16U)
        small.convertTo(small, CV_16U, 257.0);
    return small;
}

// RFC 4180: fields separated by commas, rows by line ends; a quoted field may hold
// commas, line ends and doubled quotes.
inline std::vector<QStringList> parse_csv(const QString &text)
{
    std::vector<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    bool any = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                    field += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            any = true;
        } else if (c == QLatin1Char(',')) {
            row << field;
            field.clear();
            any = true;
        } else if (c == QLatin1Char('\n')) {
            row << field;
            rows.push_back(row);
            row.clear();
            field.clear();
            any = false;
        } else if (c != QLatin1Char('\r')) {
            field += c;
            any = true;
        }
    }
    if (any) {
        row << field;
        rows.push_back(row);
    }
    return rows;
}

// Manifest rows as maps from the header's names; the header row must come first and
// only once, however many runs appended to the file.
inline std::vector<std::map<QString, QString>> read_manifest(const QString &path, bool *header_ok = nullptr)
{
    const std::vector<QStringList> rows = parse_csv(QString::fromUtf8(file_bytes(path)));
    std::vector<std::map<QString, QString>> out;
    const QStringList expected { "input", "output", "status", "message", "width", "height", "sample_type", "p", "q",
        "k", "clip", "seconds", "haze", "clarity", "grade" };
    if (header_ok)
        *header_ok = !rows.empty() && rows.front() == expected;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        if (rows[r] == expected && header_ok)
            *header_ok = false;
        std::map<QString, QString> m;
        for (int i = 0; i < expected.size() && i < rows[r].size(); ++i)
            m[expected.at(i)] = rows[r].at(i);
        if (rows[r].size() != expected.size())
            m["__bad"] = "1";
        out.push_back(m);
    }
    return out;
}

// What `restore IN` (then `clahe` of that restoration) writes to a file named like
// `output`, made in `scratch`; empty when a step fails. The restoration goes through
// TIFF, which holds every sample type without loss.
inline QByteArray reference_output(const QString &input, const QString &output, const QStringList &restore_options,
    const QString &clip, const QString &scratch)
{
    const QString ext = funciones::path_extension(output);
    const QString restored = scratch + (clip.isEmpty() ? QStringLiteral("/ref") + ext : QStringLiteral("/ref.tif"));
    if (run_cli(QStringList { "restore", input, restored } + restore_options, clean_environment()).code != 0)
        return {};
    if (clip.isEmpty())
        return file_bytes(restored);
    const QString enhanced = scratch + QStringLiteral("/ref_clahe") + ext;
    if (run_cli({ "clahe", restored, enhanced, "--clip", clip }, clean_environment()).code != 0)
        return {};
    return file_bytes(enhanced);
}

// The same picture in two encoded files: equal samples, whatever else the files record.
inline bool same_pixels(const QByteArray &a, const QByteArray &b)
{
    const cv::Mat x
        = cv::imdecode(cv::Mat(1, a.size(), CV_8U, const_cast<char *>(a.constData())), cv::IMREAD_UNCHANGED);
    const cv::Mat y
        = cv::imdecode(cv::Mat(1, b.size(), CV_8U, const_cast<char *>(b.constData())), cv::IMREAD_UNCHANGED);
    return !x.empty() && x.size() == y.size() && x.type() == y.type() && cv::norm(x, y, cv::NORM_INF) == 0;
}

} // namespace batch_test
