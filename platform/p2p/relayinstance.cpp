#include "relayinstance.h"

#include "relay.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace cvbyte {

namespace {
// The instance the calling worker is relaying right now.
thread_local const RelayInstance *t_running = nullptr;
}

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
    if (!started || t_running == this)
        return; // Unplay from the instance's own callback: the relay ends after it
    std::unique_lock<std::mutex> lock(endMutex);
    endSignal.wait(lock, [this] { return ended; });
}

void RelayInstance::relay()
{
    t_running = this;
    Relay(*this).run();
    t_running = nullptr;
    over = true;
    std::lock_guard<std::mutex> lock(endMutex);
    ended = true;
    endSignal.notify_all();
}

} // namespace cvbyte
