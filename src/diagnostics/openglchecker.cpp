#include "openglchecker.h"

#include <glprobe.h>

#include <QDebug>
#include <QMetaObject>

#include <sys/wait.h>

namespace {
void warnIfLeft(const zvgl::ProbeResult &result)
{
    if (result.leftChild != 0)
        qWarning("OpenGLChecker - the probe %s was killed but did not end within a second (pid %d, stuck in "
                 "the kernel): left to the system", result.program.c_str(), result.leftChild);
}
} // namespace

OpenGLChecker::OpenGLChecker(QObject *parent)
    : QObject(parent)
{
    // The probe starts once the event loop runs: the driver's start-up in the child then competes
    // with nothing of the service's own (its X connection, its socket) on the way to listening.
    QMetaObject::invokeMethod(this, "startProbe", Qt::QueuedConnection);
}

OpenGLChecker::~OpenGLChecker()
{
    if (!m_probe)
        return;
    // Kills a child that is still probing and waits for it a second at most.
    m_probe->cancel();
    warnIfLeft(m_probe->result());
}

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
    return m_gl21;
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

bool OpenGLChecker::isFinished() const
{
    return m_finished;
}

void OpenGLChecker::startProbe()
{
    if (m_probe || m_finished)
        return;
    // Called on the probe's waiter thread (or here, when there is no program): the answer is taken
    // on this object's thread, from its event loop.
    m_probe = std::make_unique<zvgl::ProbeRun>(
        [this] { QMetaObject::invokeMethod(this, "takeResult", Qt::QueuedConnection); });
}

bool OpenGLChecker::waitForFinished(int msecs)
{
    if (m_finished)
        return true;
    startProbe();
    if (!m_probe->wait(msecs))
        return false;
    takeResult();
    return true;
}

void OpenGLChecker::takeResult()
{
    if (m_finished || !m_probe || !m_probe->isOver())
        return;
    m_finished = true;
    const zvgl::ProbeResult result = m_probe->result();
    // Over: its waiter thread has ended or is ending; nothing of the probe is kept.
    m_probe.reset();

    const QString program = QString::fromStdString(result.program);
    switch (result.outcome) {
    case zvgl::ProbeOutcome::Answered:
        // A failed set-up step has written its line in the probe itself.
        if (result.answer.contextCreated && result.answer.glewResult != 0) {
            qDebug() << "OpenGLChecker - failed to initialize GLEW";
        } else if (result.answer.contextCreated) {
            m_renderer = QString::fromUtf8(result.answer.renderer.c_str());
            m_version = QString::fromUtf8(result.answer.version.c_str());
            m_gl21 = result.answer.gl21;
        }
        break;
    case zvgl::ProbeOutcome::Missing:
        qWarning("No %s at %s: the OpenGL renderer and version stay empty", zvgl::ProbeExecutableName,
                 qPrintable(program));
        break;
    case zvgl::ProbeOutcome::NotStarted:
        qWarning("OpenGLChecker - the probe %s was not started (%s): the OpenGL renderer and version "
                 "stay empty", qPrintable(program), result.error.c_str());
        break;
    case zvgl::ProbeOutcome::NoAnswer:
        if (WIFSIGNALED(result.waitStatus))
            qWarning("OpenGLChecker - the probe %s ended by signal %d without an answer: the OpenGL "
                     "renderer and version stay empty", qPrintable(program), WTERMSIG(result.waitStatus));
        else
            qWarning("OpenGLChecker - the probe %s exited with code %d without an answer: the OpenGL "
                     "renderer and version stay empty", qPrintable(program), WEXITSTATUS(result.waitStatus));
        break;
    case zvgl::ProbeOutcome::TimedOut:
        qWarning("OpenGLChecker - the probe %s gave no answer in time and was killed: the OpenGL "
                 "renderer and version stay empty", qPrintable(program));
        break;
    case zvgl::ProbeOutcome::Cancelled:
        break;
    }
    warnIfLeft(result);
    emit finished();
}
