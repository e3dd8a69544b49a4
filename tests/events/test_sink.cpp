/*
 * Implements the sink's two non-trivial COM methods. QueryInterface answers according to the
 * sink's kind, which lets tests connect sinks that refuse the event interface; Invoke records its
 * arguments, optionally fills the result, then runs the test's handler and returns the configured
 * code.
 */
#include "test_sink.h"

#include <oleauto.h>

namespace events_test {

std::atomic<int> CEventSource::s_live{0};

HRESULT TestSink::QueryInterface(REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const bool unknown = ::IsEqualIID(riid, IID_IUnknown);
    const bool dispatch = ::IsEqualIID(riid, IID_IDispatch);
    const bool events = ::IsEqualIID(riid, DIID__IRIRevuvu2Events);
    bool answer = false;
    switch (m_kind) {
        case SinkKind::Events: answer = unknown || dispatch || events; break;
        case SinkKind::DispatchOnly: answer = unknown || dispatch; break;
        case SinkKind::QueryFails:
            // The out pointer is already null here, as on the E_NOINTERFACE path.
            if (!unknown) return queryFailure;
            answer = true;
            break;
    }
    if (!answer) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<_IRIRevuvu2Events*>(this);
    return S_OK;
}

HRESULT TestSink::Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excepInfo, UINT* argErr) noexcept {
    InvokeRecord r{};
    r.sinkId = m_id;
    r.dispid = dispid;
    r.riid = riid;
    r.lcid = lcid;
    r.flags = flags;
    // The marker keeps a null params distinct from a real count of 0.
    r.argCount = params ? params->cArgs : 0xdeadbeef;
    r.namedArgCount = params ? params->cNamedArgs : 0xdeadbeef;
    r.argsNull = params && !params->rgvarg && !params->rgdispidNamedArgs;
    r.resultGiven = result != nullptr;
    // Must be read before the result is filled below.
    r.resultWasEmpty = result && result->vt == VT_EMPTY;
    r.excepInfoNull = excepInfo == nullptr;
    r.argErrNull = argErr == nullptr;
    r.threadId = ::GetCurrentThreadId();
    if (m_log) m_log->Add(r);
    ++m_calls;
    if (result && resultObject) {
        // This reference belongs to the VARIANT: the count goes from 1 to 2 and returns to 1 only
        // when the caller clears it.
        resultObject->AddRef();
        result->vt = VT_UNKNOWN;
        result->punkVal = resultObject;
    }
    // Runs after the record is stored and the log's lock released, so the handler may use the log
    // or fire again.
    if (onInvoke) onInvoke();
    return invokeResult;
}

}  // namespace events_test
