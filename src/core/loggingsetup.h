#pragma once

// Configures the logging library before main runs: "logging_p2p.conf" from the working directory,
// the library's defaults for whatever it omits, applied to every logger, and loggers created on
// first use. One file-scope instance lives next to main.
class LoggingSetup final
{
public:
    LoggingSetup();
};
