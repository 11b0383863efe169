#include "aplicacion.h"

#include "errores.h"

#include <QMessageBox>
#include <QThread>
#include <QWidget>

#include <exception>

AplicacionLumora::AplicacionLumora(int &argc, char **argv)
    : QApplication(argc, argv)
{
}

bool AplicacionLumora::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ++_caught;
        const QString text = texto_de_error(std::current_exception());
        qWarning("Error atrapado en el bucle de eventos: %s", qUtf8Printable(text));
        // Events of other threads pass here too; only this one may show a box.
        if (QThread::currentThread() == thread())
            report(text);
        else
            QMetaObject::invokeMethod(
                this, [this, text] { report(text); }, Qt::QueuedConnection);
    }
    return false;
}

void AplicacionLumora::report(const QString &text)
{
    if (_reporting)
        return;
    _reporting = true;
    try {
        QMessageBox::critical(activeWindow(), QStringLiteral("Error"), text);
    } catch (...) {
        // Not even the box could be made (memory is that short); the warning above
        // is all that can be done, and the loop goes on.
    }
    _reporting = false;
}
