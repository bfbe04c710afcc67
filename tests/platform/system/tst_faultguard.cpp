/*
 * Tests zvsys::runGuarded, which runs a callable and returns the number of a fault signal raised
 * inside it, or 0 when the callable returns normally. init() puts reporterHandler in place for the
 * four fault signals and saves the actions found there, and cleanup() puts those back. A fault
 * that escapes a guard therefore lands in reporterHandler instead of ending the test process.
 * reporterHandler records the signal and jumps through s_reporterReturn, so a test that lets a
 * fault reach it arms that buffer with sigsetjmp first.
 */
#include <faultguard.h>

#include <QtTest>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <thread>

namespace {
// A handler installed before any guard, standing in for a crash reporter's.
std::atomic<int> s_reporterSignal{0};
// Jump target for reporterHandler; tests that expect the reporter to be reached set it with
// sigsetjmp just before faulting.
sigjmp_buf s_reporterReturn;

// Leaves by siglongjmp instead of returning, since returning from a real SIGSEGV, SIGILL or SIGFPE
// would run the faulting instruction again.
void reporterHandler(int sig, siginfo_t *, void *)
{
    s_reporterSignal = sig;
    siglongjmp(s_reporterReturn, 1);
}

// faultBecomesResult later checks for exactly this flag and handler to see that the earlier
// actions were put back.
struct sigaction reporterAction()
{
    struct sigaction action = {};
    action.sa_sigaction = reporterHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    return action;
}

void segfault()
{
    // Both the pointer and what it points at are volatile, so the compiler must really store
    // through a null address.
    volatile int *volatile address = nullptr;
    *address = 1;
}

// SIGBUS is sent directly rather than caused by a bad memory access.
void busError()
{
    ::raise(SIGBUS);
}

void illegalInstruction()
{
    // The faultBecomesResult row for this function expects SIGILL.
    __builtin_trap();
}

void divisionByZero()
{
    // Volatile operands keep the division from being folded at compile time, so it happens at run
    // time; its row expects SIGFPE.
    volatile int numerator = 7;
    volatile int zero = 0;
    volatile int result = numerator / zero;
    (void)result;
}

using Fault = void (*)();
} // namespace

// Lets the function pointer type serve as a QTest data column.
Q_DECLARE_METATYPE(Fault)

// Faults inside a guarded call become its result; faults elsewhere keep their old handler.
class tst_FaultGuard : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void faultBecomesResult_data();
    void faultBecomesResult();
    void normalReturnGivesZero();
    void nestedGuards();
    void faultOutsideGuardReachesPreviousHandler();
    void faultOnOtherThreadReachesPreviousHandler();

private:
    // Actions found before init, one per entry of FaultSignals and in the same order.
    struct sigaction m_saved[4];
};

// Order must match m_saved; init and cleanup index both arrays with the same counter.
static const int FaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

void tst_FaultGuard::init()
{
    s_reporterSignal = 0;
    const struct sigaction action = reporterAction();
    for (int i = 0; i < 4; ++i)
        ::sigaction(FaultSignals[i], &action, &m_saved[i]);
}

void tst_FaultGuard::cleanup()
{
    for (int i = 0; i < 4; ++i)
        ::sigaction(FaultSignals[i], &m_saved[i], nullptr);
}

void tst_FaultGuard::faultBecomesResult_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("signal");
    QTest::newRow("null pointer write") << Fault(segfault) << SIGSEGV;
    QTest::newRow("bus error") << Fault(busError) << SIGBUS;
    QTest::newRow("trap instruction") << Fault(illegalInstruction) << SIGILL;
    QTest::newRow("division by zero") << Fault(divisionByZero) << SIGFPE;
}

void tst_FaultGuard::faultBecomesResult()
{
    QFETCH(Fault, fault);
    QFETCH(int, signal);

    bool after = false;
    // after is set only if fault() returns, so it stays false when the guard takes over at the
    // fault.
    QCOMPARE(zvsys::runGuarded([&] { fault(); after = true; }), signal);
    QVERIFY(!after);
    // Zero shows the guard handled the fault itself without passing it on to the earlier handler.
    QCOMPARE(s_reporterSignal.load(), 0);

    // The same fault again: the signal is not left blocked and the guard still works.
    QCOMPARE(zvsys::runGuarded([&] { fault(); }), signal);

    // The handlers found before are in force again.
    for (int sig : FaultSignals) {
        struct sigaction now = {};
        ::sigaction(sig, nullptr, &now);
        // After the guard returns, the reporter's action is in force again for every fault signal.
        QVERIFY(now.sa_flags & SA_SIGINFO);
        QVERIFY(now.sa_sigaction == reporterHandler);
    }
}

void tst_FaultGuard::normalReturnGivesZero()
{
    int calls = 0;
    // A normal return gives 0 and the callable runs exactly once.
    QCOMPARE(zvsys::runGuarded([&] { ++calls; }), 0);
    QCOMPARE(calls, 1);
}

void tst_FaultGuard::nestedGuards()
{
    int inner = -1;
    bool outerGoesOn = false;
    // The inner guard catches the segfault, and the outer guard then goes on and catches the
    // division fault. This shows that ending the inner guard restores the outer guard rather than
    // the reporter.
    const int outer = zvsys::runGuarded([&] {
        inner = zvsys::runGuarded([] { segfault(); });
        outerGoesOn = true;
        divisionByZero();
    });
    QCOMPARE(inner, SIGSEGV);
    QVERIFY(outerGoesOn);
    QCOMPARE(outer, SIGFPE);
    QCOMPARE(s_reporterSignal.load(), 0);
}

void tst_FaultGuard::faultOutsideGuardReachesPreviousHandler()
{
    QCOMPARE(zvsys::runGuarded([] { segfault(); }), SIGSEGV);
    // The second argument saves the signal mask, so siglongjmp out of the handler unblocks SIGSEGV
    // again. sigsetjmp returns 0 first and 1 after the jump, which skips segfault().
    if (sigsetjmp(s_reporterReturn, 1) == 0)
        segfault();
    QCOMPARE(s_reporterSignal.load(), SIGSEGV);
}

void tst_FaultGuard::faultOnOtherThreadReachesPreviousHandler()
{
    std::atomic<bool> faulted{false};
    // raise sends the signal to the calling thread, so the SIGBUS hits the other thread while the
    // guard is active here. The test expects the reporter to get it, and the guarded call to
    // return 0.
    const int result = zvsys::runGuarded([&] {
        // While this guard runs, a fault on another thread is still the reporter's.
        std::thread other([&] {
            if (sigsetjmp(s_reporterReturn, 1) == 0)
                ::raise(SIGBUS);
            faulted = true;
        });
        other.join();
    });
    QCOMPARE(result, 0);
    QVERIFY(faulted);
    QCOMPARE(s_reporterSignal.load(), SIGBUS);
}

QTEST_GUILESS_MAIN(tst_FaultGuard)
#include "tst_faultguard.moc"
