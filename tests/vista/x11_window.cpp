/*
 * Talks to the X server over connections of its own, to read a window's icon sizes, ask it to
 * close and count key presses. icon_sizes and request_close open a display for one call and drop
 * it on return, while KeyPresses keeps one open along with a growing record that wait_for adds to
 * and counts from. When the display cannot be opened, the result is an empty list or false.
 */
#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <poll.h>

namespace x11_window {

namespace {

struct DisplayCloser {
    void operator()(Display *d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

} // namespace

std::vector<int> icon_sizes(unsigned long window)
{
    std::vector<int> sizes;
    const DisplayPtr display(XOpenDisplay(nullptr));
    if (!display)
        return sizes;
    const Atom net_wm_icon = XInternAtom(display.get(), "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    // Read all of it: the 256-pixel image alone is 65,538 items.
    const int status = XGetWindowProperty(
        display.get(), window, net_wm_icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &count, &remaining, &data);
    if (status != Success || !data)
        return sizes;
    // Format 32 comes back as an array of long, whatever its width.
    const auto *items = reinterpret_cast<const long *>(data);
    unsigned long i = 0;
    // An image is its width, its height, then w * h pixels: a 16 by 16 one at item 0 moves i to
    // 258, where the next width stands.
    while (i + 2 <= count) {
        const long w = items[i];
        const long h = items[i + 1];
        if (w <= 0 || h <= 0)
            break;
        if (w == h)
            sizes.push_back(static_cast<int>(w));
        i += 2 + static_cast<unsigned long>(w * h);
    }
    XFree(data);
    return sizes;
}

bool request_close(unsigned long window)
{
    const DisplayPtr display(XOpenDisplay(nullptr));
    if (!display)
        return false;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers to the client that created the window, whatever
    // events it selected.
    XSendEvent(display.get(), window, False, NoEventMask, &event);
    XFlush(display.get());
    return true;
}

struct KeyPresses::Connection {
    DisplayPtr display;
    std::vector<unsigned int> keycodes; // of each press seen, in order
};

KeyPresses::KeyPresses(unsigned long window)
    : _x(std::make_unique<Connection>())
{
    _x->display.reset(XOpenDisplay(nullptr));
    if (!_x->display)
        return;
    XSelectInput(_x->display.get(), window, KeyPressMask);
    // In force at the server before the caller presses anything.
    XSync(_x->display.get(), False);
}

// Defaulted here, where Connection is complete, as unique_ptr needs to delete it.
KeyPresses::~KeyPresses() = default;

bool KeyPresses::wait_for(const char *keysym, int count, int bound_ms)
{
    Display *display = _x->display.get();
    if (!display)
        return false;
    const unsigned int key = XKeysymToKeycode(display, XStringToKeysym(keysym));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress)
                _x->keycodes.push_back(event.xkey.keycode);
        }
        // Presses taken in by earlier calls still count: after a wait for 3, a wait for 5 needs
        // two more. Tested before the deadline, so a bound of 0 still sees what has already
        // arrived.
        if (std::count(_x->keycodes.cbegin(), _x->keycodes.cend(), key) >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd connection { ConnectionNumber(display), POLLIN, 0 };
        // Wakes early when events arrive; otherwise a false can come some 50 ms past the bound.
        poll(&connection, 1, 50);
    }
}

} // namespace x11_window
