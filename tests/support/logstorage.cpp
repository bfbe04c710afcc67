// The logging library's process-wide storage, defined once in every test executable.
#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP
