// The connection point for _IRIRevuvu2Events and its four firing methods.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "com/connpt.h"
#include "tavelstrom.h"

// While an event is offered to the sinks one after the other, whether it
// is still wanted: a handler may end the run the event belongs to, and the
// sinks after it then do not get it. No condition: every sink gets it.
struct FireCondition {
    bool (*wanted)(const void* context) = nullptr;
    const void* context = nullptr;
    bool Holds() const noexcept { return !wanted || wanted(context); }
};

template <class T>
class CProxy_IRIRevuvu2Events : public tavel::IConnectionPointImpl<T, &DIID__IRIRevuvu2Events> {
public:
    HRESULT Fire_OnTimer() noexcept { return FireEvent(DISPID_ONTIMER, {}); }
    HRESULT Fire_OnRequest() noexcept { return FireEvent(DISPID_ONREQUEST, {}); }
    HRESULT Fire_OnEndData() noexcept { return FireEvent(DISPID_ONENDDATA, {}); }
    HRESULT Fire_OnStopPlay() noexcept { return FireEvent(DISPID_ONSTOPPLAY, {}); }
    // One of the four events, offered to each further sink only while
    // `condition` holds.
    HRESULT FireWhile(DISPID dispid, FireCondition condition) noexcept { return FireEvent(dispid, condition); }

private:
    // Offers the event to every slot that existed when the firing began, in
    // slot order. The list's lock is taken once per slot and never held while
    // a sink runs, so a handler may Advise or Unadvise (itself included); a
    // sink connected meanwhile is called only if its slot is still ahead of
    // the loop and within the slots counted at the start. One sink's failure
    // does not keep the event from the others. Nothing is allocated here.
    HRESULT FireEvent(DISPID dispid, FireCondition condition) noexcept {
        HRESULT result = S_OK;
        const LONG slotCount = this->m_sinkList.Capacity();
        for (LONG i = 0; i < slotCount && condition.Holds(); ++i) {
            IUnknown* sink = this->m_sinkList.AcquireAt(i);
            if (!sink) continue;
            // The slot holds the _IRIRevuvu2Events pointer that Advise obtained;
            // a dispinterface is called through IDispatch.
            IDispatch* events = static_cast<_IRIRevuvu2Events*>(sink);
            DISPPARAMS noArgs = {nullptr, nullptr, 0, 0};
            VARIANT ignored;
            ::VariantInit(&ignored);
            result = events->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &noArgs, &ignored,
                                    nullptr, nullptr);
            ::VariantClear(&ignored);
            sink->Release();
        }
        return result;
    }
};
