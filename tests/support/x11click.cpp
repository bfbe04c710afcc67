/*
 * Finds a top-level window by its exact geometry and sends it a synthetic left click, press then
 * release, over a display connection that is opened and closed on each call.
 */
#include "x11click.h"

// Xlib's macros clash with Qt's names, so this file includes nothing else of Qt.
#include <X11/Xlib.h>

namespace {

// Only direct children of the root are searched, so their x and y are root coordinates. The first
// viewable child that matches all four values is taken.
Window findWindow(Display *display, const QRect &geometry)
{
    Window rootReturn = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &rootReturn, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable
            && attributes.x == geometry.x() && attributes.y == geometry.y()
            && attributes.width == geometry.width() && attributes.height == geometry.height())
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

void sendButton(Display *display, Window window, const QRect &geometry, const QPoint &pos, bool press)
{
    XEvent event = {};
    XButtonEvent &button = event.xbutton;
    button.type = press ? ButtonPress : ButtonRelease;
    button.display = display;
    button.window = window;
    button.root = DefaultRootWindow(display);
    button.time = CurrentTime;
    button.x = pos.x();
    button.y = pos.y();
    button.x_root = geometry.x() + pos.x();
    button.y_root = geometry.y() + pos.y();
    // The release reports Button1 as held, as a real release does, while the press reports no
    // button held.
    button.state = press ? 0 : Button1Mask;
    button.button = Button1;
    button.same_screen = True;
    // An empty event mask delivers the event to the client that created the window.
    XSendEvent(display, window, False, 0, &event);
}

} // namespace

bool clickTopLevelWindow(const QRect &geometry, const QPoint &pos)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const Window window = findWindow(display, geometry);
    if (window) {
        sendButton(display, window, geometry, pos, true);
        sendButton(display, window, geometry, pos, false);
        // XSync makes sure both events reach the server before the connection closes.
        XSync(display, False);
    }
    XCloseDisplay(display);
    return window != 0;
}
