// A window of the kind a host's UI thread owns, for tests of what the control
// does while such a thread waits: a message sent to it from another thread
// (an event handler handing work to the UI, as WinForms, MFC and VB6 hosts
// do) is served only when its own thread looks at its queue. Message-only, so
// it needs no display. Depends only on Windows.
#pragma once
#include <windows.h>

#include <atomic>

namespace tavel_test {

class HostWindow {
public:
    // What a handler sends, and what the window answers to it.
    static constexpr UINT kAskMessage = WM_APP + 0x15;
    static constexpr LRESULT kAnswer = 0x5EED;
    // What a thread posting to the window posts; only counted.
    static constexpr UINT kPingMessage = WM_APP + 0x16;

    // Creates the window on the calling thread; Handle() is null on failure.
    HostWindow() noexcept;
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    HWND Handle() const noexcept { return m_hwnd; }
    // kAskMessage served so far, and the thread that served the last one.
    int Asked() const noexcept { return m_asked.load(); }
    DWORD AskedOnThread() const noexcept { return m_askedOn.load(); }
    // WM_TIMER messages dispatched to the window since the last reset.
    int Timers() const noexcept { return m_timers.load(); }
    void ResetTimers() noexcept { m_timers.store(0); }
    // kPingMessage dispatched to the window.
    int Pings() const noexcept { return m_pings.load(); }
    // A timer of the window's own, so its thread has messages coming in as a
    // UI thread does.
    bool StartTimer(UINT intervalMs) noexcept;

    // Whether a message sent by another thread waits in the calling thread's
    // queue (looked at without serving it).
    static bool SentMessagePending() noexcept;
    // Waits (without serving anything) until one does, at most timeoutMs.
    static bool WaitForSentMessage(DWORD timeoutMs) noexcept;

private:
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_hwnd = nullptr;
    std::atomic<int> m_asked{0};
    std::atomic<DWORD> m_askedOn{0};
    std::atomic<int> m_timers{0};
    std::atomic<int> m_pings{0};
};

}  // namespace tavel_test
