#include "loggingsetup.h"

#include <system.h>

#include <cstdio>

#include <easylogging++.h>

LoggingSetup::LoggingSetup()
{
    // The text is read here and handed over: the library would open the path itself, and a FIFO
    // there would hold the process in open before main.
    el::Configurations conf;
    const zvsys::SettingsFile file = zvsys::readSettingsFile("logging_p2p.conf");
    if (file.state == zvsys::SettingsFileState::Regular)
        conf.parseFromText(file.bytes);
    else if (file.state == zvsys::SettingsFileState::Missing)
        std::fprintf(stderr, "logging_p2p.conf not found: the logging defaults apply\n");
    else
        std::fprintf(stderr, "%s: the logging defaults apply\n", file.error.c_str());
    conf.setRemainingToDefault();
    el::Loggers::setDefaultConfigurations(conf, true);
    el::Loggers::addFlag(el::LoggingFlag::CreateLoggerAutomatically);
}
