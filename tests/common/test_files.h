#pragma once

// Whole files as bytes, and bytes edited to make damaged or lying inputs.

#include <QByteArray>
#include <QFile>
#include <QString>

#ifdef LUMORA_FUNDUS_DIR
// The shared folder of real fundus photographs the tests read in place, and one of
// them by file name.
inline QString test_photograph_folder()
{
    return QStringLiteral(LUMORA_FUNDUS_DIR);
}

inline QString test_photograph(const QString &name)
{
    return test_photograph_folder() + QLatin1Char('/') + name;
}
#endif

// Empty when the file cannot be read.
inline QByteArray file_bytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool write_file_bytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Sets the frame size a JPEG's header claims (baseline or progressive), leaving the
// rest alone; empty when the bytes hold no such header.
inline QByteArray with_jpeg_size(QByteArray bytes, int width, int height)
{
    for (int i = 2; i + 9 < bytes.size(); ++i) {
        const auto marker = static_cast<unsigned char>(bytes[i + 1]);
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            bytes[i + 5] = static_cast<char>(height >> 8);
            bytes[i + 6] = static_cast<char>(height & 0xFF);
            bytes[i + 7] = static_cast<char>(width >> 8);
            bytes[i + 8] = static_cast<char>(width & 0xFF);
            return bytes;
        }
    }
    return {};
}
