#pragma once

// Names of pictures as the system gives them: bytes that may not be valid text, and
// the identity of a file behind its many spellings (links, "./", ".."). Every front
// end reads and writes pictures through these, so a name is recognised the same way
// by all of them.

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace funciones {

// A name from the system (an argument, a folder entry, a line of a list) as text. A
// name the locale's encoding does not give back byte for byte (a Latin-1 name in a
// UTF-8 locale) keeps its valid UTF-8 parts, and each byte that is not becomes a lone
// surrogate U+DC80 … U+DCFF, which no valid name decodes to: such a name is kept and
// recognised below, never silently turned into another file's name.
[[nodiscard]] QString decode_native_name(const QByteArray &bytes);

// True for a name decode_native_name could not decode: the program cannot open it.
[[nodiscard]] bool name_is_undecodable(const QString &name);

// The name for messages and the manifest: each undecodable byte as \xNN.
[[nodiscard]] QString printable_name(const QString &name);

// Why a name decode_native_name could not decode is refused: "its name is not valid
// UTF-8 (…)".
[[nodiscard]] QString undecodable_name_reason();

// A file as the system knows it: the same for every path that reaches it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId &a, const FileId &b) { return a.device == b.device && a.inode == b.inode; }
    friend bool operator!=(const FileId &a, const FileId &b) { return !(a == b); }
};

// The file `path` leads to, links followed; none when it does not exist.
[[nodiscard]] std::optional<FileId> file_id(const QString &path);

// True when both paths lead to one existing file.
[[nodiscard]] bool same_file(const QString &a, const QString &b);

} // namespace funciones
