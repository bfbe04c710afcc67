/*
 * Implements the Windows-style window, pixel-format and context calls over one shared Xlib
 * connection and GLX. acquireDisplay and releaseDisplay count users of that connection: each
 * window and each render context holds one count, and the last release syncs, closes it and
 * restores the X error handler that was there before. A call that sends requests notes s_errors
 * first, then errorsSince waits for the server so that any refusal counted by onXError turns into
 * failure of that call. The usual order is registerClass, createWindow, getDC, choosePixelFormat,
 * setPixelFormat, createContext, makeCurrent; setPixelFormat may replace the X window, so its id
 * is always read through the Window.
 */
#include "glwindow.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace zvgl {

// The layer's window handle. colormap is non-zero only after setPixelFormat built a replacement
// window, visual starts as the default visual's info, and hasFormat stops a second setPixelFormat.
struct Window
{
    ::Window id = 0;
    Colormap colormap = 0;
    XVisualInfo visual = {};
    bool hasFormat = false;
    std::string name;
};

struct DeviceContext
{
    // Holds only the window pointer, so a window replaced by setPixelFormat is still the drawable
    // used through it.
    Window *window = nullptr;
};

struct RenderContext
{
    GLXContext context = nullptr;
};

namespace {
constexpr unsigned DefaultWidth = 640; // what CW_USEDEFAULT leaves to the system
constexpr unsigned DefaultHeight = 480;

std::mutex s_classMutex;
// Class name to atom, guarded by s_classMutex; the display state below has no lock.
std::map<std::string, std::uint16_t> s_classes;
std::uint16_t s_nextAtom = 0xC000; // the range Windows uses for registered classes

// The layer's one X connection, counted by the windows and contexts made on it.
Display *s_display = nullptr;
// createWindow and createContext each add one; the connection closes when it falls back to zero.
int s_displayUsers = 0;
int (*s_previousErrorHandler)(Display *, XErrorEvent *) = nullptr;
// Never reset while the connection is open: callers compare it before and after their requests.
int s_errors = 0;

int onXError(Display *display, XErrorEvent *event)
{
    // Returning instead of ending the process is what lets errorsSince report the refusal to the
    // caller.
    if (display == s_display) {
        ++s_errors;
        return 0;
    }
    return s_previousErrorHandler ? s_previousErrorHandler(display, event) : 0;
}

bool acquireDisplay()
{
    if (!s_display) {
        // A busy server may drop a new connection for a moment; that is not "no display".
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Cleared so that a stale errno from earlier code is not taken for a transient
            // failure.
            errno = 0;
            s_display = XOpenDisplay(nullptr);
            if (s_display || (errno != EAGAIN && errno != ECONNRESET && errno != EINTR))
                break;
            ::usleep(20000);
        }
        if (!s_display)
            return false;
        s_errors = 0;
        // Installed only when the connection opens; the previous handler is kept for other
        // connections and for restoring on close.
        s_previousErrorHandler = XSetErrorHandler(onXError);
    }
    ++s_displayUsers;
    return true;
}

void releaseDisplay()
{
    if (!s_display || --s_displayUsers > 0)
        return;
    // Syncing first lets errors from the last requests reach onXError while it is still installed.
    XSync(s_display, False);
    XCloseDisplay(s_display);
    s_display = nullptr;
    s_displayUsers = 0;
    XSetErrorHandler(s_previousErrorHandler);
    s_previousErrorHandler = nullptr;
}

// Waits for the server's answer to every request so far: true when one of them was refused.
bool errorsSince(int before)
{
    // Errors come back asynchronously; without this round trip a refused request would only be
    // counted during some later call.
    XSync(s_display, False);
    return s_errors != before;
}

::Window createXWindow(Visual *visual, int depth, Colormap colormap, const std::string &name)
{
    XSetWindowAttributes attributes = {};
    unsigned long mask = 0;
    // Only a replacement window for a non-default visual gets its own colormap; without one the
    // window takes the parent's.
    if (colormap) {
        attributes.colormap = colormap;
        attributes.border_pixel = 0;
        mask = CWColormap | CWBorderPixel;
    }
    const ::Window id = XCreateWindow(s_display, DefaultRootWindow(s_display), 0, 0, DefaultWidth,
                                      DefaultHeight, 0, depth, InputOutput, visual, mask, &attributes);
    if (id)
        XStoreName(s_display, id, name.c_str());
    return id;
}

bool classRegistered(const char *className)
{
    std::lock_guard<std::mutex> lock(s_classMutex);
    return className && s_classes.count(className) > 0;
}

// Example: RGBA, alpha 8, depth 24, stencil 8, double-buffered gives GLX_RGBA, GLX_ALPHA_SIZE 8,
// GLX_DOUBLEBUFFER, GLX_DEPTH_SIZE 24, GLX_STENCIL_SIZE 8, None. The per-channel sizes are not
// asked for.
std::vector<int> visualAttributes(const PixelFormatDescriptor &descriptor, bool doubleBuffer)
{
    std::vector<int> attributes;
    if (descriptor.iPixelType == PFD_TYPE_RGBA) {
        attributes.push_back(GLX_RGBA);
        if (descriptor.cAlphaBits)
            attributes.insert(attributes.end(), {GLX_ALPHA_SIZE, descriptor.cAlphaBits});
    } else {
        // Colour-index visuals are chosen by total buffer size, the only place cColorBits is used.
        attributes.insert(attributes.end(), {GLX_BUFFER_SIZE, descriptor.cColorBits});
    }
    if (doubleBuffer)
        attributes.push_back(GLX_DOUBLEBUFFER);
    if (descriptor.cDepthBits)
        attributes.insert(attributes.end(), {GLX_DEPTH_SIZE, descriptor.cDepthBits});
    if (descriptor.cStencilBits)
        attributes.insert(attributes.end(), {GLX_STENCIL_SIZE, descriptor.cStencilBits});
    attributes.push_back(None);
    return attributes;
}
} // namespace

std::uint16_t registerClass(const char *className)
{
    if (!className)
        return 0;
    std::lock_guard<std::mutex> lock(s_classMutex);
    // A duplicate name keeps its first atom and gets 0, the same value as a null name.
    if (s_classes.count(className))
        return 0;
    const std::uint16_t atom = s_nextAtom++;
    // After 0xFFFF is handed out the counter wraps to 0 and restarts at 0xC000, so a new name
    // never gets 0.
    if (s_nextAtom == 0)
        s_nextAtom = 0xC000;
    s_classes.emplace(className, atom);
    return atom;
}

bool unregisterClass(const char *className)
{
    if (!className)
        return false;
    std::lock_guard<std::mutex> lock(s_classMutex);
    return s_classes.erase(className) > 0;
}

Window *createWindow(const char *className, const char *windowName)
{
    if (!classRegistered(className) || !acquireDisplay())
        return nullptr;

    auto *window = new Window;
    window->name = windowName ? windowName : "";
    const int screen = DefaultScreen(s_display);
    XVisualInfo wanted = {};
    // The default visual is recorded so that setPixelFormat can tell whether the chosen visual
    // needs a new window.
    wanted.visualid = XVisualIDFromVisual(DefaultVisual(s_display, screen));
    int found = 0;
    if (XVisualInfo *info = XGetVisualInfo(s_display, VisualIDMask, &wanted, &found)) {
        window->visual = *info;
        XFree(info);
    }

    const int before = s_errors;
    window->id = createXWindow(CopyFromParent, CopyFromParent, 0, window->name);
    if (!window->id || errorsSince(before)) {
        // destroyWindow also gives back the display count acquireDisplay took above.
        destroyWindow(window);
        return nullptr;
    }
    return window;
}

bool destroyWindow(Window *window)
{
    if (!window)
        return false;
    if (window->id)
        XDestroyWindow(s_display, window->id);
    if (window->colormap)
        XFreeColormap(s_display, window->colormap);
    delete window;
    // Released after the X resources are freed, because the connection may close here.
    releaseDisplay();
    return true;
}

DeviceContext *getDC(Window *window)
{
    if (!window || !window->id)
        return nullptr;
    // Every call allocates a new one, which only releaseDC frees.
    auto *deviceContext = new DeviceContext;
    deviceContext->window = window;
    return deviceContext;
}

int releaseDC(Window *window, DeviceContext *deviceContext)
{
    // A device context passed with a window other than its own is not freed.
    if (!window || !deviceContext || deviceContext->window != window)
        return 0;
    delete deviceContext;
    return 1;
}

int choosePixelFormat(DeviceContext *deviceContext, const PixelFormatDescriptor *descriptor)
{
    if (!deviceContext || !descriptor || !s_display)
        return 0;
    if (!(descriptor->dwFlags & PFD_SUPPORT_OPENGL) || !(descriptor->dwFlags & PFD_DRAW_TO_WINDOW))
        return 0;
    int errorBase = 0;
    int eventBase = 0;
    // A display without GLX fails here, before any visual is asked for.
    if (!glXQueryExtension(s_display, &errorBase, &eventBase))
        return 0;

    const int screen = DefaultScreen(s_display);
    const bool doubleBuffer = descriptor->dwFlags & PFD_DOUBLEBUFFER;
    const int before = s_errors;
    std::vector<int> attributes = visualAttributes(*descriptor, doubleBuffer);
    XVisualInfo *info = glXChooseVisual(s_display, screen, attributes.data());
    if (!info && !doubleBuffer) {
        // Windows answers with the closest format; a double-buffered one still draws.
        attributes = visualAttributes(*descriptor, true);
        info = glXChooseVisual(s_display, screen, attributes.data());
    }
    if (!info)
        return 0;
    // The visual id itself is the format number, so setPixelFormat can look it up again.
    const int format = static_cast<int>(info->visualid);
    XFree(info);
    return errorsSince(before) ? 0 : format;
}

bool setPixelFormat(DeviceContext *deviceContext, int format, const PixelFormatDescriptor *descriptor)
{
    if (!deviceContext || !descriptor || format <= 0 || !s_display)
        return false;
    Window *window = deviceContext->window;
    if (window->hasFormat)
        return false;

    XVisualInfo wanted = {};
    wanted.visualid = static_cast<VisualID>(format);
    wanted.screen = DefaultScreen(s_display);
    int found = 0;
    // The screen mask keeps the lookup to the default screen, where choosePixelFormat searched.
    XVisualInfo *info = XGetVisualInfo(s_display, VisualIDMask | VisualScreenMask, &wanted, &found);
    if (!info)
        return false;
    const XVisualInfo visual = *info;
    XFree(info);

    // An X window's visual is fixed, so a different visual means a replacement window; the same
    // visual keeps the existing one.
    if (visual.visualid != window->visual.visualid) {
        const int before = s_errors;
        const Colormap colormap =
            XCreateColormap(s_display, DefaultRootWindow(s_display), visual.visual, AllocNone);
        const ::Window id = createXWindow(visual.visual, visual.depth, colormap, window->name);
        // The new window is checked before the old one is destroyed, so on failure the caller's
        // window is untouched; the sync makes errors from this clean-up count now, not in a later
        // call's check.
        if (!id || errorsSince(before)) {
            if (id)
                XDestroyWindow(s_display, id);
            XFreeColormap(s_display, colormap);
            XSync(s_display, False);
            return false;
        }
        XDestroyWindow(s_display, window->id);
        if (window->colormap)
            XFreeColormap(s_display, window->colormap);
        window->id = id;
        window->colormap = colormap;
    }
    window->visual = visual;
    window->hasFormat = true;
    return true;
}

RenderContext *createContext(DeviceContext *deviceContext)
{
    // setPixelFormat must have succeeded on the window first.
    if (!deviceContext || !deviceContext->window->hasFormat || !s_display)
        return nullptr;
    const int before = s_errors;
    XVisualInfo visual = deviceContext->window->visual;
    // Asks for direct rendering with no shared context.
    const GLXContext context = glXCreateContext(s_display, &visual, nullptr, True);
    if (!context)
        return nullptr;
    if (errorsSince(before)) {
        glXDestroyContext(s_display, context);
        return nullptr;
    }
    // The context keeps the connection open even if its window is destroyed first; deleteContext
    // gives this count back.
    ++s_displayUsers;
    auto *renderContext = new RenderContext;
    renderContext->context = context;
    return renderContext;
}

bool makeCurrent(DeviceContext *deviceContext, RenderContext *renderContext)
{
    // With no render context the device context is ignored and whatever display is current on this
    // thread is released, possibly not this layer's; true when nothing was current.
    if (!renderContext) {
        Display *current = glXGetCurrentDisplay();
        return !current || glXMakeCurrent(current, None, nullptr);
    }
    if (!deviceContext || !s_display)
        return false;
    const int before = s_errors;
    const bool made = glXMakeCurrent(s_display, deviceContext->window->id, renderContext->context);
    return !errorsSince(before) && made;
}

bool deleteContext(RenderContext *renderContext)
{
    if (!renderContext || !s_display)
        return false;
    // Made not current first when it is current on this thread.
    if (glXGetCurrentContext() == renderContext->context)
        glXMakeCurrent(s_display, None, nullptr);
    glXDestroyContext(s_display, renderContext->context);
    delete renderContext;
    releaseDisplay();
    return true;
}

} // namespace zvgl
