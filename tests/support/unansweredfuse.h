#pragma once

#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <mutex>
#include <thread>

// A FUSE file system that answers the kernel's FUSE_INIT and then reads every request without
// answering one. A process that looks up a path in it waits in the kernel; once it has been killed
// it waits on uninterruptibly (state D), as behind a hung graphics driver, because the daemon has
// read its request. Needs mount(2), that is root, and /dev/fuse: mount() says why when it cannot.
// The test itself must never touch the mount.
//
// release() aborts the connection (the waiting calls fail, and killed waiters end) and detaches the
// mount; the destructor releases, and so does the fixture by itself after lifetimeMs, so that a
// test stuck behind the mount still comes to an end.
class UnansweredFuse
{
public:
    explicit UnansweredFuse(int lifetimeMs = 60000);
    ~UnansweredFuse();
    UnansweredFuse(const UnansweredFuse &) = delete;
    UnansweredFuse &operator=(const UnansweredFuse &) = delete;

    bool mount(QString *whyNot);
    QString path() const; // the mount point
    // The processes whose requests were read and are left unanswered.
    QList<qint64> waitingProcesses() const;
    void release();

private:
    void serve(int stopFd, int lifetimeMs);

    QTemporaryDir m_dir;
    QString m_path;
    int m_fuseFd = -1;
    int m_stopFd = -1;
    int m_lifetimeMs;
    mutable std::mutex m_mutex;
    QList<qint64> m_waiting;
    std::thread m_thread;
};

// The state letter of process pid in /proc/PID/stat ('D' uninterruptible, 'Z' zombie), or 0 when
// there is no such process.
char processState(qint64 pid);
