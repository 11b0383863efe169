#include "node.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace pacs {

namespace {

bool valid_aet(const QString &aet)
{
    if (aet.isEmpty() || aet.size() > 16 || aet.trimmed().isEmpty())
        return false;
    for (const QChar c : aet)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E || c == QLatin1Char('\\'))
            return false;
    return true;
}

int parse_port(const QString &text)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    return ok && port > 0 && port <= 65535 ? port : 0;
}

bool parse_bool(const QString &text, bool *value)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("1")
        || t == QLatin1String("on")) {
        *value = true;
        return true;
    }
    if (t.isEmpty() || t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("0")
        || t == QLatin1String("off")) {
        *value = false;
        return true;
    }
    return false;
}

} // namespace

QString Node::address() const
{
    return QStringLiteral("%1@%2:%3").arg(called_aet, host).arg(port);
}

QString configuration_path()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/lumora/pacs.ini");
}

std::vector<Node> configured_nodes()
{
    const QString path = configuration_path();
    if (!QFileInfo::exists(path))
        return {};
    if (!QFileInfo(path).isReadable())
        throw Error(QStringLiteral("%1: cannot be read").arg(path));
    // Read only: QSettings writes back only what is set through it, and nothing is.
    const QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        throw Error(QStringLiteral("%1: not a valid configuration file").arg(path));
    std::vector<Node> nodes;
    for (const QString &group : ini.childGroups()) {
        const auto value
            = [&](const char *key) { return ini.value(group + QLatin1Char('/') + QLatin1String(key)).toString(); };
        const auto bad
            = [&](const QString &what) { return Error(QStringLiteral("%1: node '%2': %3").arg(path, group, what)); };
        Node node;
        node.name = group;
        node.host = value("host").trimmed();
        if (node.host.isEmpty())
            throw bad(QStringLiteral("host is missing"));
        node.port = parse_port(value("port"));
        if (node.port == 0)
            throw bad(QStringLiteral("port must be a number from 1 to 65535"));
        node.called_aet = value("aet").trimmed();
        if (!valid_aet(node.called_aet))
            throw bad(QStringLiteral("aet must be 1 to 16 printable characters"));
        const QString calling = value("calling_aet").trimmed();
        if (!calling.isEmpty()) {
            if (!valid_aet(calling))
                throw bad(QStringLiteral("calling_aet must be 1 to 16 printable characters"));
            node.calling_aet = calling;
        }
        if (!parse_bool(value("tls"), &node.tls))
            throw bad(QStringLiteral("tls must be true or false"));
        node.tls_ca = value("tls_ca").trimmed();
        node.tls_certificate = value("tls_certificate").trimmed();
        node.tls_key = value("tls_key").trimmed();
        if (node.tls_certificate.isEmpty() != node.tls_key.isEmpty())
            throw bad(QStringLiteral("tls_certificate and tls_key go together"));
        const QString timeout = value("timeout").trimmed();
        if (!timeout.isEmpty()) {
            bool ok = false;
            node.timeout_seconds = timeout.toInt(&ok);
            if (!ok || node.timeout_seconds <= 0 || node.timeout_seconds > 3600)
                throw bad(QStringLiteral("timeout must be a number of seconds from 1 to 3600"));
        }
        nodes.push_back(node);
    }
    return nodes;
}

Node parse_address(const QString &text)
{
    const int at = text.indexOf(QLatin1Char('@'));
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (at <= 0 || colon < at + 2)
        throw Error(QStringLiteral("'%1' is not a node: expected AET@HOST:PORT or a name from %2")
                        .arg(text, configuration_path()));
    Node node;
    node.called_aet = text.left(at);
    node.host = text.mid(at + 1, colon - at - 1);
    node.port = parse_port(text.mid(colon + 1));
    if (!valid_aet(node.called_aet))
        throw Error(QStringLiteral("'%1': the AE title must be 1 to 16 printable characters").arg(text));
    if (node.port == 0)
        throw Error(QStringLiteral("'%1': the port must be a number from 1 to 65535").arg(text));
    return node;
}

Node resolve_node(const QString &text)
{
    if (text.contains(QLatin1Char('@')))
        return parse_address(text);
    for (const Node &node : configured_nodes())
        if (node.name == text)
            return node;
    throw Error(
        QStringLiteral("no node '%1': expected AET@HOST:PORT or a name from %2").arg(text, configuration_path()));
}

bool valid_ae_title(const QString &aet)
{
    return valid_aet(aet);
}

} // namespace pacs
