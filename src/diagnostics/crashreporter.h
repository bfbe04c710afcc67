#pragma once

#include <QObject>
#include <QString>

class CrashInstallGuard;

// Installs crash reporting for the whole process on construction and uninstalls it on
// destruction; attaches the graphics cards and the OpenGL renderer to every report. Main thread
// only, created before the application object and destroyed after it.
class CrashReporter final : public QObject
{
    Q_OBJECT
public:
    CrashReporter(const QString &appName, const QString &version, QObject *parent = nullptr);
    ~CrashReporter() override;

    // "GraphicsCard" and "GraphicsDriver", with index + 1 appended for an index above 0.
    void addGraphicsCard(const QString &name, const QString &driverVersion, int index);
    // "CurrentCard" and "CurrentDriver".
    void addCurrentCard(const QString &renderer, const QString &version);

private:
    CrashInstallGuard *m_installGuard;
};

// appVersion's parts joined without dots, every part after the first padded to two digits:
// "1.0.0.2" gives "1000002".
QString versionNumberString();
// The same rule for any version text.
QString versionNumberString(const QString &version);

// "http://" + the crash-report host + "/tool/report/send". The host is deploy.ini's [Crash] host,
// or else the host (and port) of the Api endpoint's Release base URL.
QString crashReportUrl();
