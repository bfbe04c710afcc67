#include "loggingsetup.h"

#include <easylogging++.h>

LoggingSetup::LoggingSetup()
{
    el::Configurations conf("logging_p2p.conf", true);
    el::Loggers::setDefaultConfigurations(conf, true);
    el::Loggers::addFlag(el::LoggingFlag::CreateLoggerAutomatically);
}
