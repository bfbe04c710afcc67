/*
 * Tests zvcrash::ThreadSignalStack, which gives the thread that constructs it an alternate signal
 * stack and takes it away again on destruction. Each test runs on a fresh std::thread that first
 * sets aside any runtime stack, so the object always starts on a thread with none. The tests check
 * the new stack's size, the inaccessible mapping just below it and its unmapping at the end, that
 * a stack already in place is kept, and that with no address space left the thread runs on without
 * one while a single line goes to stderr.
 */
#include <threadstack.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

stack_t currentStack()
{
    stack_t stack{};
    ::sigaltstack(nullptr, &stack);
    return stack;
}

// Takes a thread's alternate stack out of use (a sanitizer's runtime gives every thread one of its
// own) and puts it back when the test's work on that thread is done, as the runtime expects it.
class RuntimeStackSetAside
{
public:
    RuntimeStackSetAside()
    {
        ::sigaltstack(nullptr, &m_previous);
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
    ~RuntimeStackSetAside()
    {
        // Restores only a stack that was enabled; a thread that had none is left as the test left
        // it.
        if (!(m_previous.ss_flags & SS_DISABLE))
            ::sigaltstack(&m_previous, nullptr);
    }

private:
    stack_t m_previous{};
};

bool isMapped(void *address, std::size_t size)
{
    // msync fails with ENOMEM on a range that is not mapped, so success means the whole stack is
    // still mapped.
    return ::msync(address, size, MS_ASYNC) == 0;
}

// The permissions of the mapping that ends where `address` begins, "" when none does.
QByteArray permissionsBelow(void *address)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const QList<QByteArray> range = fields.value(0).split('-');
        // Each /proc/self/maps line starts with the range as start-end in hex, then the
        // permissions; a mapping ending at the stack's base lies right below it.
        if (range.size() == 2 && range[1].toULongLong(nullptr, 16) == quintptr(address))
            return fields.value(1);
    }
    return QByteArray();
}

} // namespace

class tst_ThreadStack : public QObject
{
    Q_OBJECT
private slots:
    void givenToANewThreadAndReleasedAtItsEnd();
    void stackAlreadyInPlaceIsKept();
    void threadRunsOnWhenNoStackCanBeMapped();
};

void tst_ThreadStack::givenToANewThreadAndReleasedAtItsEnd()
{
    stack_t before{}, during{}, after{};
    QByteArray guard;
    bool mappedAfter = true;
    std::thread([&] {
        const RuntimeStackSetAside runtimeStack;
        before = currentStack();
        {
            const zvcrash::ThreadSignalStack signalStack;
            during = currentStack();
            guard = permissionsBelow(during.ss_sp);
        }
        after = currentStack();
        mappedAfter = isMapped(during.ss_sp, during.ss_size);
    }).join();
    QVERIFY(before.ss_flags & SS_DISABLE);
    QCOMPARE(during.ss_flags, 0);
    QCOMPARE(during.ss_size, std::size_t(256 * 1024));
    // Permissions starting with --- mean no read, write or execute, so the page below the stack is
    // a guard.
    QVERIFY2(guard.startsWith("---"), guard.constData());
    QVERIFY(after.ss_flags & SS_DISABLE);
    QVERIFY(!mappedAfter);
}

void tst_ThreadStack::stackAlreadyInPlaceIsKept()
{
    // Static so it outlives the thread; the object must leave this stack in place rather than
    // replace it.
    static char own[64 * 1024];
    stack_t after{};
    std::thread([&] {
        const RuntimeStackSetAside runtimeStack;
        stack_t stack{};
        stack.ss_sp = own;
        stack.ss_size = sizeof own;
        ::sigaltstack(&stack, nullptr);
        { const zvcrash::ThreadSignalStack signalStack; }
        after = currentStack();
    }).join();
    QCOMPARE(after.ss_flags, 0);
    QCOMPARE(after.ss_sp, static_cast<void *>(own));
}

// No address space left: the thread goes on without a stack, and the first such thread says so.
void tst_ThreadStack::threadRunsOnWhenNoStackCanBeMapped()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString errorsPath = dir.filePath(QStringLiteral("stderr"));
    // The thread's stderr goes to this file while the limit holds, then back to the saved
    // descriptor.
    const int errors = ::open(QFile::encodeName(errorsPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY(errors >= 0);
    const int savedStderr = ::dup(STDERR_FILENO);
    QVERIFY(savedStderr >= 0);

    bool limited = false;
    stack_t during{};
    std::thread([&] {
        const RuntimeStackSetAside runtimeStack;
        rlimit previous{};
        ::getrlimit(RLIMIT_AS, &previous);
        rlimit none = previous;
        // With the soft address-space limit at zero, every new mapping fails, so neither object
        // can map a stack.
        none.rlim_cur = 0;
        ::dup2(errors, STDERR_FILENO);
        limited = ::setrlimit(RLIMIT_AS, &none) == 0;
        {
            // Two in a row: the expected stderr holds one line, so only the first failure is
            // reported.
            const zvcrash::ThreadSignalStack first;
            const zvcrash::ThreadSignalStack second;
            during = currentStack();
        }
        ::setrlimit(RLIMIT_AS, &previous);
        ::dup2(savedStderr, STDERR_FILENO);
    }).join();
    ::close(savedStderr);
    ::close(errors);
    QVERIFY(limited);
    QVERIFY(during.ss_flags & SS_DISABLE);

    QFile written(errorsPath);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(),
             QByteArray("No alternate signal stack for a new thread (Cannot allocate memory): a "
                        "stack overflow on it ends the process unreported\n"));
}

QTEST_APPLESS_MAIN(tst_ThreadStack)
#include "tst_threadstack.moc"
