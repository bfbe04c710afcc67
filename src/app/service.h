#pragma once

// The whole life of the service: start-up, event loop and teardown; returns the exit code. The
// executable that calls it defines the logging library's storage and a LoggingSetup before main.
int runService(int argc, char *argv[]);
