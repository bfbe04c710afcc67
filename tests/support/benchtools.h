#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

// What benchmarks use beside BenchService: waiting in the event loop, the file limit, and the
// summary of their rounds.

template <typename Pred>
bool spinUntil(Pred pred, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer tick;
    tick.start(20);
    while (!pred()) {
        if (elapsed.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline void raiseFileLimit()
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

inline double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0)
        return 0.0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double percentileOf(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return 0.0;
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size())));
    return values[index];
}

// The summary line every benchmark prints for a comparison: the median of the per-round ratios
// with their minimum and maximum.
inline void printRatios(const char *what, const std::vector<double> &ratios)
{
    if (ratios.empty()) {
        std::printf("%s: no rounds\n", what);
        return;
    }
    std::printf("%s: median %.3f, min %.3f, max %.3f (%zu rounds)\n", what, medianOf(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                ratios.size());
}
