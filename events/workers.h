// The control's three workers and the event-code queue between them, with
// the order in which they start and stop:
//
//   dispatcher thread    pops codes and fires them (no lock of the control
//                        held while a sink runs), waking at each push and at
//                        least every 500 ms;
//   notification thread  woken by the ring buffer's notification positions
//                        (or, while its wait is finite, at the wait's end),
//                        calls DSNotify;
//   request timer        from the first StartPlay on, calls DSRequest every
//                        interval.
//
// The workers call the object through plain function pointers and take no
// reference: the object's release stops them all before it is freed, and a
// release that happens on one of them is deferred to that worker.
#pragma once
#include <windows.h>

#include "events/event_queue.h"
#include "events/worker.h"

#include <atomic>

namespace tavel {

// What the workers call on the object they serve.
struct WorkerCalls {
    void* object = nullptr;
    void (*notify)(void* object) = nullptr;             // a notification position passed
    void (*request)(void* object) = nullptr;            // a request tick
    // One event code, to every sink, while its run (the queue's tag) has not
    // ended.
    void (*fire)(void* object, LONG code, uint32_t run) = nullptr;
    // The notification thread's wait for a notification ran out where that
    // is no notification: whether the device still plays (null: nothing).
    void (*check)(void* object) = nullptr;
};

class Workers {
public:
    Workers() noexcept = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts the dispatcher, then the notification thread. Failures are not
    // reported: a worker that could not be created does not run.
    void StartWorkers(const WorkerCalls& calls) noexcept;

    // Stores the interval (read afresh before every pause) and starts the
    // timer's thread the first time. Always S_OK: a thread that could not be
    // created means no tick ever comes. Once stopped, the timer never starts
    // again: the object is being released. 0 ticks back to back; -1 is
    // INFINITE, so no tick comes until the stop ends the pause.
    HRESULT StartTimer(LONG intervalMs) noexcept;
    // Stops the timer: its pause ends at once, a tick in progress is waited
    // for at most 5000 ms and then ended by force.
    void StopTimer() noexcept;
    // Stops the notification thread, then the dispatcher (the producers
    // before the consumer), and drops the codes still queued. Once the
    // dispatcher has seen the stop it fires nothing more.
    void StopWorkers() noexcept;
    // The last wait for the timer's thread, pumping the caller's window
    // messages; then its handles are closed.
    void WaitTimerThreadEnd() noexcept;

    // The longest the notification thread waits for a notification before it
    // looks anyway (INFINITE: it only wakes at notifications, as it starts):
    // as at a notification when `timeoutNotifies`, otherwise through the
    // `check` call. A finite time that notifies also wakes the wait in
    // progress, which had none; one that checks takes over after it.
    void SetNotifyWaitMs(DWORD waitMs, bool timeoutNotifies = true) noexcept;

    // A release on one of the workers' own threads: true when deferred to it.
    bool DeferDestruction(void (*destroy)(void*), void* object) noexcept;

    EventCodeQueue& EventCodes() noexcept { return m_eventCodes; }
    // Signalled by the ring buffer's notification positions.
    HANDLE NotifyEvent() const noexcept { return m_notifyThread.WakeEvent(); }
    const Worker& Dispatcher() const noexcept { return m_dispatcherThread; }
    const Worker& Notifier() const noexcept { return m_notifyThread; }
    // Whether the end of the notification thread's finite wait is a look as
    // at a notification (or a check of the device).
    bool TimeoutNotifies() const noexcept { return m_timeoutNotifies.load(); }
    const Worker& RequestTimer() const noexcept { return m_timerThread; }

private:
    static void DispatchPass(Worker& worker, void* context, DWORD waitResult);
    static void NotifyPass(Worker& worker, void* context, DWORD waitResult);
    static void TimerPass(Worker& worker, void* context, DWORD waitResult);

    WorkerCalls m_calls;
    std::atomic<bool> m_timeoutNotifies{true};
    EventCodeQueue m_eventCodes;
    Worker m_dispatcherThread;
    Worker m_notifyThread;
    Worker m_timerThread;
};

}  // namespace tavel
