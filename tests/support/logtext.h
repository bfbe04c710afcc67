#pragma once

#include <QByteArray>

// Update-log text of at least the given size, the same for the same seed: timestamped lines with
// varied numbers, so that deflate has real work and no run of repeats to shortcut.
inline QByteArray generatedLog(int bytes, quint32 seed)
{
    QByteArray log;
    log.reserve(bytes + 128);
    for (int line = 0; log.size() < bytes; ++line) {
        seed = seed * 1664525u + 1013904223u;
        log.append("2026-09-01 12:").append(QByteArray::number(line / 60 % 60)).append(':');
        log.append(QByteArray::number(line % 60)).append(" [info] block ").append(QByteArray::number(seed, 16));
        log.append(" of update package checked\r\n");
    }
    return log;
}
