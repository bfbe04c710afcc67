/*
 * Sets up a hidden window with an OpenGL context, initialises GLEW and reads the renderer and
 * version strings. Each driver step runs under the fault guard, so a fault ends that step as a
 * failure instead of the process. The handles live in file-scope statics, so teardown releases
 * whatever set-up got to, even after a fault. runAndAnswer turns whether the answer was written
 * into the exit code.
 */
#include "openglprobe.h"

#include <GL/glew.h>

#include <faultguard.h>
#include <glwindow.h>

#include <iostream>
#include <string>

namespace openglprobe {

namespace {
// The probe's handles: set as soon as the call that makes one returns, null again once released.
zvgl::Window *s_window = nullptr;
zvgl::DeviceContext *s_deviceContext = nullptr;
zvgl::RenderContext *s_renderContext = nullptr;

// Serves as both the class and the window title; teardown unregisters it even when registering
// failed.
const char ClassName[] = "GLEW";

zvgl::PixelFormatDescriptor pixelFormatDescriptor()
{
    zvgl::PixelFormatDescriptor descriptor = {};
    descriptor.nSize = sizeof(zvgl::PixelFormatDescriptor);
    descriptor.nVersion = 1;
    descriptor.dwFlags = zvgl::PFD_DRAW_TO_WINDOW | zvgl::PFD_SUPPORT_OPENGL;
    return descriptor;
}

bool failWith(const char *line)
{
    std::cout << line << std::endl;
    return false;
}

// Runs inside the fault guard: only objects without destructors live across the calls.
bool setUpContext()
{
    if (zvgl::registerClass(ClassName) == 0)
        return failWith("OpenGLChecker - RegisterClass() returns 0");

    s_window = zvgl::createWindow(ClassName, ClassName);
    if (!s_window)
        return failWith("OpenGLChecker - CreateWindow() returns NULL");

    s_deviceContext = zvgl::getDC(s_window);
    if (!s_deviceContext)
        return failWith("OpenGLChecker - GetDC() returns NULL");

    const zvgl::PixelFormatDescriptor descriptor = pixelFormatDescriptor();
    const int format = zvgl::choosePixelFormat(s_deviceContext, &descriptor);
    if (format == 0)
        return failWith("OpenGLChecker - ChoosePixelFormat() returns 0");

    if (!zvgl::setPixelFormat(s_deviceContext, format, &descriptor))
        return failWith("OpenGLChecker - SetPixelFormat() returns FALSE");

    s_renderContext = zvgl::createContext(s_deviceContext);
    if (!s_renderContext)
        return failWith("OpenGLChecker - wglCreateContext() returns NULL");

    if (!zvgl::makeCurrent(s_deviceContext, s_renderContext))
        return failWith("OpenGLChecker - wglMakeCurrent() returns FALSE");

    return true;
}

void tearDownContext()
{
    if (s_renderContext) {
        zvgl::makeCurrent(nullptr, nullptr);
        zvgl::deleteContext(s_renderContext);
        s_renderContext = nullptr;
    }
    // The device context is released only while its window is still known.
    if (s_window && s_deviceContext) {
        zvgl::releaseDC(s_window, s_deviceContext);
        s_deviceContext = nullptr;
    }
    if (s_window) {
        zvgl::destroyWindow(s_window);
        s_window = nullptr;
    }
    zvgl::unregisterClass(ClassName);
}

std::string glText(GLenum name)
{
    // glGetString can give null, for example on an error; the text is then empty.
    const auto *text = reinterpret_cast<const char *>(glGetString(name));
    return text ? std::string(text) : std::string();
}
} // namespace

void run(const std::function<void(const zvgl::ProbeAnswer &)> &answered)
{
    zvgl::ProbeAnswer answer;
    answer.contextCreated = createContext();
    if (answer.contextCreated) {
        answer.glewResult = initGlew();
        if (answer.glewResult == 0) {
            answer.renderer = glText(GL_RENDERER);
            answer.version = glText(GL_VERSION);
            // The flag is read only after glewInit succeeded, since before that it means nothing.
            answer.gl21 = GLEW_VERSION_2_1;
        }
    }
    answered(answer);
    destroyContext();
}

int runAndAnswer(int fd)
{
    bool sent = false;
    run([fd, &sent](const zvgl::ProbeAnswer &answer) { sent = zvgl::writeAnswer(fd, answer); });
    // Exit code 1 when the answer could not be written, whatever the probe found.
    return sent ? 0 : 1;
}

bool createContext()
{
    bool created = false;
    const int fault = zvsys::runGuarded([&created] { created = setUpContext(); });
    // A fault inside makeCurrent, for example, gives a nonzero fault and false, while the handles
    // made so far stay for destroyContext.
    return fault == 0 && created;
}

int initGlew()
{
    GLenum result = GLEW_OK;
    const int fault = zvsys::runGuarded([&result] { result = glewInit(); });
    // -1 marks a fault; run treats it, like any result but GLEW_OK (0), as no strings.
    return fault == 0 ? static_cast<int>(result) : -1;
}

void destroyContext()
{
    // A fault here is ignored, since the answer was already handed on.
    zvsys::runGuarded([] { tearDownContext(); });
}

} // namespace openglprobe
