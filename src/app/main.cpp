#include "loggingsetup.h"
#include "service.h"

#include <system.h>

#include <easylogging++.h>

// A launcher may start us with 0-2 closed: the next file opened (a log file, the instance lock)
// would take one of their places and receive what is written to standard output or error. Runs
// before every static initialiser of the program.
__attribute__((constructor(101))) static void openStandardDescriptors()
{
    zvsys::openStandardDescriptors();
}

INITIALIZE_EASYLOGGINGPP

// Set up before main and after the storage above, in this order.
static LoggingSetup s_loggingSetup;

int main(int argc, char *argv[])
{
    return runService(argc, argv);
}
