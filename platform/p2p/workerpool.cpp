#include "workerpool.h"

#include "relay.h"
#include "relayinstance.h"

#include <threadstack.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

namespace cvbyte {

namespace {

constexpr size_t kMaxIdleWorkers = 8;
constexpr auto kWorkerIdleTime = std::chrono::seconds(30);

struct Worker
{
    std::condition_variable wake;
    std::shared_ptr<RelayInstance> next;
    bool retire = false;
};

struct Pool
{
    std::mutex mutex;
    std::vector<Worker *> idle;
};

// Never destroyed: idle workers may outlive static destruction.
Pool &s_pool = *new Pool;

void relayOn(RelayInstance &instance)
{
    RelayInstance::running = &instance;
    Relay(instance).run();
    RelayInstance::running = nullptr;
    instance.finish();
    forgetEnded(instance);
}

void workerMain(std::shared_ptr<RelayInstance> instance)
{
    const zvcrash::ThreadSignalStack signalStack;
    // Writes to a closed peer must fail with EPIPE, not end the process (TLS writes use write()).
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    pthread_setname_np(pthread_self(), "xp2p-relay");

    Worker self;
    for (;;) {
        relayOn(*instance);
        instance.reset();
        std::unique_lock<std::mutex> lock(s_pool.mutex);
        if (s_pool.idle.size() >= kMaxIdleWorkers)
            return;
        s_pool.idle.push_back(&self);
        self.wake.wait_for(lock, kWorkerIdleTime, [&self] { return self.next || self.retire; });
        if (!self.next) {
            // Timed out, or retired by Unload (which has already unlisted it).
            const auto it = std::find(s_pool.idle.begin(), s_pool.idle.end(), &self);
            if (it != s_pool.idle.end())
                s_pool.idle.erase(it);
            return;
        }
        instance = std::move(self.next);
    }
}

} // namespace

bool WorkerPool::start(const std::shared_ptr<RelayInstance> &instance, std::string &error)
{
    std::lock_guard<std::mutex> lock(s_pool.mutex);
    if (s_pool.idle.empty()) {
        try {
            std::thread(workerMain, instance).detach();
        } catch (const std::system_error &e) {
            error = e.what();
            return false;
        }
        return true;
    }
    Worker *worker = s_pool.idle.back();
    s_pool.idle.pop_back();
    worker->next = instance;
    // Under the lock: once it is released the worker may run, finish and leave.
    worker->wake.notify_one();
    return true;
}

void WorkerPool::retireIdle()
{
    std::lock_guard<std::mutex> lock(s_pool.mutex);
    for (Worker *worker : s_pool.idle) {
        worker->retire = true;
        worker->wake.notify_one();
    }
    s_pool.idle.clear();
}

} // namespace cvbyte
