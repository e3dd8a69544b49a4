// A wake-up between threads of this process: an auto-reset signal, as an
// event object is, made of a flag, a slim lock and a condition variable.
// Setting it where no thread waits costs two atomic operations, and waking
// a waiting thread one call into the kernel; an event object costs a call
// into the system's object manager each time (under Wine a round trip to
// its server for every signal and every wait, a few tens of microseconds of
// the process's own time and as much again of the server's). The workers
// that only this process wakes (the dispatcher, the request timer) wait on
// one; the notification thread keeps its event, which DirectSound signals.
#pragma once
#include <windows.h>

namespace tavel {

class WakeSignal {
public:
    WakeSignal() noexcept = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Signals: the waiting thread, or the next Wait, returns WAIT_OBJECT_0.
    // Several Sets before a Wait count as one.
    void Set() noexcept;
    // Waits at most timeoutMs (INFINITE: no limit) for the signal and takes
    // it (WAIT_OBJECT_0), or returns WAIT_TIMEOUT. A spurious wake-up of the
    // condition variable neither ends the wait early nor lengthens it.
    DWORD Wait(DWORD timeoutMs) noexcept;

private:
    // Holds a slim lock exclusively for a scope.
    class Hold {
    public:
        explicit Hold(SRWLOCK& lock) noexcept : m_lock(lock) { ::AcquireSRWLockExclusive(&m_lock); }
        ~Hold() { ::ReleaseSRWLockExclusive(&m_lock); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        SRWLOCK& m_lock;
    };

    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_changed = CONDITION_VARIABLE_INIT;
    bool m_set = false;  // under m_lock
};

}  // namespace tavel
