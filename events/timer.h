// The request timer: a base of the control with a thread of its own that
// calls the virtual TimerTick every interval. Started by the first StartPlay,
// kept across StopPlay, stopped only when the object is released.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <atomic>

#include "events/threads.h"

template <class T, class Itf, const IID* piid>
class CTimer {
public:
    CTimer() noexcept = default;
    virtual ~CTimer() = default;
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Stores the interval (read afresh before every pause) and starts the
    // thread the first time. Always S_OK: a thread that could not be created
    // just means no tick ever comes. Once stopped, the timer never starts
    // again: the object is being released.
    HRESULT StartTimer(LONG intervalMs) noexcept {
        m_timerInterval.store(static_cast<DWORD>(intervalMs));
        if (m_timerRunning.load() || m_timerStopped.load()) return S_OK;
        m_timerRunning.store(1);
        // Without its stop signal the timer still ticks, pausing with a plain
        // sleep that a release cannot cut short.
        m_timerStopEvent = tavel::CreateWorkerEvent();
        m_timerThread = tavel::CreateWorkerThread(&TimerThreadProc, this, &m_timerThreadId);
        return S_OK;
    }

    // Asks the thread to end and ends its pause at once, then waits for it at
    // most 5000 ms and ends it by force (a tick stuck that long). Called on
    // the timer's own thread (the last reference dropped inside a tick), it
    // waits for nothing: the thread leaves by itself.
    void StopTimer() noexcept {
        m_timerStopped.store(1);
        if (!m_timerRunning.exchange(0)) return;
        if (!m_timerThread) return;
        if (m_timerStopEvent) ::SetEvent(m_timerStopEvent);
        if (OnTimerThread()) return;
        if (::WaitForSingleObject(m_timerThread, tavel::kWorkerStopWaitMs) == WAIT_TIMEOUT) {
            tavel::EndThreadByForce(m_timerThread);
            m_timerEndedByForce = true;
        }
    }

    // The last wait for the timer thread, pumping the caller's window messages
    // meanwhile; then the handles are closed.
    void WaitTimerThreadEnd() noexcept {
        if (m_timerThread) {
            if (!OnTimerThread()) tavel::WaitWithMessageLoop(m_timerThread);
            ::CloseHandle(m_timerThread);
            m_timerThread = nullptr;
        }
        if (m_timerStopEvent) {
            ::CloseHandle(m_timerStopEvent);
            m_timerStopEvent = nullptr;
        }
    }

    bool OnTimerThread() const noexcept { return m_timerThread && ::GetCurrentThreadId() == m_timerThreadId; }
    bool TimerEndedByForce() const noexcept { return m_timerEndedByForce; }

    virtual void TimerTick() noexcept {}

    std::atomic<DWORD> m_timerInterval{0};
    HANDLE m_timerThread = nullptr;
    DWORD m_timerThreadId = 0;
    std::atomic<LONG> m_timerRunning{0};

private:
    static DWORD WINAPI TimerThreadProc(void* parameter) {
        auto* self = static_cast<CTimer*>(parameter);
        ::CoInitialize(nullptr);
        while (self->m_timerRunning.load()) {
            // 0 ticks back to back; -1 is INFINITE, so no tick comes until the
            // stop signal ends the pause. A stopped timer does not tick again.
            const DWORD pauseMs = self->m_timerInterval.load();
            const DWORD waited =
                self->m_timerStopEvent ? ::WaitForSingleObject(self->m_timerStopEvent, pauseMs) : WAIT_FAILED;
            if (waited == WAIT_OBJECT_0) continue;
            if (waited == WAIT_FAILED) ::Sleep(pauseMs);
            self->TimerTick();
        }
        ::CoUninitialize();
        return 0;
    }

    HANDLE m_timerStopEvent = nullptr;
    std::atomic<LONG> m_timerStopped{0};
    bool m_timerEndedByForce = false;
};
