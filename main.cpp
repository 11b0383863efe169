#include "vista/ventana_principal.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    VentanaPrincipal window;
    window.show();
    return app.exec();
}
