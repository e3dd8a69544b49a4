// The event-code queue between the calls that decide events (under the
// object lock, on any thread) and the dispatcher thread that fires them.
// Codes come out strictly in the order they went in; nothing is merged, and
// nothing is dropped but the codes of a run that has ended (EndRun): no event
// of a run reaches a sink after that run's StopPlay. Its lock, the event lock, guards the codes
// and nothing else, and is a leaf lock: nothing is waited for and no outside
// code runs while it is held.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "com/growable_array.h"
#include "com/handle.h"
#include "events/wake_signal.h"

namespace tavel {

class EventCodeQueue {
public:
    // Sees every code at the moment it is queued (outside the event lock).
    using Observer = void (*)(void* context, LONG code);

    EventCodeQueue() noexcept = default;
    EventCodeQueue(const EventCodeQueue&) = delete;
    EventCodeQueue& operator=(const EventCodeQueue&) = delete;

    // Appends one code, tagged with the run it belongs to, then sets the
    // wake signal once the lock is left, so the consumer never wakes into a
    // held lock. E_OUTOFMEMORY when the storage cannot grow: nothing is
    // queued and nothing signalled.
    HRESULT PushEventCode(LONG code) noexcept;
    // Removes and returns the oldest code, or kEventNone when there is none;
    // `run` receives its run's tag.
    LONG PopEventCode(uint32_t* run = nullptr) noexcept;

    // The run that codes are queued for has ended: every code still queued
    // is dropped, and codes queued from now on belong to the next one (or to
    // the time between runs). Called under the object lock, like the pushes.
    void EndRun() noexcept;
    // Whether a code of `run` may still be fired: its run has not ended. Read
    // by the dispatcher before each sink, with no lock held.
    bool IsCurrent(uint32_t run) const noexcept { return run == m_run.load(); }

    // The signal set after every push (borrowed; null for none).
    void SetWakeSignal(WakeSignal* signal) noexcept { m_wakeSignal.store(signal); }

    // Drops every code still queued and frees the storage.
    void Discard() noexcept;
    // Forgets the codes without touching the lock or the heap: for a release
    // after a thread was ended by force, which may have died inside either.
    void Abandon() noexcept;

    int Count() noexcept;
    void SetObserver(Observer observer, void* context) noexcept {
        m_observerContext.store(context);
        m_observer.store(observer);
    }
    // The event lock itself, for a caller that must hold the queue still.
    CriticalSection& EventLock() noexcept { return m_eventLock; }

private:
    struct Entry {
        LONG code;
        uint32_t run;
    };
    CriticalSection m_eventLock;
    GrowableArray<Entry> m_eventCodes;
    std::atomic<uint32_t> m_run{0};
    std::atomic<WakeSignal*> m_wakeSignal{nullptr};
    std::atomic<Observer> m_observer{nullptr};
    std::atomic<void*> m_observerContext{nullptr};
};

}  // namespace tavel
