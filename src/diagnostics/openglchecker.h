#pragma once

#include <QObject>
#include <QString>

// Which OpenGL renderer and version the computer offers, found once at construction through a
// hidden window and context that are torn down again. Faults inside the graphics driver during
// set-up, GLEW's initialisation or the teardown end that step as a failure. One probe at a time.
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

private:
    bool createContext();
    int initGlew();
    void destroyContext();

    QString m_renderer;
    QString m_version;
};
