/*
 * Closes every descriptor from a starting number upward, except one to keep. It uses close_range
 * when the kernel has it, and otherwise closes them one by one below a capped limit.
 */
#include "system.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zvsys {

namespace {
// Beyond this a child closing one by one would take too long; descriptors that high are not ours.
constexpr unsigned int MaxClosedOneByOne = 65536;

void closeRange(unsigned int first, unsigned int last, unsigned int limit)
{
    if (first > last)
        return;
    if (::syscall(SYS_close_range, first, last, 0U) == 0)
        return;
    // The one-by-one fallback stops below the smaller of limit and 65536; with limit 1024 and last
    // ~0U it closes first through 1023.
    const unsigned int end = limit < MaxClosedOneByOne ? limit : MaxClosedOneByOne;
    for (unsigned int fd = first; fd < end && fd <= last; ++fd)
        ::close(int(fd));
}
} // namespace

unsigned int descriptorCloseLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > MaxClosedOneByOne
               ? MaxClosedOneByOne
               : unsigned(limit.rlim_cur);
}

void closeDescriptorsFrom(int first, unsigned int limit, int keep)
{
    if (first < 0)
        first = 0;
    // A keep below first (-1, say) keeps nothing; otherwise the ranges on either side of keep are
    // closed, and an empty one is skipped by closeRange.
    if (keep < first) {
        closeRange(unsigned(first), ~0U, limit);
        return;
    }
    if (keep > first)
        closeRange(unsigned(first), unsigned(keep) - 1, limit);
    closeRange(unsigned(keep) + 1, ~0U, limit);
}

} // namespace zvsys
