#include "nombres.h"

#include <QFile>

#include <sys/stat.h>

namespace funciones {

namespace {

// A lone low surrogate of decode_native_name's range: one byte that was not UTF-8.
bool escaped_byte(const QString &name, int i)
{
    const char16_t c = name.at(i).unicode();
    return c >= 0xDC80 && c <= 0xDCFF && !(i > 0 && name.at(i - 1).isHighSurrogate());
}

} // namespace

QString decode_native_name(const QByteArray &bytes)
{
    const QString text = QFile::decodeName(bytes);
    if (QFile::encodeName(text) == bytes)
        return text;
    QString out;
    const int n = bytes.size();
    for (int i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const int length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (length > 0 && i + length <= n) {
            const QByteArray piece = bytes.mid(i, length);
            const QString decoded = QString::fromUtf8(piece);
            if (decoded.toUtf8() == piece) {
                out += decoded;
                i += length;
                continue;
            }
        }
        out += QChar(static_cast<char16_t>(0xDC00 + c));
        ++i;
    }
    return out;
}

bool name_is_undecodable(const QString &name)
{
    for (int i = 0; i < name.size(); ++i)
        if (escaped_byte(name, i))
            return true;
    return false;
}

QString printable_name(const QString &name)
{
    if (!name_is_undecodable(name))
        return name;
    QString out;
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (escaped_byte(name, i))
            out += QStringLiteral("\\x") + QString::number(c.unicode() - 0xDC00, 16).toUpper();
        else
            out += c;
    }
    return out;
}

QString undecodable_name_reason()
{
    return QStringLiteral("its name is not valid UTF-8 (\\xNN marks each byte that is not)");
}

std::optional<FileId> file_id(const QString &path)
{
    if (path.isEmpty() || name_is_undecodable(path))
        return std::nullopt;
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileId { st.st_dev, st.st_ino };
}

bool same_file(const QString &a, const QString &b)
{
    const auto id_a = file_id(a);
    return id_a && id_a == file_id(b);
}

} // namespace funciones
