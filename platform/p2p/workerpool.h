#pragma once

// The relay threads (internal to the P2P layer). A thread that has finished its instance waits a
// while for the next one, so that a play seldom pays for starting a thread.

#include <memory>
#include <string>

namespace cvbyte {

struct RelayInstance;

class WorkerPool final
{
public:
    WorkerPool() = delete;

    // Runs the instance's relay on an idle thread, or on a new one when none is idle. False, with
    // the reason in error, when no thread could be started: the instance was not taken.
    static bool start(const std::shared_ptr<RelayInstance> &instance, std::string &error);
    // Lets every idle thread end now.
    static void retireIdle();
};

} // namespace cvbyte
