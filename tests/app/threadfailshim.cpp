// Preloaded into a child process (LD_PRELOAD): pthread_create fails with EAGAIN, as at the
// process limit, for the threads that ZV_TEST_FAIL_THREADS names. The variable holds entries
// separated by commas, each "KIND" or "KIND@STARTER": KIND is "std::thread" for a thread started
// through the C++ library, or the class name of a QThread subclass; STARTER, when given, is the
// name of the thread that starts it (as in /proc/PID/task/TID/comm).

#include <QThread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <pthread.h>

namespace {

using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

// The kind of thread a caller of pthread_create is starting, by the library that calls.
std::string kindOf(void *caller, void *arg)
{
    Dl_info info{};
    if (!::dladdr(caller, &info) || !info.dli_fname)
        return {};
    if (std::strstr(info.dli_fname, "libstdc++"))
        return "std::thread";
    if (std::strstr(info.dli_fname, "libQt5Core"))
        return static_cast<QThread *>(arg)->metaObject()->className();
    return {};
}

bool refused(const std::string &kind)
{
    const char *list = std::getenv("ZV_TEST_FAIL_THREADS");
    if (!list || kind.empty())
        return false;
    char starter[16] = {};
    ::pthread_getname_np(::pthread_self(), starter, sizeof starter);
    std::string entries(list);
    std::size_t at = 0;
    while (at <= entries.size()) {
        const std::size_t end = std::min(entries.find(',', at), entries.size());
        const std::string entry = entries.substr(at, end - at);
        const std::size_t sep = entry.find('@');
        if (entry.substr(0, sep) == kind && (sep == std::string::npos || entry.substr(sep + 1) == starter))
            return true;
        at = end + 1;
    }
    return false;
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (refused(kindOf(__builtin_return_address(0), arg)))
        return EAGAIN;
    return real(thread, attr, start, arg);
}
