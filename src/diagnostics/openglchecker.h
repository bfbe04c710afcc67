#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace zvgl {
class ProbeRun;
}

// Which OpenGL renderer and version the computer offers. The probe program (zv_opengl_probe
// beside the executable: a hidden window and context, GLEW, the two strings, teardown) starts when
// the object's thread runs its event loop, or at once in waitForFinished. What the graphics
// driver maps, faults, X I/O errors and hangs stay in that short-lived process, which is killed at
// its deadline or with the object; one stuck in the kernel even then is waited for a second and
// left to the system, with a warning. The texts are empty until it answered, and stay empty after
// a failed probe.
// finished() is emitted once, on the object's thread, when the probe is over (also when it
// failed); it is delivered by that thread's event loop, or at once by waitForFinished.
class OpenGLChecker final : public QObject
{
    Q_OBJECT
public:
    explicit OpenGLChecker(QObject *parent = nullptr);
    ~OpenGLChecker() override;

    QString renderer() const;
    QString version() const;
    // GLEW's GL 2.1 flag: meaningful once a probe got as far as GLEW.
    bool isGl21Supported() const;
    bool isNvidia() const;

    bool isFinished() const;
    // Blocks until the probe is over (at most msecs) and takes its answer; true when it is over.
    bool waitForFinished(int msecs = 30000);

signals:
    void finished();

private slots:
    void startProbe();
    void takeResult();

private:
    std::unique_ptr<zvgl::ProbeRun> m_probe;
    QString m_renderer;
    QString m_version;
    bool m_gl21 = false;
    bool m_finished = false;
};
