// The probe program with calls that a test can make fail or fault, as a broken graphics driver
// would; otherwise the same steps and answer as zv_opengl_probe. The test's environment says what
// to do:
//   ZV_PROBE_FAULT_IN=<call>    glXChooseVisual, glewInit, glXDestroyContext or glGetString raise
//                               SIGSEGV; XCreateWindow gets a parent the server does not know
//   ZV_PROBE_RENDERER, ZV_PROBE_VERSION   the driver's strings, once GLEW has read the real ones
//   ZV_PROBE_CLASS_TAKEN=1      the class "GLEW" is registered before the probe starts
//   ZV_PROBE_LOOK_UP=<path>     the path is looked up first, as a driver that hangs in the kernel
//                               would (a path on a file system that never answers)

#include "openglprobe.h"

#include <glprobe.h>
#include <glwindow.h>

#include <GL/glew.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>

namespace {
bool s_glewDone = false;

template<typename Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool faultIn(const char *call)
{
    const char *wanted = std::getenv("ZV_PROBE_FAULT_IN");
    return wanted && std::strcmp(wanted, call) == 0;
}

void faultIf(const char *call)
{
    if (faultIn(call))
        ::raise(SIGSEGV);
}
} // namespace

// In a sanitizer build the fault is left to the guards or to the default action, as in a plain
// build: AddressSanitizer's own handler would turn it into exit code 1.
extern "C" const char *__asan_default_options()
{
    return "handle_segv=0";
}

extern "C" ::Window XCreateWindow(Display *display, ::Window parent, int x, int y, unsigned width,
                                  unsigned height, unsigned border, int depth, unsigned windowClass,
                                  Visual *visual, unsigned long mask, XSetWindowAttributes *attributes)
{
    static const auto real = next<::Window (*)(Display *, ::Window, int, int, unsigned, unsigned, unsigned,
                                               int, unsigned, Visual *, unsigned long,
                                               XSetWindowAttributes *)>("XCreateWindow");
    if (faultIn("XCreateWindow"))
        parent = 0x1fffff0;
    return real(display, parent, x, y, width, height, border, depth, windowClass, visual, mask, attributes);
}

extern "C" XVisualInfo *glXChooseVisual(Display *display, int screen, int *attributes)
{
    faultIf("glXChooseVisual");
    static const auto real = next<XVisualInfo *(*)(Display *, int, int *)>("glXChooseVisual");
    return real(display, screen, attributes);
}

extern "C" void glXDestroyContext(Display *display, GLXContext context)
{
    faultIf("glXDestroyContext");
    static const auto real = next<void (*)(Display *, GLXContext)>("glXDestroyContext");
    real(display, context);
}

extern "C" GLenum glewInit()
{
    faultIf("glewInit");
    static const auto real = next<GLenum (*)()>("glewInit");
    const GLenum result = real();
    s_glewDone = true;
    return result;
}

extern "C" const GLubyte *glGetString(GLenum name)
{
    faultIf("glGetString");
    const char *text = name == GL_RENDERER ? std::getenv("ZV_PROBE_RENDERER")
                     : name == GL_VERSION  ? std::getenv("ZV_PROBE_VERSION")
                                           : nullptr;
    if (s_glewDone && text)
        return reinterpret_cast<const GLubyte *>(text);
    static const auto real = next<const GLubyte *(*)(GLenum)>("glGetString");
    return real(name);
}

int main()
{
    if (const char *path = std::getenv("ZV_PROBE_LOOK_UP")) {
        struct stat info;
        ::stat(path, &info);
    }
    if (std::getenv("ZV_PROBE_CLASS_TAKEN"))
        zvgl::registerClass("GLEW");
    return openglprobe::runAndAnswer(zvgl::AnswerDescriptor);
}
