#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <memory>

class VentanaPrincipal;
namespace funciones {
struct DicomSource;
}

// Brings an image file into the application: the open dialog, reading and decoding,
// turning it into a BGR image shown in the viewer as the "original" view, and the
// sorted list of image files of its folder for stepping to the previous or next one.
// Shows its own error message; starts no computation.
class ControladorOpenImage {
public:
    explicit ControladorOpenImage(VentanaPrincipal &view);

    // Each returns the loaded path, or a null string when nothing was loaded (dialog
    // cancelled, no such neighbour, or a file that could not be read, which has then
    // been reported). A failed load changes nothing.
    QString open_dialog();
    QString load_image_from_path(const QString &file_path, bool rebuild_folder_list = false);
    QString navigate_prev();
    QString navigate_next();

    bool has_prev() const;
    bool has_next() const;

    // The extensions the open dialog offers (image_file_extensions), compared in lower case.
    static bool _is_supported_image(const QString &path);
    // Absolute, textually normalised (no symbolic links followed), lower case with
    // native separators where paths ignore case: two paths name the same file when
    // their normal forms are equal.
    static QString _norm_path(const QString &path);

    VentanaPrincipal &view;
    QString last_open_dir;
    QString file_path;
    QStringList folder_images;
    int current_index = -1;
    cv::Mat img_bgr;
    // What a saved result keeps of the current file: its colour profile, and for a
    // DICOM file its attributes (for a DICOM result) and how many frames it holds.
    QByteArray icc_profile;
    std::shared_ptr<const funciones::DicomSource> dicom_source;
    int frames = 1;

private:
    void _build_folder_image_list(const QString &selected_file);
};
