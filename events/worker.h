// One worker thread of the control, whatever it does: the dispatcher, the
// notification thread and the request timer are each a Worker with its own
// pass. The thread waits to be woken (for at most the wait time), looks at
// its stop flag, and runs one pass; it ends when it sees the flag. A worker
// that something outside this process wakes (DirectSound's notification
// positions) waits on an event object; one that only this process wakes
// waits on a WakeSignal, which costs no call into the system's object
// manager per wake-up (see events/wake_signal.h). Every worker is stopped the
// same way: flag, wake, wait a bounded time, end by force. The thread keeps the module that holds its code loaded while it
// runs (see events/threads.h).
//
// A pass may call into an object that drops its last reference during the
// call. The object then defers its destruction to this worker
// (DeferDestruction), and the pass calls LeaveIfReleased after every such
// call: the object is destroyed there, on a thread that has left it, and the
// thread ends without returning into the object's code.
#pragma once
#include <windows.h>

#include <atomic>

#include "com/handle.h"
#include "events/wake_signal.h"

namespace tavel {

class Worker {
public:
    // One pass after each wait. waitResult is the wait's result on the wake
    // event (WAIT_FAILED when there is no event).
    using Pass = void (*)(Worker& worker, void* context, DWORD waitResult);

    Worker() noexcept = default;
    // Closes what is left open; the owner has stopped the thread before.
    ~Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // What wakes the thread.
    enum class Wake {
        Event,   // an event object (auto-reset), for others to signal as well
        Signal,  // a WakeSignal: in-process, and it cannot fail
    };

    // Creates the wake event (auto-reset, not signalled) when the worker
    // wakes by one, and the thread. Either may fail: without the thread the
    // worker never runs, without the event every wait fails at once. A worker
    // starts at most once.
    void Start(Pass pass, void* context, Wake wake = Wake::Event) noexcept;
    bool Started() const noexcept { return m_started; }

    // The longest one wait lasts, read afresh before every wait (INFINITE by
    // default).
    void SetWaitMs(DWORD waitMs) noexcept { m_waitMs.store(waitMs); }
    DWORD WaitMs() const noexcept { return m_waitMs.load(); }

    // Sets the stop flag; the thread ends at its next look at it.
    void RequestStop() noexcept { m_stopRequested.store(1); }
    bool StopRequested() const noexcept { return m_stopRequested.load() != 0; }

    // Sets the flag, wakes the thread and waits for it at most
    // kWorkerStopWaitMs, dispatching the calling thread's messages meanwhile
    // (a pass may be waiting for the caller to answer one); a thread still
    // running then is ended by force. On the worker's own thread nothing is
    // waited for or ended: the thread leaves by itself once its pass is over.
    void Stop() noexcept;
    bool EndedByForce() const noexcept { return m_endedByForce; }
    // Waits for the thread to end with no time limit, dispatching the calling
    // thread's window messages meanwhile (not on the worker's own thread).
    void WaitForEnd() noexcept;
    // Closes the thread and event handles.
    void Close() noexcept;

    bool OnThread() const noexcept;
    HANDLE Thread() const noexcept { return m_thread.get(); }
    DWORD ThreadId() const noexcept { return m_threadId; }
    // The wake event (null for a worker woken by its signal, or when it
    // could not be created).
    HANDLE WakeEvent() const noexcept { return m_wakeEvent.get(); }
    // The signal that wakes a worker started with Wake::Signal (null for
    // the others).
    WakeSignal* Signal() noexcept { return m_wakesBySignal ? &m_wakeSignal : nullptr; }
    // Wakes the thread's wait in progress, or the next one.
    void WakeUp() noexcept;

    // Called by an object whose last reference went: true when that happened
    // on this worker's thread, which then destroys it in LeaveIfReleased.
    bool DeferDestruction(void (*destroy)(void*), void* object) noexcept;
    // For passes, after every call into the object: when that call dropped
    // the last reference, destroys the object and ends the thread here.
    void LeaveIfReleased() noexcept;

private:
    static DWORD WINAPI Run(void* worker);

    Pass m_pass = nullptr;
    void* m_context = nullptr;
    bool m_started = false;
    UniqueHandle m_thread;
    DWORD m_threadId = 0;
    UniqueHandle m_wakeEvent;
    bool m_wakesBySignal = false;
    WakeSignal m_wakeSignal;
    std::atomic<LONG> m_stopRequested{0};
    std::atomic<DWORD> m_waitMs{INFINITE};
    bool m_endedByForce = false;
    // Written and read only on the worker's own thread.
    void (*m_pendingDestroy)(void*) = nullptr;
    void* m_pendingDestroyObject = nullptr;
};

}  // namespace tavel
