#pragma once

#include "funciones/escritura/guardado.h"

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
    // `context` says how the picture on display was made (recorded inside the file)
    // and what it keeps of its source: the colour profile, and the DICOM attributes a
    // ".dcm" file needs (refused, with the reason, for a picture not opened from one).
    QString save_dialog(const QString &suggested_path = {}, std::optional<double> p = {}, std::optional<double> q = {},
        std::optional<double> k = {}, std::optional<double> clahe_clip = {},
        const funciones::SaveContext &context = {});

    VentanaPrincipal &view;
    // Folder of the last successful save in this process; null before the first.
    QString last_save_dir;
};
