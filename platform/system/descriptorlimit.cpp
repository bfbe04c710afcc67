#include "system.h"

#include <sys/resource.h>

namespace zvsys {

namespace {
// The soft limit the process started with, for the programs it starts; 0 while not raised.
rlim_t s_startingLimit = 0;
} // namespace

bool raiseDescriptorLimit(unsigned long long &before, unsigned long long &after)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    before = after = limit.rlim_cur;
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    const rlim_t starting = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    s_startingLimit = starting;
    after = limit.rlim_cur;
    return true;
}

void restoreStartingDescriptorLimit()
{
    if (s_startingLimit == 0)
        return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    limit.rlim_cur = s_startingLimit;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace zvsys
