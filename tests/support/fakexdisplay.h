#pragma once

#include <QByteArray>

#include <atomic>
#include <thread>

// X displays that misbehave, for a client that opens $DISPLAY. Each listens on the abstract
// socket "/tmp/.X11-unix/X<N>" (which Xlib tries first for ":N"), with N free on this machine, so
// no file is made in the shared /tmp.
//
// FakeXDisplay::Silent accepts connections and never answers: XOpenDisplay hangs.
// FakeXDisplay::Vanishing stands in front of a real display: it passes the connection set-up of
// the first client through and then closes both sides, so the client's next round trip finds the
// connection gone (an X I/O error).
class FakeXDisplay
{
public:
    enum Kind { Silent, Vanishing };

    explicit FakeXDisplay(Kind kind, const QByteArray &realDisplay = QByteArray());
    ~FakeXDisplay();
    FakeXDisplay(const FakeXDisplay &) = delete;
    FakeXDisplay &operator=(const FakeXDisplay &) = delete;

    bool listen();
    QByteArray display() const { return m_display; } // ":N" once listening

private:
    void passSetUpAndClose();

    Kind m_kind;
    QByteArray m_realDisplay;
    QByteArray m_display;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
