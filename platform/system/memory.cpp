/*
 * Asks the C library to return freed heap memory to the system.
 */
#include "system.h"

#include <malloc.h>

namespace zvsys {

void releaseFreeMemory()
{
    ::malloc_trim(0);
}

} // namespace zvsys
