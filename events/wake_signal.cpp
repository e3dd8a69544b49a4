#include "events/wake_signal.h"

#include <cmath>

namespace tavel {

void WakeSignal::Set() noexcept {
    {
        Hold hold(m_lock);
        if (m_set) return;  // already signalled: whoever waits next takes it
        m_set = true;
    }
    ::WakeConditionVariable(&m_changed);
}

namespace {

// Milliseconds on the performance counter: under Wine the tick count moves in
// steps of several milliseconds, too coarse to resume a wait by.
double NowMs() noexcept {
    LARGE_INTEGER frequency, now;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&now);
    return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

DWORD WakeSignal::Wait(DWORD timeoutMs) noexcept {
    const double startMs = timeoutMs != INFINITE && timeoutMs != 0 ? NowMs() : 0.0;
    Hold hold(m_lock);
    DWORD leftMs = timeoutMs;
    while (!m_set) {
        if (leftMs == 0) return WAIT_TIMEOUT;
        // Returns with the lock held again: at a Set, at the end of leftMs,
        // or now and then for no reason; the flag tells a Set from the
        // others. The system's own timeout may end a little before the
        // performance counter says the limit has passed, so what is left is
        // counted from the call, rounded up, whatever ended the sleep.
        ::SleepConditionVariableSRW(&m_changed, &m_lock, leftMs, 0);
        if (timeoutMs != INFINITE) {
            const double elapsedMs = NowMs() - startMs;
            leftMs = elapsedMs >= timeoutMs ? 0 : static_cast<DWORD>(std::ceil(timeoutMs - elapsedMs));
        }
    }
    m_set = false;
    return WAIT_OBJECT_0;
}

}  // namespace tavel
