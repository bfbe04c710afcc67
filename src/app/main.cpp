#include "loggingsetup.h"
#include "service.h"

#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP

// Set up before main and after the storage above, in this order.
static LoggingSetup s_loggingSetup;

int main(int argc, char *argv[])
{
    return runService(argc, argv);
}
