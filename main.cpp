#include "controladores/aplicacion.h"
#include "controladores/arranque.h"
#include "controladores/controlador_general.h"
#include "controladores/controlador_pacs.h"
#include "vista/ventana_principal.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QTimer>

namespace {

// A resource under the absolute current working directory, whether or not the file
// exists. The program is built as an ordinary executable, never unpacked from a
// single-file package, so the working folder is where its resources are looked for
// first; arranque::icon_path then falls back to the installed data folder, found
// from the executable's folder.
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
    // The archive's dialog, retrieval and sending, on the same window.
    ControladorPacs archive(window, controller);

    window.show();
    // `lumora PATH`: opened once the window is up, so an unreadable file's error box
    // appears over it. The toolkit has already taken the arguments meant for it.
    const QString start_image = arranque::image_path_from_arguments(QCoreApplication::arguments());
    if (!start_image.isEmpty())
        QTimer::singleShot(0, &window, [&controller, start_image] { controller.open_path(start_image); });
    return app.exec();
}
