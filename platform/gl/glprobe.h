#pragma once

// The OpenGL probe in a process of its own: whatever the graphics driver maps, a fault or an X I/O
// error inside it (Xlib's default I/O error handler ends the process) and a hang stay in a
// short-lived child, and the caller goes on at once.
//
// Starting
//   ProbeRun starts the probe program: by default "zv_opengl_probe" in the directory of the
//   running executable (setProbeProgram names another, for tests). The child gets standard input
//   on /dev/null, the caller's standard output and error (where the probe writes its failure
//   lines), the write end of the answer pipe as descriptor 3, no other descriptor, an empty signal
//   mask and the caller's environment (DISPLAY and the driver's variables). It is killed by
//   SIGKILL when the caller's process ends while it runs. When the program is missing (or the
//   pipe cannot be made, or the waiter thread cannot be started: NotStarted, with what it had
//   opened closed again), the run is over at once: the constructor calls `done` on the calling
//   thread.
//
// Waiting
//   A waiter thread sleeps in poll until the child writes to the pipe or its end of the pipe
//   closes (it exits), or until the deadline (setProbeDeadline, default 5 s) passes; nothing else
//   wakes it. It reads at most MaxAnswerBytes. At the deadline, or when the ProbeRun is destroyed
//   first, it kills the child (SIGKILL), as it does a child that has not ended a second after its
//   end of the pipe closed. It waits for the child's end at most a second (zvsys::waitForChild)
//   and reaps it; a child stuck in the kernel (a hung driver) does not end even on SIGKILL and is
//   left unreaped (leftChild), for the init process to reap once we are gone. Then it records the
//   result and calls `done` once, on the waiter thread, and ends. Nothing of the run is held after
//   that; the destructor stops a run that is not over and waits for its thread, so at most about
//   a second.
//
// Answering
//   The child writes one answer with writeAnswer to descriptor 3 and then exits. An answer that
//   arrived whole counts even when the child is killed afterwards (a hang in its teardown).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zvgl {

constexpr const char *ProbeExecutableName = "zv_opengl_probe";
constexpr int AnswerDescriptor = 3;
constexpr int DefaultProbeDeadlineMs = 5000;
constexpr std::size_t MaxAnswerBytes = 64 * 1024;

struct ProbeAnswer
{
    bool contextCreated = false; // the window and context set-up succeeded
    int glewResult = -1;         // glewInit's result (0 = success) when the context was created
    bool gl21 = false;           // GLEW's GL 2.1 flag after a successful glewInit
    std::string renderer;        // GL_RENDERER and GL_VERSION after a successful glewInit
    std::string version;
};

enum class ProbeOutcome {
    Answered,   // the child's answer arrived whole
    Missing,    // no program to start
    NotStarted, // the program could not be started (error says why)
    NoAnswer,   // the child ended (or wrote too much) without a whole answer
    TimedOut,   // killed at the deadline without an answer
    Cancelled,  // killed because the run was cancelled or destroyed
};

struct ProbeResult
{
    ProbeOutcome outcome = ProbeOutcome::NotStarted;
    ProbeAnswer answer;  // meaningful for Answered
    int waitStatus = 0;  // the reaped child's status (waitpid), for NoAnswer
    int leftChild = 0;   // the pid of a child that did not end on SIGKILL, left unreaped
    std::string program; // the path started or looked for
    std::string error;   // for NotStarted
};

class ProbeRun
{
public:
    explicit ProbeRun(std::function<void()> done);
    ~ProbeRun();
    ProbeRun(const ProbeRun &) = delete;
    ProbeRun &operator=(const ProbeRun &) = delete;

    // Stops a run that is not over, as the destructor does; the result is recorded on return.
    void cancel();
    // True once the result is recorded; waits up to msecs for it.
    bool wait(int msecs);
    bool isOver() const;
    // The result once over; before that a NotStarted result with nothing in it.
    ProbeResult result() const;

private:
    void waitForChild(const std::string &program, int childPid, int answerFd, int deadlineMs);
    void finish(const ProbeResult &result);

    std::function<void()> m_done;
    mutable std::mutex m_mutex;
    std::condition_variable m_overChanged;
    bool m_over = false;
    ProbeResult m_result;
    int m_cancelFd = -1;
    std::thread m_waiter;
};

// Test seams, for the runs started after the call: the program to start (empty: the default),
// the deadline in milliseconds (0 or less: the default).
void setProbeProgram(const std::string &path);
void setProbeDeadline(int msecs);

// The child's side: writes the whole answer to fd; false when it could not.
bool writeAnswer(int fd, const ProbeAnswer &answer);

// The answer's wire form, for writeAnswer and the waiter.
std::string encodeAnswer(const ProbeAnswer &answer);
bool decodeAnswer(const std::string &bytes, ProbeAnswer *answer);

} // namespace zvgl
