#pragma once

// The independent judges of a written DICOM file: pydicom (through
// tests/dicom/dicom_tool.py) for its attributes and pixels, and dicom3tools'
// dciodvfy for what the standard requires.

#include "test_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

// pydicom's view of a file: attributes as JSON, pixels as stored (RGB interleaved).
struct Described {
    QJsonObject attributes;
    cv::Mat pixels; // in OpenCV's order: grey, or BGR
    bool ok = false;
};

inline Described describe(const QString &path, const QString &scratch)
{
    Described d;
    const QString raw = scratch + QStringLiteral("/pixels.raw");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral(LUMORA_SOURCE_DIR "/tests/dicom/dicom_tool.py"), QStringLiteral("describe"), path, raw });
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        qWarning("pydicom: %s", python.readAllStandardError().constData());
        return d;
    }
    d.attributes = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    const QJsonArray shape = d.attributes.value(QStringLiteral("Shape")).toArray();
    const bool sixteen = d.attributes.value(QStringLiteral("Dtype")).toString() == QLatin1String("uint16");
    const int channels = shape.size() == 3 ? shape.at(2).toInt() : 1;
    const QByteArray bytes = file_bytes(raw);
    if (shape.size() < 2) { // pixels pydicom cannot decode without plug-ins
        d.ok = !d.attributes.isEmpty();
        return d;
    }
    cv::Mat pixels(shape.at(0).toInt(), shape.at(1).toInt(), CV_MAKETYPE(sixteen ? CV_16U : CV_8U, channels));
    if (static_cast<std::size_t>(bytes.size()) != pixels.total() * pixels.elemSize())
        return d;
    std::memcpy(pixels.data, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (channels == 3)
        cv::cvtColor(pixels, pixels, cv::COLOR_RGB2BGR);
    d.pixels = pixels;
    d.ok = true;
    return d;
}

// dciodvfy's error lines (warnings are advice; errors break the standard).
inline QStringList validator_errors(const QString &path)
{
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(QStringLiteral("dciodvfy"), { path });
    if (!check.waitForFinished(60000))
        return { QStringLiteral("dciodvfy did not finish") };
    QStringList errors;
    const QStringList lines = QString::fromLocal8Bit(check.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines)
        if (line.startsWith(QLatin1String("Error")))
            errors << line;
    return errors;
}
