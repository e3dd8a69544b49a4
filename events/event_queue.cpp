// The event-code queue between the deciding calls (under the object lock)
// and the dispatcher thread. The event lock guards only the queue.
#include "control/player.h"

#include "events/event_codes.h"

using tavel::ScopedLock;

HRESULT CRIRevuvu2::PushEventCode(LONG code) noexcept {
    {
        ScopedLock lock(m_eventLock);
        const HRESULT hr = m_eventCodes.Add(code);
        if (FAILED(hr)) return hr;
    }
    if (m_eventObserver) m_eventObserver(m_eventObserverContext, code);
    // Signalled after the lock is left, so the dispatcher never wakes into a
    // held lock.
    if (m_dispatchEvent) ::SetEvent(m_dispatchEvent);
    return S_OK;
}

LONG CRIRevuvu2::PopEventCode() noexcept {
    ScopedLock lock(m_eventLock);
    if (m_eventCodes.Empty()) return tavel::kEventNone;
    const LONG code = m_eventCodes[0];
    m_eventCodes.RemoveAt(0);
    return code;
}
