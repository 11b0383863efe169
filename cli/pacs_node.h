#pragma once

// The options that name how to reach a DICOM node, shared by 'pacs' and
// 'batch --to-pacs': the node itself is AET@HOST:PORT or a name from the clinic's
// configuration file (pacs/node.h); these options adjust it.

#include "pacs/node.h"

#include <QCommandLineParser>
#include <QString>

namespace cli {

// --calling-aet AET, --tls, --tls-ca FILE, --timeout SECONDS.
void add_node_options(QCommandLineParser &parser);

// The node `text` names, with the options given applied; a UsageError when the
// options are wrong, a Failure when the node cannot be resolved.
[[nodiscard]] pacs::Node node_from(const QCommandLineParser &parser, const QString &text);

} // namespace cli
