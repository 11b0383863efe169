#pragma once

// A DICOM node (an archive) as the user names it: "AET@HOST:PORT" on the command line,
// or the name of a section of the clinic's read-only file
// $XDG_CONFIG_HOME/lumora/pacs.ini (~/.config/lumora/pacs.ini when unset):
//
//   [archive]
//   host = pacs.example.org
//   port = 11112
//   ; the called AE title, and optionally our own (LUMORA when absent)
//   aet = ARCHIVE
//   calling_aet = LUMORA
//   ; optional: DICOM over TLS, the node's certificate checked against tls_ca, and
//   ; our own certificate and key when the node asks for one
//   tls = true
//   tls_ca = /etc/ssl/clinic-ca.pem
//   tls_certificate = /etc/ssl/lumora.pem
//   tls_key = /etc/ssl/lumora.key
//   ; optional: seconds allowed for each step (connecting, negotiating, each message)
//   timeout = 30
//
// Nothing is ever written to that file, and nothing is kept between runs.

#include <QString>
#include <QStringList>

#include <stdexcept>
#include <vector>

namespace pacs {

// A networking failure, in one line that names no patient (only titles, hosts,
// ports, UIDs and statuses).
class Error : public std::runtime_error {
public:
    explicit Error(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
};

inline constexpr const char *default_calling_aet = "LUMORA";
inline constexpr int default_timeout_seconds = 30;

struct Node {
    QString name; // the configuration's section, empty for a node typed as AET@HOST:PORT
    QString called_aet;
    QString host;
    int port = 0;
    QString calling_aet = QString::fromLatin1(default_calling_aet);
    bool tls = false;
    QString tls_ca;
    QString tls_certificate;
    QString tls_key;
    int timeout_seconds = default_timeout_seconds;

    // "AET@HOST:PORT", for messages.
    [[nodiscard]] QString address() const;
};

// The configuration file's path ($XDG_CONFIG_HOME/lumora/pacs.ini).
[[nodiscard]] QString configuration_path();

// The nodes the configuration file names, in its order; none when it is missing. An
// unreadable or invalid section is an Error naming the file and the section.
[[nodiscard]] std::vector<Node> configured_nodes();

// "AET@HOST:PORT" parsed (the AE title 1 to 16 characters of printable ASCII without
// backslash, the port 1 to 65535), or an Error saying what is wrong.
[[nodiscard]] Node parse_address(const QString &text);

// `text` as an address when it holds an '@', otherwise the configured node of that
// name; an Error when neither.
[[nodiscard]] Node resolve_node(const QString &text);

// 1 to 16 printable ASCII characters, no backslash, not all blanks.
[[nodiscard]] bool valid_ae_title(const QString &aet);

} // namespace pacs
