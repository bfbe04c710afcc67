#pragma once

#include <QByteArray>

#include <sys/types.h>

// An Xvfb of the benchmark's own, for a service that shows windows (the reminder card needs an
// OpenGL context, which the offscreen platform does not give): the one tests/run-isolated.sh starts
// for GUI tests (support/world.sh). Its display number comes back through -displayfd.
class BenchDisplay
{
public:
    BenchDisplay() = default;
    BenchDisplay(const BenchDisplay &) = delete;
    BenchDisplay &operator=(const BenchDisplay &) = delete;
    ~BenchDisplay();

    bool start();

    // ":N", empty until started.
    QByteArray display() const { return m_display; }

private:
    pid_t m_pid = -1;
    QByteArray m_display;
};
