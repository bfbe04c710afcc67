#include "system.h"

namespace zvsys {

int wsaStartup(unsigned short)
{
    return 0;
}

} // namespace zvsys
