/*
 * Carries the stop handshake between the SDK's calls and an instance's relay thread. stop raises
 * the flag and signals the eventfd. Unless the relay never started or stop is called from its own
 * thread, stop then blocks until finish reports the end.
 */
#include "relayinstance.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace cvbyte {

thread_local const RelayInstance *RelayInstance::running = nullptr;

RelayInstance::RelayInstance()
    : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

RelayInstance::~RelayInstance()
{
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void RelayInstance::stop()
{
    stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    if (!started || running == this)
        return; // Unplay from the instance's own callback: the relay ends after it
    std::unique_lock<std::mutex> lock(endMutex);
    endSignal.wait(lock, [this] { return ended; });
}

void RelayInstance::finish()
{
    over = true;
    std::lock_guard<std::mutex> lock(endMutex);
    ended = true;
    endSignal.notify_all();
}

} // namespace cvbyte
