#pragma once

// The few X11 calls the program test needs, kept apart because Xlib's macros
// (None, Bool, Status, …) clash with Qt's headers. Both use $DISPLAY.

#include <memory>
#include <vector>

namespace x11_window {

// Side lengths of the square images in the window's _NET_WM_ICON property, in
// the order stored; empty when the window has no icon.
std::vector<int> icon_sizes(unsigned long window);

// Asks the window to close, as a window manager's close button does
// (WM_DELETE_WINDOW). Returns false if the display cannot be opened.
bool request_close(unsigned long window);

// The key presses the X server sends to `window`, seen through a connection of our
// own beside the program's (any number of clients may watch a window's keys): lets
// a test wait until a held key has really repeated, however late a busy server
// repeats it. Watching starts at construction.
class KeyPresses {
public:
    explicit KeyPresses(unsigned long window);
    ~KeyPresses();
    KeyPresses(const KeyPresses &) = delete;
    KeyPresses &operator=(const KeyPresses &) = delete;

    // True once `count` presses of the key named `keysym` (as xdotool names keys, e.g.
    // "space") have arrived since construction; false if `bound_ms` pass first.
    bool wait_for(const char *keysym, int count, int bound_ms);

private:
    struct Connection;
    std::unique_ptr<Connection> _x;
};

} // namespace x11_window
