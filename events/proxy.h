// The connection point for _IRIRevuvu2Events and its four firing methods.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "com/connpt.h"
#include "tavelstrom.h"

template <class T>
class CProxy_IRIRevuvu2Events : public tavel::IConnectionPointImpl<T, &DIID__IRIRevuvu2Events> {
public:
    HRESULT Fire_OnTimer() noexcept { return FireEvent(DISPID_ONTIMER); }
    HRESULT Fire_OnRequest() noexcept { return FireEvent(DISPID_ONREQUEST); }
    HRESULT Fire_OnEndData() noexcept { return FireEvent(DISPID_ONENDDATA); }
    HRESULT Fire_OnStopPlay() noexcept { return FireEvent(DISPID_ONSTOPPLAY); }

private:
    // Offers the event to every slot that existed when the firing began, in
    // slot order. The list's lock is taken once per slot and never held while
    // a sink runs, so a handler may Advise or Unadvise (itself included); a
    // sink connected meanwhile is called only if its slot is still ahead of
    // the loop and within the slots counted at the start. One sink's failure
    // does not keep the event from the others. Nothing is allocated here.
    HRESULT FireEvent(DISPID dispid) noexcept {
        HRESULT result = S_OK;
        const LONG slotCount = this->m_sinkList.Capacity();
        for (LONG i = 0; i < slotCount; ++i) {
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
