#pragma once

#include <QString>

#include <optional>

class VentanaPrincipal;

// Saves the picture on display (whichever view, whole and at full size, whatever the
// zoom) under a file name the user confirms, suggested from the opened file's name
// and the parameters. The write runs under the busy overlay with "Guardando…" and
// replaces the target in one step.
class ControladorSaveImage {
public:
    explicit ControladorSaveImage(VentanaPrincipal &view);

    // Returns the path as the dialog gave it after a successful write, else a null
    // string (nothing on display, dialog cancelled, or a failure already reported).
    QString save_dialog(const QString &suggested_path = {}, std::optional<double> p = {}, std::optional<double> q = {},
        std::optional<double> k = {}, std::optional<double> clahe_clip = {});

    VentanaPrincipal &view;
    // Folder of the last successful save in this process; null before the first.
    QString last_save_dir;
};
