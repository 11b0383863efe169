/*
 * Converts view modes to names and back, with the spellings held in one switch.
 */
#include "modo_vista.h"

QString view_mode_name(ViewMode mode)
{
    switch (mode) {
    case ViewMode::original:
        return QStringLiteral("original");
    case ViewMode::procesada:
        return QStringLiteral("procesada");
    case ViewMode::clahe:
        break;
    }
    return QStringLiteral("clahe");
}

// Compares exactly, case included, so "Clahe" or an empty text gives nullopt.
std::optional<ViewMode> view_mode_from_name(const QString &name)
{
    for (const ViewMode mode : { ViewMode::original, ViewMode::procesada, ViewMode::clahe })
        if (name == view_mode_name(mode))
            return mode;
    return std::nullopt;
}
