/*
 * Gives the calling thread an alternate signal stack with an inaccessible guard page below it,
 * only when the thread has none enabled, and the destructor disables and unmaps that stack again.
 * Any failure leaves the thread without one and is reported once per process on standard error.
 */
#include "threadstack.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace zvcrash {

namespace {

std::atomic<bool> s_failureLogged{false};

void logFailure(int error)
{
    // exchange returns the earlier value, so only the first failure of the process prints.
    if (s_failureLogged.exchange(true))
        return;
    char reason[128];
    std::fprintf(stderr,
                 "No alternate signal stack for a new thread (%s): a stack overflow on it ends the "
                 "process unreported\n",
                 strerror_r(error, reason, sizeof reason));
}

} // namespace

ThreadSignalStack::ThreadSignalStack()
{
    stack_t current{};
    // A stack already enabled is kept; m_mapping stays null, so the destructor leaves it alone.
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE))
        return;
    const std::size_t guard = std::size_t(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages: 4096 + 262144 = 266240 bytes mapped.
    const std::size_t size = guard + AlternateStackSize;
    void *mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        logFailure(errno);
        return;
    }
    // The stack grows down: an overrun of the handler meets the guard page, not another mapping.
    stack_t ours{};
    ours.ss_sp = static_cast<char *>(mapping) + guard;
    ours.ss_size = AlternateStackSize;
    if (::mprotect(mapping, guard, PROT_NONE) != 0 || ::sigaltstack(&ours, nullptr) != 0) {
        // Saved before munmap, which may change errno.
        const int error = errno;
        ::munmap(mapping, size);
        logFailure(error);
        return;
    }
    m_mapping = mapping;
    m_mappingSize = size;
}

ThreadSignalStack::~ThreadSignalStack()
{
    if (!m_mapping)
        return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // A stack still in use (a handler running on it) is left mapped.
    if (::sigaltstack(&off, nullptr) == 0)
        ::munmap(m_mapping, m_mappingSize);
}

} // namespace zvcrash
