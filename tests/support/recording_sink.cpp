/*
 * Logs each event with its sink's id and the calling thread, lets a test poll that log until
 * enough has arrived, and attaches sinks through COM connection points.
 */
#include "support/recording_sink.h"

#include "com/comptr.h"

namespace tavel_test {

bool EventLog::WaitFor(size_t n, DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    // The log is locked only inside Count, so sinks on other threads can add events between polls.
    while (Count() < n) {
        if (::GetTickCount() - start > timeoutMs) return false;
        ::Sleep(1);
    }
    return true;
}

STDMETHODIMP RecordingSink::Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) noexcept {
    // Logged before the handler runs, so a waiting test may see the event while onEvent is still
    // busy.
    m_log.Add({m_id, dispid, ::GetCurrentThreadId()});
    if (onEvent) onEvent(dispid);
    return S_OK;
}

DWORD Connect(IUnknown* control, IUnknown* sink) {
    tavel::ComPtr<IConnectionPointContainer> container;
    if (FAILED(control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()))) return 0;
    tavel::ComPtr<IConnectionPoint> point;
    if (FAILED(container->FindConnectionPoint(DIID__IRIRevuvu2Events, point.Put()))) return 0;
    DWORD cookie = 0;
    if (FAILED(point->Advise(sink, &cookie))) return 0;
    return cookie;
}

}  // namespace tavel_test
