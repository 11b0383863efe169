#pragma once

// The restoration's parameters as every picture starts out: the window's sliders
// begin there and go back there for each opened picture, and the command-line tool
// takes them when an option is not given.

namespace funciones {

inline constexpr double default_p = 0.34;
inline constexpr double default_q = 0.6;
inline constexpr double default_k = 0.07;

} // namespace funciones
