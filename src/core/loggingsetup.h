#pragma once

// Configures the logging library before main runs: "logging_p2p.conf" from the working directory,
// the library's defaults for whatever it omits, applied to every logger, and loggers created on
// first use. The file is read only when it is a regular file (a FIFO there is never waited on);
// otherwise a line on standard error says so and the defaults apply. One file-scope instance lives
// next to main.
class LoggingSetup final
{
public:
    LoggingSetup();
};
