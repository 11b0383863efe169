#pragma once

// The standard error output shared between this program's own messages and the
// libraries that print theirs there with no way to stop them (the JPEG decoders
// inside GDCM write libjpeg's warnings to stdio's stderr). While a library that may
// print runs, the descriptor points at /dev/null; a message of ours waits until none
// runs, and holds new ones off meanwhile, so it is never lost. Sanitizer reports
// keep going to the real output throughout.

namespace funciones {

// While one exists, anything written to file descriptor 2 is dropped. Any number
// exist at once, on any threads.
class LibraryOutputSilenced {
public:
    LibraryOutputSilenced();
    ~LibraryOutputSilenced();
    LibraryOutputSilenced(const LibraryOutputSilenced &) = delete;
    LibraryOutputSilenced &operator=(const LibraryOutputSilenced &) = delete;
};

// Held while this program writes to stderr: none of the above exists meanwhile.
class ErrorOutputTurn {
public:
    ErrorOutputTurn();
    ~ErrorOutputTurn();
    ErrorOutputTurn(const ErrorOutputTurn &) = delete;
    ErrorOutputTurn &operator=(const ErrorOutputTurn &) = delete;
};

} // namespace funciones
