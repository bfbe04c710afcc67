// Preloaded into a child process (LD_PRELOAD): pthread_create fails with EAGAIN, as at the
// process limit, for the threads that ZV_TEST_FAIL_THREADS names. The variable holds entries
// separated by commas, each "KIND" or "KIND@STARTER": KIND is "std::thread" for a thread started
// through the C++ library, or the class name or object name of a QThread (Qt names some of its
// own, as "QQmlThread" for the QML loader's); STARTER, when given, is the name of the thread that
// starts it (as in /proc/PID/task/TID/comm). An entry "#N" refuses the Nth thread start of the
// process (from 1), whatever it starts.

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>

namespace {

using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

// The kinds of thread a caller of pthread_create is starting, by the library that calls.
std::vector<std::string> kindsOf(void *caller, void *arg)
{
    Dl_info info{};
    if (!::dladdr(caller, &info) || !info.dli_fname)
        return {};
    if (std::strstr(info.dli_fname, "libstdc++"))
        return {"std::thread"};
    if (std::strstr(info.dli_fname, "libQt5Core")) {
        const auto *thread = static_cast<QThread *>(arg);
        return {thread->metaObject()->className(), thread->objectName().toStdString()};
    }
    return {};
}

bool refused(const std::vector<std::string> &kinds, int start)
{
    const char *list = std::getenv("ZV_TEST_FAIL_THREADS");
    if (!list)
        return false;
    char starter[16] = {};
    ::pthread_getname_np(::pthread_self(), starter, sizeof starter);
    std::string entries(list);
    std::size_t at = 0;
    while (at <= entries.size()) {
        const std::size_t end = std::min(entries.find(',', at), entries.size());
        const std::string entry = entries.substr(at, end - at);
        const std::size_t sep = entry.find('@');
        if (entry == "#" + std::to_string(start))
            return true;
        const std::string kind = entry.substr(0, sep);
        const bool kindMatches = !kind.empty() && std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
        if (kindMatches && (sep == std::string::npos || entry.substr(sep + 1) == starter))
            return true;
        at = end + 1;
    }
    return false;
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    static std::atomic<int> starts{0};
    if (refused(kindsOf(__builtin_return_address(0), arg), ++starts))
        return EAGAIN;
    return real(thread, attr, start, arg);
}
