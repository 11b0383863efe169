#include "controladores/aplicacion.h"
#include "controladores/arranque.h"
#include "controladores/controlador_general.h"
#include "vista/ventana_principal.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QTimer>

namespace {

// The icon folder is resolved against the absolute current working directory,
// not the executable's folder: this program never runs as a self-unpacking
// package, so there is no unpack folder to prefer. The path is returned whether
// or not the file exists.
QString resource_path(const QString &relative_path)
{
    return QDir::currentPath() + QDir::separator() + relative_path;
}

} // namespace

int main(int argc, char *argv[])
{
    // Catches what escapes an event handler, so that no failure ends the program.
    AplicacionLumora app(argc, argv);

    // A missing or unreadable file gives an empty icon; the program runs without one.
    // An installed copy started elsewhere finds the icon in its data folder.
    const QIcon icon(
        arranque::icon_path(resource_path(QStringLiteral("icon") + QDir::separator() + QStringLiteral("mi_icono.ico")),
            QCoreApplication::applicationDirPath()));
    QApplication::setWindowIcon(icon);

    VentanaPrincipal window;
    window.setWindowIcon(icon);

    // Connects the views' signals and disables navigation and enhancement; kept
    // until the event loop has returned.
    ControladorGeneral controller(window);

    window.show();
    // `lumora PATH`: opened once the window is up, so an unreadable file's error box
    // appears over it. The toolkit has already taken the arguments meant for it.
    const QString start_image = arranque::image_path_from_arguments(QCoreApplication::arguments());
    if (!start_image.isEmpty())
        QTimer::singleShot(0, &window, [&controller, start_image] { controller.open_path(start_image); });
    return app.exec();
}
