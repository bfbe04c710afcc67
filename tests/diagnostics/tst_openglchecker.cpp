#include "openglchecker.h"

#include <glwindow.h>

#include <QtTest>

// After Qt: Xlib defines names that Qt's headers use.
#include <GL/glew.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

// Calls of the probe that a test can make fault, as a broken graphics driver would.
namespace {
QByteArray s_faultIn;
// Driver strings to answer with, once GLEW has read the real ones.
QList<QByteArray> s_glStrings;
bool s_glewDone = false;

template<typename Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void faultIf(const char *call)
{
    if (s_faultIn == call)
        ::raise(SIGSEGV);
}
} // namespace

// With s_faultIn "XCreateWindow" the window gets a parent the server does not know: an X error.
extern "C" ::Window XCreateWindow(Display *display, ::Window parent, int x, int y, unsigned width,
                                  unsigned height, unsigned border, int depth, unsigned windowClass,
                                  Visual *visual, unsigned long mask, XSetWindowAttributes *attributes)
{
    static const auto real = next<::Window (*)(Display *, ::Window, int, int, unsigned, unsigned, unsigned,
                                               int, unsigned, Visual *, unsigned long,
                                               XSetWindowAttributes *)>("XCreateWindow");
    if (s_faultIn == "XCreateWindow")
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
    if (s_glewDone && s_glStrings.size() == 2 && (name == GL_RENDERER || name == GL_VERSION))
        return reinterpret_cast<const GLubyte *>(s_glStrings.at(name == GL_RENDERER ? 0 : 1).constData());
    static const auto real = next<const GLubyte *(*)(GLenum)>("glGetString");
    return real(name);
}

// Everything the process writes to standard output while it lives.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_file.open();
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_file.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }
    QByteArray text()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

// The OpenGL probe on a real X server with Mesa.
class tst_OpenGLChecker : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void probesRendererAndVersion();
    void withoutDisplay();
    void classAlreadyRegistered();
    void xErrorFailsTheStep();
    void faultEndsItsStep_data();
    void faultEndsItsStep();
    void isNvidia_data();
    void isNvidia();

private:
    int topLevelWindows(bool *glewLeft);
};

void tst_OpenGLChecker::init()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X display");
    s_faultIn.clear();
    s_glStrings.clear();
    s_glewDone = false;
}

void tst_OpenGLChecker::cleanup()
{
    s_faultIn.clear();
    s_glStrings.clear();
}

int tst_OpenGLChecker::topLevelWindows(bool *glewLeft)
{
    // Xvfb drops a new connection now and then under load: try again.
    Display *display = nullptr;
    for (int attempt = 0; attempt < 10 && !display; ++attempt) {
        display = XOpenDisplay(nullptr);
        if (!display)
            QTest::qWait(20);
    }
    if (!display)
        return -1;
    ::Window root = 0;
    ::Window parent = 0;
    ::Window *children = nullptr;
    unsigned count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    *glewLeft = false;
    for (unsigned i = 0; i < count; ++i) {
        char *name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            *glewLeft |= qstrcmp(name, "GLEW") == 0;
            XFree(name);
        }
    }
    XFree(children);
    XCloseDisplay(display);
    return int(count);
}

void tst_OpenGLChecker::probesRendererAndVersion()
{
    bool glewLeft = false;
    const int windowsBefore = topLevelWindows(&glewLeft);
    QVERIFY(windowsBefore >= 0);

    for (int round = 0; round < 2; ++round) {
        StdoutCapture output;
        OpenGLChecker checker(nullptr);
        QVERIFY2(!checker.renderer().isEmpty(), "no renderer");
        QVERIFY(!checker.version().isEmpty());
        QVERIFY(checker.isGl21Supported());
        QVERIFY(!checker.isNvidia()); // Mesa's software renderer
        QCOMPARE(output.text(), QByteArray());

        QCOMPARE(topLevelWindows(&glewLeft), windowsBefore);
        QVERIFY(!glewLeft);
    }
}

void tst_OpenGLChecker::withoutDisplay()
{
    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    {
        StdoutCapture output;
        OpenGLChecker checker(nullptr);
        QCOMPARE(output.text(), QByteArray("OpenGLChecker - CreateWindow() returns NULL\n"));
        QCOMPARE(checker.renderer(), QString());
        QCOMPARE(checker.version(), QString());
    }
    qputenv("DISPLAY", display);

    OpenGLChecker later(nullptr);
    QVERIFY(!later.renderer().isEmpty());
}

void tst_OpenGLChecker::classAlreadyRegistered()
{
    QVERIFY(zvgl::registerClass("GLEW") != 0);
    {
        StdoutCapture output;
        OpenGLChecker checker(nullptr);
        QCOMPARE(output.text(), QByteArray("OpenGLChecker - RegisterClass() returns 0\n"));
        QCOMPARE(checker.renderer(), QString());
    }
    // The teardown unregistered the class that was there before.
    QVERIFY(!zvgl::unregisterClass("GLEW"));

    OpenGLChecker later(nullptr);
    QVERIFY(!later.renderer().isEmpty());
}

void tst_OpenGLChecker::xErrorFailsTheStep()
{
    s_faultIn = "XCreateWindow";
    {
        StdoutCapture output;
        OpenGLChecker checker(nullptr);
        QCOMPARE(output.text(), QByteArray("OpenGLChecker - CreateWindow() returns NULL\n"));
        QCOMPARE(checker.renderer(), QString());
    }
    s_faultIn.clear();

    OpenGLChecker later(nullptr);
    QVERIFY(!later.renderer().isEmpty());
}

void tst_OpenGLChecker::faultEndsItsStep_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<bool>("texts");
    QTest::addColumn<bool>("tornDown");

    QTest::newRow("set-up") << QByteArray("glXChooseVisual") << false << true;
    QTest::newRow("GLEW") << QByteArray("glewInit") << false << true;
    QTest::newRow("teardown") << QByteArray("glXDestroyContext") << true << false;
}

void tst_OpenGLChecker::faultEndsItsStep()
{
    QFETCH(QByteArray, call);
    QFETCH(bool, texts);
    QFETCH(bool, tornDown);

    s_faultIn = call;
    if (call == "glewInit")
        QTest::ignoreMessage(QtDebugMsg, "OpenGLChecker - failed to initialize GLEW");
    {
        StdoutCapture output;
        OpenGLChecker checker(nullptr);
        QCOMPARE(output.text(), QByteArray()); // a fault writes no set-up line
        QCOMPARE(!checker.renderer().isEmpty(), texts);
        QCOMPARE(!checker.version().isEmpty(), texts);
    }
    s_faultIn.clear();

    if (tornDown) {
        QVERIFY(!zvgl::unregisterClass("GLEW"));
    } else {
        // The teardown stopped at the fault and left the rest; the next probe's teardown ends it.
        StdoutCapture output;
        OpenGLChecker blocked(nullptr);
        QCOMPARE(output.text(), QByteArray("OpenGLChecker - RegisterClass() returns 0\n"));
        QVERIFY(!zvgl::unregisterClass("GLEW"));
    }

    OpenGLChecker later(nullptr);
    QVERIFY(!later.renderer().isEmpty());
}

void tst_OpenGLChecker::isNvidia_data()
{
    QTest::addColumn<QString>("renderer");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("nvidia");

    QTest::newRow("both empty") << "" << "" << false;
    QTest::newRow("vendor in capitals") << "NVIDIA GeForce GTX 1050 Ti/PCIe/SSE2" << "4.6.0" << true;
    QTest::newRow("vendor in small letters") << "nvidia tesla" << "" << true;
    QTest::newRow("geforce in any case") << "GEFORCE 8800" << "" << true;
    QTest::newRow("letters side by side in a word") << "Canvas Renderer" << "" << true;
    QTest::newRow("only the version") << "" << "4.6.0 NVIDIA 535.104.05" << true;
    QTest::newRow("geforce in the version") << "Generic" << "3.3 geforce" << true;
    QTest::newRow("Mesa") << "llvmpipe (LLVM 15.0.6, 256 bits)" << "4.5 (Compatibility Profile) Mesa 22.3.6"
                          << false;
    QTest::newRow("N and V apart") << "N V" << "Radeon" << false;
}

void tst_OpenGLChecker::isNvidia()
{
    QFETCH(QString, renderer);
    QFETCH(QString, version);
    QFETCH(bool, nvidia);

    // The texts come only from a probe: the driver answers with the row's strings.
    s_glStrings = {renderer.toUtf8(), version.toUtf8()};
    OpenGLChecker checker(nullptr);
    QCOMPARE(checker.renderer(), renderer);
    QCOMPARE(checker.version(), version);
    QCOMPARE(checker.isNvidia(), nvidia);
}

QTEST_GUILESS_MAIN(tst_OpenGLChecker)
#include "tst_openglchecker.moc"
