#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <memory>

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
    XSendEvent(display.get(), window, False, NoEventMask, &event);
    XFlush(display.get());
    return true;
}

} // namespace x11_window
