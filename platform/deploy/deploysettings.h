#pragma once

// Deployment settings: the values a deployment supplies (base URLs, signing secrets and aid,
// crash-report host, P2P credentials, upload server and FTP account).
//
// They are read from one INI file: the path in the environment variable ZV_DEPLOY_INI when it is
// set and not empty, otherwise "deploy.ini" next to the executable (found through /proc/self/exe,
// so it works before any Qt application object exists). The file is read on every call, so a
// value changed on disk is seen by the next caller. A missing file, group or key reads as the
// given default (the empty text unless the caller says otherwise); so does a path that holds no
// regular file (a FIFO or device is opened without blocking and never read), a file too large
// for settings or one that cannot be read, reported once on Qt's warning stream. The file is
// checked and read through one descriptor and its bytes read as QSettings reads an INI file.
// Callers must never log the values of secrets.

#include <QString>

namespace zvdeploy {

QString settingsPath();
QString value(const QString &group, const QString &key, const QString &defaultValue = QString());

} // namespace zvdeploy
