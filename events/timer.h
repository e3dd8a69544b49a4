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
    // just means no tick ever comes.
    HRESULT StartTimer(LONG intervalMs) noexcept {
        m_timerInterval.store(static_cast<DWORD>(intervalMs));
        if (m_timerRunning.load()) return S_OK;
        m_timerRunning.store(1);
        m_timerThread = tavel::CreateWorkerThread(&TimerThreadProc, this, &m_timerThreadId);
        return S_OK;
    }

    // Asks the thread to end and waits for it at most 5000 ms, then ends it by
    // force. A pause already begun runs out and its tick still comes.
    void StopTimer() noexcept {
        if (!m_timerRunning.load()) return;
        m_timerRunning.store(0);
        if (!m_timerThread) return;
        if (::WaitForSingleObject(m_timerThread, tavel::kWorkerStopWaitMs) == WAIT_TIMEOUT)
            tavel::EndThreadByForce(m_timerThread);
    }

    // The last wait for the timer thread, pumping the caller's window messages
    // meanwhile; then the handle is closed.
    void WaitTimerThreadEnd() noexcept {
        if (!m_timerThread) return;
        tavel::WaitWithMessageLoop(m_timerThread);
        ::CloseHandle(m_timerThread);
        m_timerThread = nullptr;
    }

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
            // 0 ticks back to back; -1 is INFINITE, so no tick ever comes.
            ::Sleep(self->m_timerInterval.load());
            self->TimerTick();
        }
        ::CoUninitialize();
        return 0;
    }
};
