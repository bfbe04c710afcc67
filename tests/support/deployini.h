#pragma once

#include <QByteArray>
#include <QString>

// Writes deploy.ini with these contents into dir and points this process at it (ZV_DEPLOY_INI);
// false when the file cannot be written. A service started as a child process gets its own
// through ServiceProcess::setDeployIni.
bool useDeployIni(const QString &dir, const QByteArray &contents);
