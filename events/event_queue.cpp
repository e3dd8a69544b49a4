/*
 * Keeps event codes first in, first out under one lock, each stored with a run number that EndRun
 * advances to outdate older codes.
 */
#include "events/event_queue.h"

#include "events/event_codes.h"

namespace tavel {

HRESULT EventCodeQueue::PushEventCode(LONG code) noexcept {
    {
        ScopedLock lock(m_eventLock);
        // The tag is read under the lock EndRun takes, so a code is either cleared with its run or
        // tagged for the next.
        const HRESULT hr = m_eventCodes.Add(Entry{code, m_run.load()});
        if (FAILED(hr)) return hr;
    }
    if (const Observer observer = m_observer.load()) observer(m_observerContext.load(), code);
    if (WakeSignal* const wake = m_wakeSignal.load()) wake->Set();
    return S_OK;
}

LONG EventCodeQueue::PopEventCode(uint32_t* run) noexcept {
    ScopedLock lock(m_eventLock);
    if (m_eventCodes.Empty()) return kEventNone;
    const Entry entry = m_eventCodes[0];
    m_eventCodes.RemoveAt(0);
    if (run) *run = entry.run;
    return entry.code;
}

void EventCodeQueue::EndRun() noexcept {
    ScopedLock lock(m_eventLock);
    m_eventCodes.Clear();
    // A code popped earlier with tag 3 escapes the Clear; moving to 4 makes IsCurrent(3) false for
    // it.
    m_run.store(m_run.load() + 1);
}

void EventCodeQueue::Discard() noexcept {
    ScopedLock lock(m_eventLock);
    m_eventCodes.Free();
}

void EventCodeQueue::Abandon() noexcept { m_eventCodes.Abandon(); }

int EventCodeQueue::Count() noexcept {
    ScopedLock lock(m_eventLock);
    return m_eventCodes.Count();
}

}  // namespace tavel
