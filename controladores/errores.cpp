#include "errores.h"

#include "funciones/base/memoria.h"
#include "funciones/base/motivos.h"

#include <opencv2/core.hpp>

QString texto_sin_memoria()
{
    return QStringLiteral("No hay memoria suficiente para completar la operación. "
                          "Pruebe con una imagen más pequeña o cierre otros programas.");
}

QString texto_de_excepcion(const std::exception_ptr &error)
{
    if (funciones::is_out_of_memory(error))
        return texto_sin_memoria();
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const funciones::ProcessingError &e) {
        return funciones::processing_error_reason_es(e.kind());
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
    }
    return {};
}

QString texto_de_error(const std::exception_ptr &error)
{
    if (funciones::is_out_of_memory(error))
        return texto_sin_memoria();
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const cv::Exception &e) {
        return QStringLiteral("Error interno de la biblioteca de imágenes: %1")
            .arg(QString::fromStdString(e.err).simplified());
    } catch (const funciones::ProcessingError &e) {
        return funciones::processing_error_reason_es(e.kind());
    } catch (const std::exception &e) {
        const QString text = QString::fromLocal8Bit(e.what()).simplified();
        if (!text.isEmpty())
            return text;
    } catch (...) {
    }
    return QStringLiteral("Se produjo un error inesperado y la operación se interrumpió.");
}

QString texto_imagen_no_mostrable(int width, int height)
{
    return QStringLiteral("No se puede mostrar la imagen de %1 × %2 píxeles: no hay memoria suficiente o supera "
                          "el tamaño que admite la pantalla.")
        .arg(width)
        .arg(height);
}

QString texto_memoria_insuficiente(const QString &trabajo, std::size_t necesita, std::size_t disponible)
{
    // The three strings go in with one call, so a "%2" inside `trabajo` would not be taken for a
    // placeholder.
    return QStringLiteral("Memoria insuficiente: %1 necesita %2 y solo hay %3 disponibles.")
        .arg(trabajo, funciones::format_bytes(necesita), funciones::format_bytes(disponible));
}
