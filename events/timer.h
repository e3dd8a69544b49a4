// The request timer: a base of the control with its own thread, which calls
// the virtual TimerTick every interval. (Its thread arrives with the live
// streaming work; until then StartTimer reports E_NOTIMPL.)
#pragma once
#include <windows.h>

#include <atomic>

template <class T, class Itf, const IID* piid>
class CTimer {
public:
    virtual ~CTimer() = default;
    HRESULT StartTimer(LONG intervalMs) noexcept {
        m_timerInterval.store(static_cast<DWORD>(intervalMs));
        return E_NOTIMPL;
    }
    void StopTimer() noexcept {}
    virtual void TimerTick() noexcept {}

protected:
    std::atomic<DWORD> m_timerInterval{0};
    HANDLE m_timerThread = nullptr;
    DWORD m_timerThreadId = 0;
    std::atomic<LONG> m_timerRunning{0};
};
