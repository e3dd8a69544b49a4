// IDispatch over a registered type library: late-bound callers reach the
// dual interface's members through the type description of Itf.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "module.h"

namespace tavel {

// One cached ITypeInfo per (library, interface): loaded on first use from the
// library's registration, released when the module is torn down. A failed
// load is not cached, so registering the library later makes it work.
template <const IID* piid, const GUID* plibid, WORD major, WORD minor>
class TypeInfoHolder {
public:
    static HRESULT Get(ITypeInfo** out) noexcept {
        *out = nullptr;
        ::AcquireSRWLockExclusive(&s_lock);
        HRESULT hr = S_OK;
        if (!s_info) {
            ITypeLib* lib = nullptr;
            hr = ::LoadRegTypeLib(*plibid, major, minor, 0, &lib);
            if (SUCCEEDED(hr)) {
                hr = lib->GetTypeInfoOfGuid(*piid, &s_info);
                lib->Release();
                if (SUCCEEDED(hr) && !Module::AddTermFunc(&Term, nullptr)) {
                    s_info->Release();
                    s_info = nullptr;
                    hr = E_OUTOFMEMORY;
                }
            }
        }
        if (s_info) {
            s_info->AddRef();
            *out = s_info;
        }
        ::ReleaseSRWLockExclusive(&s_lock);
        return hr;
    }

private:
    static void Term(void*) noexcept {
        ::AcquireSRWLockExclusive(&s_lock);
        if (s_info) s_info->Release();
        s_info = nullptr;
        ::ReleaseSRWLockExclusive(&s_lock);
    }
    static inline SRWLOCK s_lock = SRWLOCK_INIT;
    static inline ITypeInfo* s_info = nullptr;
};

template <class Itf, const IID* piid, const GUID* plibid, WORD major = 1, WORD minor = 0>
class IDispatchImpl : public Itf {
    using Holder = TypeInfoHolder<piid, plibid, major, minor>;

public:
    STDMETHOD(GetTypeInfoCount)(UINT* count) noexcept override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT index, LCID, ITypeInfo** info) noexcept override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return Holder::Get(info);
    }
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) noexcept override {
        if (!::IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info = nullptr;
        HRESULT hr = Holder::Get(&info);
        if (FAILED(hr)) return hr;
        hr = info->GetIDsOfNames(names, count, ids);
        info->Release();
        return hr;
    }
    STDMETHOD(Invoke)(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excep, UINT* argErr) noexcept override {
        if (!::IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info = nullptr;
        HRESULT hr = Holder::Get(&info);
        if (FAILED(hr)) return hr;
        // A failing member leaves its error object; the type info's Invoke
        // turns it into DISP_E_EXCEPTION with code, description and source.
        hr = info->Invoke(static_cast<Itf*>(this), id, flags, params, result, excep, argErr);
        info->Release();
        return hr;
    }
};

}  // namespace tavel
