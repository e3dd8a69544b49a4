// IDispatch for the library's dual interfaces. Members that hand out library
// objects are declared IUnknown** (early-bound callers QueryInterface for the
// interface they need), which late binding turns into VT_UNKNOWN results; script
// engines do not call members on VT_UNKNOWN values (Wine's raise E_FAIL), so a
// late-bound result that is an object answering IDispatch is handed out as
// VT_DISPATCH instead.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "com/dispatch.h"
#include "medialib/library_ids.h"

namespace tavel::media {

template <class Itf, const IID* piid>
class ScriptDispatch : public IDispatchImpl<Itf, piid, &kLibidTavelMedia> {
    using Base = IDispatchImpl<Itf, piid, &kLibidTavelMedia>;

public:
    STDMETHOD(Invoke)(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excep, UINT* argErr) noexcept override {
        const HRESULT hr = Base::Invoke(id, riid, lcid, flags, params, result, excep, argErr);
        if (SUCCEEDED(hr) && result && V_VT(result) == VT_UNKNOWN && V_UNKNOWN(result)) {
            IDispatch* dispatch = nullptr;
            if (SUCCEEDED(V_UNKNOWN(result)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) &&
                dispatch) {
                V_UNKNOWN(result)->Release();
                V_VT(result) = VT_DISPATCH;
                V_DISPATCH(result) = dispatch;
            }
        }
        return hr;
    }
};

}  // namespace tavel::media
