#include "cvbytep2p.h"

#include "relayinstance.h"
#include "relaysupport.h"
#include "workerpool.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

using namespace cvbyte;

namespace {

struct SdkState
{
    bool loaded = false;
    std::string folder, package, version, appId, appKey, secretKey;
    int maxInstances = 64;
    int nextId = 1;
    std::map<int, std::shared_ptr<RelayInstance>> instances;
};

std::mutex s_mutex;
// Never destroyed: relays still running at process exit must not meet a destroyed registry.
SdkState &s_sdk = *new SdkState;

std::shared_ptr<RelayInstance> findInstance(int id)
{
    const auto it = s_sdk.instances.find(id);
    return it == s_sdk.instances.end() ? nullptr : it->second;
}

// Instances that take a place under the limit: not unplayed, not failed, relay not ended.
int liveInstances()
{
    return static_cast<int>(std::count_if(s_sdk.instances.begin(), s_sdk.instances.end(),
                                          [](const auto &entry) { return !entry.second->over; }));
}

bool allOf(const char *text, size_t length, bool (*accept)(char))
{
    if (!text || std::strlen(text) != length)
        return false;
    return std::all_of(text, text + length, accept);
}

bool storeSetting(std::string &field, const char *value, bool valid)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_sdk.loaded || !valid)
        return false;
    field = value;
    return true;
}

} // namespace

namespace cvbyte {

void forgetEnded(const RelayInstance &instance)
{
    // Unplay or Unload may have forgotten it already; ids are never reused.
    std::lock_guard<std::mutex> lock(s_mutex);
    s_sdk.instances.erase(instance.id);
}

} // namespace cvbyte

bool CVbyteP2P::LoadAndInit(const char *folder)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!folder || !*folder)
        return false;
    s_sdk.loaded = true;
    s_sdk.folder = folder;
    return true;
}

bool CVbyteP2P::SetPackage(const char *package)
{
    const bool valid = allOf(package, 24, isHostChar) && package[0] != '.' && package[0] != '-'
        && package[23] != '.' && package[23] != '-';
    return storeSetting(s_sdk.package, package, valid);
}

bool CVbyteP2P::SetVersion(const char *version)
{
    return storeSetting(s_sdk.version, version, version && *version);
}

bool CVbyteP2P::SetAppId(const char *appId)
{
    return storeSetting(s_sdk.appId, appId,
                        allOf(appId, 24, [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }));
}

bool CVbyteP2P::SetAppKey(const char *appKey)
{
    return storeSetting(s_sdk.appKey, appKey,
                        allOf(appKey, 16, isAlnum));
}

bool CVbyteP2P::SetSecretKey(const char *secretKey)
{
    return storeSetting(s_sdk.secretKey, secretKey,
                        allOf(secretKey, 32, isAlnum));
}

void CVbyteP2P::DisableDebug()
{
    setDebugLines(false);
}

int CVbyteP2P::CreateInstance(Callback onEvent, Callback onError, void *userData)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_sdk.loaded || liveInstances() >= s_sdk.maxInstances)
        return -1;
    auto instance = std::make_shared<RelayInstance>();
    instance->id = s_sdk.nextId++;
    instance->onEvent = onEvent;
    instance->onError = onError;
    instance->userData = userData;
    s_sdk.instances.emplace(instance->id, instance);
    return instance->id;
}

bool CVbyteP2P::PlayURL(int instanceId, const char *url)
{
    std::unique_lock<std::mutex> lock(s_mutex);
    const std::shared_ptr<RelayInstance> instance = findInstance(instanceId);
    if (!instance || instance->started)
        return false;
    instance->started = true;
    instance->url = url ? url : "";
    std::string error;
    if (WorkerPool::start(instance, error))
        return true;
    lock.unlock();
    // No thread for the relay: the playback fails as a relay that cannot listen does, here on the
    // calling thread, and the instance is freed as when its relay ends.
    const std::string text = "cannot start a relay thread: " + error;
    debugLine("instance %d: %s", instanceId, text.c_str());
    instance->over = true;
    if (!instance->stopping && instance->onEvent) {
        // For this call the calling thread stands in for the relay's: an Unplay from the callback
        // must not wait for the end that follows it.
        const RelayInstance *const outer = RelayInstance::running;
        RelayInstance::running = instance.get();
        instance->onEvent(EventOriginFailed, text.c_str(), instanceId);
        RelayInstance::running = outer;
    }
    instance->finish();
    forgetEnded(*instance);
    return true;
}

void CVbyteP2P::Unplay(int instanceId)
{
    std::shared_ptr<RelayInstance> instance;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        instance = findInstance(instanceId);
        s_sdk.instances.erase(instanceId);
    }
    // Outside the lock: a callback in flight may still ask for its user data.
    if (instance)
        instance->stop();
}

void *CVbyteP2P::GetUserData(int instanceId)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    const std::shared_ptr<RelayInstance> instance = findInstance(instanceId);
    return instance ? instance->userData : nullptr;
}

int CVbyteP2P::GetInstanceCount()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return liveInstances();
}

void CVbyteP2P::SetMaxInstanceCount(int count)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_sdk.maxInstances = count;
}

void CVbyteP2P::Unload()
{
    std::map<int, std::shared_ptr<RelayInstance>> instances;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        instances.swap(s_sdk.instances);
        const int nextId = s_sdk.nextId;
        s_sdk = SdkState();
        s_sdk.nextId = nextId; // ids stay unique for the life of the process
    }
    for (auto &entry : instances)
        entry.second->stop();
    WorkerPool::retireIdle();
}
