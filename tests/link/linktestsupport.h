#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

// Runs the event loop until pred() holds or timeoutMs has passed; returns whether it holds. Wakes
// on every event, so a condition met by a socket delivery is seen at once.
template <typename Pred>
bool waitFor(Pred pred, int timeoutMs = 20000)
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
