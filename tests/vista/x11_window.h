#pragma once

// The few X11 calls the program test needs, kept apart because Xlib's macros
// (None, Bool, Status, …) clash with Qt's headers. Both use $DISPLAY.

#include <vector>

namespace x11_window {

// Side lengths of the square images in the window's _NET_WM_ICON property, in
// the order stored; empty when the window has no icon.
std::vector<int> icon_sizes(unsigned long window);

// Asks the window to close, as a window manager's close button does
// (WM_DELETE_WINDOW). Returns false if the display cannot be opened.
bool request_close(unsigned long window);

} // namespace x11_window
