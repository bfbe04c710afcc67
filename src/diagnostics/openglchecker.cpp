#include "openglchecker.h"

#include <GL/glew.h>

#include <faultguard.h>
#include <glwindow.h>

#include <QDebug>

#include <iostream>

namespace {
// The probe's handles: set as soon as the call that makes one returns, null again once released.
zvgl::Window *s_window = nullptr;
zvgl::DeviceContext *s_deviceContext = nullptr;
zvgl::RenderContext *s_renderContext = nullptr;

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

QString glText(GLenum name)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(glGetString(name)));
}
} // namespace

OpenGLChecker::OpenGLChecker(QObject *parent)
    : QObject(parent)
{
    if (createContext()) {
        if (initGlew() != 0) {
            qDebug() << "OpenGLChecker - failed to initialize GLEW";
        } else {
            m_renderer = glText(GL_RENDERER);
            m_version = glText(GL_VERSION);
        }
    }
    destroyContext();
}

OpenGLChecker::~OpenGLChecker() = default;

QString OpenGLChecker::renderer() const
{
    return m_renderer;
}

QString OpenGLChecker::version() const
{
    return m_version;
}

bool OpenGLChecker::isGl21Supported() const
{
    return GLEW_VERSION_2_1;
}

bool OpenGLChecker::isNvidia() const
{
    for (const QString *text : {&m_renderer, &m_version}) {
        if (text->contains(QLatin1String("NV"), Qt::CaseInsensitive)
            || text->contains(QLatin1String("GeForce"), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool OpenGLChecker::createContext()
{
    bool created = false;
    const int fault = zvsys::runGuarded([&created] { created = setUpContext(); });
    return fault == 0 && created;
}

int OpenGLChecker::initGlew()
{
    GLenum result = GLEW_OK;
    const int fault = zvsys::runGuarded([&result] { result = glewInit(); });
    return fault == 0 ? static_cast<int>(result) : -1;
}

void OpenGLChecker::destroyContext()
{
    zvsys::runGuarded([] { tearDownContext(); });
}
