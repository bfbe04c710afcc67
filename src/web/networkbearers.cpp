#include "networkbearers.h"

#include <QNetworkAccessManager>
#include <QtGlobal>

void loadNetworkBearersWithoutPolling()
{
    static const char variable[] = "QT_EXCLUDE_GENERIC_BEARER";
    if (qEnvironmentVariableIsSet(variable))
        return;
    qputenv(variable, "1");
    {
        // The first manager loads the engines, reading the variable, before its constructor returns.
        QNetworkAccessManager loader;
    }
    qunsetenv(variable);
}
