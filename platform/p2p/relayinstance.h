#pragma once

// One instance of the SDK as its relay and the public operations share it (internal to the P2P
// layer).

#include "cvbytep2p.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace cvbyte {

struct RelayInstance final
{
    int id = 0;
    CVbyteP2P::Callback onEvent = nullptr;
    CVbyteP2P::Callback onError = nullptr;
    void *userData = nullptr;
    std::string url;
    bool started = false;
    std::atomic<bool> stopping{false};
    // Set once the playback has failed or its relay has ended: the instance then no longer takes
    // one of the limited places, although it stays known until it is unplayed or forgotten.
    std::atomic<bool> over{false};
    // Stays readable once written: every wait of the relay ends at once after a stop.
    int wakeFd = -1;
    // Set by the worker once the relay has ended and its sockets are closed.
    std::mutex endMutex;
    std::condition_variable endSignal;
    bool ended = false;

    RelayInstance();
    ~RelayInstance();
    RelayInstance(const RelayInstance &) = delete;
    RelayInstance &operator=(const RelayInstance &) = delete;

    // Ends the relay; when called from elsewhere than the relay's own thread, returns once its
    // sockets are closed.
    void stop();
    // Called by the relay's thread once the relay has ended and its sockets are closed.
    void finish();

    // The instance the calling thread is relaying right now.
    static thread_local const RelayInstance *running;
};

// Called by the relay's thread once the relay has ended: the SDK forgets the instance (defined
// with the SDK's registry), so that it and its descriptor go with the thread's last reference.
void forgetEnded(const RelayInstance &instance);

} // namespace cvbyte
