#pragma once

// An alternate signal stack for a thread the service starts, so that the crash handler (which
// runs on the alternate stack) can report a stack overflow on that thread too. The installing
// thread has one of install's own; a new thread has none until it makes one of these.
//
// Made at the top of the thread's function, it maps a stack (256 KiB above a guard page) and puts
// it in place for the calling thread; its destructor, on the same thread, takes the stack out of
// use and unmaps it. A thread that has an alternate stack already keeps it and its destructor
// leaves it. When the stack cannot be mapped the thread runs on without one; the first such
// thread of the process writes one line to standard error.

#include <cstddef>

namespace zvcrash {

// What the crash handler needs of an alternate stack, on any thread.
constexpr std::size_t AlternateStackSize = 256 * 1024;

class ThreadSignalStack final
{
public:
    ThreadSignalStack();
    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack &) = delete;
    ThreadSignalStack &operator=(const ThreadSignalStack &) = delete;

private:
    void *m_mapping = nullptr;
    std::size_t m_mappingSize = 0;
};

} // namespace zvcrash
