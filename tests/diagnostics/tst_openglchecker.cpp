#include "fakexdisplay.h"
#include "unansweredfuse.h"
#include "openglchecker.h"

#include <glprobe.h>

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

// After Qt: Xlib defines names that Qt's headers use.
#include <X11/Xlib.h>

#include <cerrno>
#include <unistd.h>
#include <sys/wait.h>

namespace {
// Everything the process (and the probe, which shares its standard output) writes while it lives.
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

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// This test starts no other process: once the probe is over, none may be left, not even a zombie.
bool noChildLeft()
{
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

const char *const StandInVariables[] = {"ZV_PROBE_FAULT_IN", "ZV_PROBE_RENDERER", "ZV_PROBE_VERSION",
                                        "ZV_PROBE_CLASS_TAKEN", "ZV_PROBE_LOOK_UP"};
} // namespace

// The OpenGL probe, run by the probe program (or a stand-in that fails on purpose) on a real X
// server with Mesa.
class tst_OpenGLChecker : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void probesRendererAndVersion();
    void setUpStepFails_data();
    void setUpStepFails();
    void faultEndsItsStep_data();
    void faultEndsItsStep();
    void probeEndsWithoutAnswer_data();
    void probeEndsWithoutAnswer();
    void destroyedWhileProbing();
    void probeStuckInTheKernel_data();
    void probeStuckInTheKernel();
    void isNvidia_data();
    void isNvidia();

private:
    int topLevelWindows(bool *glewLeft);

    QByteArray m_display;
    int m_descriptors = 0;
};

void tst_OpenGLChecker::init()
{
    m_display = qgetenv("DISPLAY");
    QVERIFY2(!m_display.isEmpty(), "needs an X display");
    zvgl::setProbeProgram(ZV_OPENGL_PROBE_EXE);
    zvgl::setProbeDeadline(0);
    m_descriptors = openDescriptors();
}

void tst_OpenGLChecker::cleanup()
{
    for (const char *name : StandInVariables)
        qunsetenv(name);
    qputenv("DISPLAY", m_display);
    QVERIFY(noChildLeft());
    QCOMPARE(openDescriptors(), m_descriptors);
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
        // The constructor only starts the probe: the texts come with the answer.
        QVERIFY(!checker.isFinished());
        QCOMPARE(checker.renderer(), QString());
        QSignalSpy finished(&checker, SIGNAL(finished()));
        if (round == 0)
            QVERIFY(finished.wait(30000)); // from the event loop
        else
            QVERIFY(checker.waitForFinished());
        QCOMPARE(finished.count(), 1);
        QVERIFY2(!checker.renderer().isEmpty(), "no renderer");
        QVERIFY(!checker.version().isEmpty());
        QVERIFY(checker.isGl21Supported());
        QVERIFY(!checker.isNvidia()); // Mesa's software renderer
        QCOMPARE(output.text(), QByteArray());

        QCOMPARE(topLevelWindows(&glewLeft), windowsBefore);
        QVERIFY(!glewLeft);
        QTest::qWait(0);
        QCOMPARE(finished.count(), 1); // the queued delivery finds the answer taken
    }
}

// A failed set-up step writes its line, on the standard output the probe shares with the caller.
void tst_OpenGLChecker::setUpStepFails_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("no display") << QByteArray() << QByteArray()
                                << QByteArray("OpenGLChecker - CreateWindow() returns NULL\n");
    QTest::newRow("class already registered") << QByteArray("ZV_PROBE_CLASS_TAKEN") << QByteArray("1")
                                              << QByteArray("OpenGLChecker - RegisterClass() returns 0\n");
    QTest::newRow("X error") << QByteArray("ZV_PROBE_FAULT_IN") << QByteArray("XCreateWindow")
                             << QByteArray("OpenGLChecker - CreateWindow() returns NULL\n");
}

void tst_OpenGLChecker::setUpStepFails()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, line);

    if (variable.isEmpty()) {
        qunsetenv("DISPLAY");
    } else {
        zvgl::setProbeProgram(PROBE_STAND_IN);
        qputenv(variable.constData(), value);
    }
    StdoutCapture output;
    OpenGLChecker checker(nullptr);
    QVERIFY(checker.waitForFinished());
    QCOMPARE(output.text(), line);
    QCOMPARE(checker.renderer(), QString());
    QCOMPARE(checker.version(), QString());
}

void tst_OpenGLChecker::faultEndsItsStep_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<bool>("texts");

    QTest::newRow("set-up") << QByteArray("glXChooseVisual") << false;
    QTest::newRow("GLEW") << QByteArray("glewInit") << false;
    // The answer is sent before the teardown.
    QTest::newRow("teardown") << QByteArray("glXDestroyContext") << true;
}

void tst_OpenGLChecker::faultEndsItsStep()
{
    QFETCH(QByteArray, call);
    QFETCH(bool, texts);

    zvgl::setProbeProgram(PROBE_STAND_IN);
    qputenv("ZV_PROBE_FAULT_IN", call);
    if (call == "glewInit")
        QTest::ignoreMessage(QtDebugMsg, "OpenGLChecker - failed to initialize GLEW");
    StdoutCapture output;
    OpenGLChecker checker(nullptr);
    QVERIFY(checker.waitForFinished());
    QCOMPARE(output.text(), QByteArray()); // a fault writes no set-up line
    QCOMPARE(!checker.renderer().isEmpty(), texts);
    QCOMPARE(!checker.version().isEmpty(), texts);
}

// The probe ends without an answer: each time the caller goes on with empty texts and one line.
void tst_OpenGLChecker::probeEndsWithoutAnswer_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("warning");

    // glGetString runs outside the fault guards: the fault ends the probe.
    QTest::newRow("fault outside the guards") << "fault" << "ended by signal 11 without an answer";
    // Xlib's default I/O error handler exits.
    QTest::newRow("display vanishes") << "vanish" << "exited with code 1 without an answer";
    QTest::newRow("display never answers") << "hang" << "gave no answer in time and was killed";
    QTest::newRow("no probe program") << "missing" << "^No zv_opengl_probe at /nowhere/zv_opengl_probe";
}

void tst_OpenGLChecker::probeEndsWithoutAnswer()
{
    QFETCH(QString, how);
    QFETCH(QString, warning);

    FakeXDisplay silent(FakeXDisplay::Silent);
    FakeXDisplay vanishing(FakeXDisplay::Vanishing, m_display);
    if (how == QLatin1String("fault")) {
        zvgl::setProbeProgram(PROBE_STAND_IN);
        qputenv("ZV_PROBE_FAULT_IN", "glGetString");
    } else if (how == QLatin1String("vanish")) {
        QVERIFY(vanishing.listen());
        qputenv("DISPLAY", vanishing.display());
    } else if (how == QLatin1String("hang")) {
        QVERIFY(silent.listen());
        qputenv("DISPLAY", silent.display());
        zvgl::setProbeDeadline(300);
    } else {
        zvgl::setProbeProgram("/nowhere/zv_opengl_probe");
    }

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    StdoutCapture output;
    OpenGLChecker checker(nullptr);
    QSignalSpy finished(&checker, SIGNAL(finished()));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(checker.renderer(), QString());
    QCOMPARE(checker.version(), QString());
    QVERIFY(!checker.isGl21Supported());
    QCOMPARE(output.text(), QByteArray());
}

void tst_OpenGLChecker::destroyedWhileProbing()
{
    FakeXDisplay silent(FakeXDisplay::Silent);
    QVERIFY(silent.listen());
    qputenv("DISPLAY", silent.display());
    zvgl::setProbeDeadline(120000);
    QElapsedTimer clock;
    clock.start();
    {
        OpenGLChecker checker(nullptr);
        QVERIFY(!checker.waitForFinished(200));
    }
    // The destructor killed the probe rather than wait for its deadline.
    QVERIFY2(clock.elapsed() < 60000, QByteArray::number(clock.elapsed()).constData());
}

void tst_OpenGLChecker::probeStuckInTheKernel_data()
{
    QTest::addColumn<bool>("destroyed"); // before the deadline, or the deadline passes

    QTest::newRow("at the deadline") << false;
    QTest::newRow("checker destroyed") << true;
}

// A probe stuck in the kernel (a hung driver; here a look-up that its file system has read and
// never answers) does not end even on SIGKILL: it is waited for a second, then left to the system
// with one warning, and the probe is over all the same.
void tst_OpenGLChecker::probeStuckInTheKernel()
{
    QFETCH(bool, destroyed);

    UnansweredFuse fuse;
    QString whyNot;
    if (!fuse.mount(&whyNot))
        QSKIP(qPrintable(whyNot));
    zvgl::setProbeProgram(PROBE_STAND_IN);
    qputenv("ZV_PROBE_LOOK_UP", QFile::encodeName(fuse.path() + QStringLiteral("/driver")));
    zvgl::setProbeDeadline(destroyed ? 120000 : 2000);
    if (!destroyed)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("gave no answer in time and was killed"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^OpenGLChecker - the probe .*/probestandin was killed "
                                                          "but did not end within a second \\(pid \\d+, stuck in "
                                                          "the kernel\\): left to the system$"));
    QElapsedTimer clock;
    {
        OpenGLChecker checker(nullptr);
        QSignalSpy finished(&checker, SIGNAL(finished()));
        QTRY_VERIFY(!fuse.waitingProcesses().isEmpty());
        clock.start();
        if (!destroyed)
            QVERIFY(finished.wait(30000));
    }
    QVERIFY2(clock.elapsed() < 5000, QByteArray::number(clock.elapsed()).constData());

    const pid_t probe = pid_t(fuse.waitingProcesses().first());
    QCOMPARE(processState(probe), 'D');
    fuse.release();
    // Let go by the kernel, it ends; the system reaps it, which is this test here.
    pid_t reaped = 0;
    QTRY_VERIFY(reaped != 0 || (reaped = ::waitpid(probe, nullptr, WNOHANG)) != 0);
    QCOMPARE(reaped, probe);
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
    zvgl::setProbeProgram(PROBE_STAND_IN);
    qputenv("ZV_PROBE_RENDERER", renderer.toUtf8());
    qputenv("ZV_PROBE_VERSION", version.toUtf8());
    OpenGLChecker checker(nullptr);
    QVERIFY(checker.waitForFinished());
    QCOMPARE(checker.renderer(), renderer);
    QCOMPARE(checker.version(), version);
    QCOMPARE(checker.isNvidia(), nvidia);
}

QTEST_GUILESS_MAIN(tst_OpenGLChecker)
#include "tst_openglchecker.moc"
