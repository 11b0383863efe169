#pragma once

#include <QString>

#include <cstddef>
#include <exception>

// The message text of a failure as the job runner passes it on: the exception's own
// text (empty when it carries none), except that memory running out (std::bad_alloc,
// or OpenCV's own failed allocation) is said in Spanish words, never "std::bad_alloc",
// and a failure of the image functions (funciones::ProcessingError) in the window's
// Spanish sentence.
[[nodiscard]] QString texto_de_excepcion(const std::exception_ptr &error);

// The same for a box shown outside the runner (an exception stopped in the event
// loop, a picture that could not be converted): on one line, and a general Spanish
// sentence where the exception says nothing; an image-library failure says so.
[[nodiscard]] QString texto_de_error(const std::exception_ptr &error);

// The sentence for memory that ran out.
[[nodiscard]] QString texto_sin_memoria();

// The sentence for a picture of width × height that cannot be turned into a display
// image: memory ran out, or it is beyond what a display image can hold (2 GB).
[[nodiscard]] QString texto_imagen_no_mostrable(int width, int height);

// The sentence for work refused before it starts because it would need more memory
// than the process may still use; `trabajo` names it ("la restauración").
[[nodiscard]] QString texto_memoria_insuficiente(const QString &trabajo, std::size_t necesita, std::size_t disponible);
