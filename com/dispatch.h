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
        // An object-valued property that the type library declares with a
        // propput only: VBScript's Set arrives as a put by reference and is
        // served by that put, and a script's null (VT_NULL, VT_EMPTY or a null
        // object) reaches the member as a null interface pointer for the
        // member to judge, where the type information's coercion would refuse
        // it as a type mismatch.
        DISPPARAMS nullParams{};
        VARIANT nullObject;
        ::VariantInit(&nullObject);
        if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) && params && params->cArgs == 1 &&
            params->rgvarg) {
            const ObjectPut put = FindObjectPut(info, id);
            if (put.takesObject && !put.hasPutRef && (flags & DISPATCH_PROPERTYPUTREF))
                flags = static_cast<WORD>((flags & ~DISPATCH_PROPERTYPUTREF) | DISPATCH_PROPERTYPUT);
            if (put.takesObject && IsNullObject(params->rgvarg[0])) {
                V_VT(&nullObject) = VT_UNKNOWN;
                V_UNKNOWN(&nullObject) = nullptr;
                nullParams = *params;
                nullParams.rgvarg = &nullObject;
                params = &nullParams;
            }
        }
        // A failing member leaves its error object; the type info's Invoke
        // turns it into DISP_E_EXCEPTION with code, description and source.
        hr = info->Invoke(static_cast<Itf*>(this), id, flags, params, result, excep, argErr);
        info->Release();
        return hr;
    }

private:
    struct ObjectPut {
        bool takesObject = false;  // a propput whose one parameter is an interface pointer
        bool hasPutRef = false;    // the type library declares a propputref as well
    };

    static bool IsObjectType(const TYPEDESC& type) noexcept {
        if (type.vt == VT_UNKNOWN || type.vt == VT_DISPATCH) return true;
        return type.vt == VT_PTR && type.lptdesc &&
               (type.lptdesc->vt == VT_UNKNOWN || type.lptdesc->vt == VT_DISPATCH);
    }

    static ObjectPut FindObjectPut(ITypeInfo* info, DISPID id) noexcept {
        ObjectPut put;
        TYPEATTR* attr = nullptr;
        if (FAILED(info->GetTypeAttr(&attr)) || !attr) return put;
        const UINT count = attr->cFuncs;
        info->ReleaseTypeAttr(attr);
        for (UINT i = 0; i < count; ++i) {
            FUNCDESC* func = nullptr;
            if (FAILED(info->GetFuncDesc(i, &func)) || !func) continue;
            if (func->memid == id) {
                if (func->invkind == INVOKE_PROPERTYPUTREF) put.hasPutRef = true;
                if (func->invkind == INVOKE_PROPERTYPUT && func->cParams == 1 &&
                    IsObjectType(func->lprgelemdescParam[0].tdesc))
                    put.takesObject = true;
            }
            info->ReleaseFuncDesc(func);
        }
        return put;
    }

    // Script hosts pass a variable by reference as often as by value.
    static bool IsNullObject(const VARIANT& given) noexcept {
        const VARIANT* v = &given;
        if (V_VT(v) == (VT_BYREF | VT_VARIANT)) {
            if (!V_VARIANTREF(v)) return true;
            v = V_VARIANTREF(v);
        }
        switch (V_VT(v)) {
            case VT_EMPTY:
            case VT_NULL: return true;
            case VT_UNKNOWN: return !V_UNKNOWN(v);
            case VT_DISPATCH: return !V_DISPATCH(v);
            case VT_BYREF | VT_UNKNOWN: return !V_UNKNOWNREF(v) || !*V_UNKNOWNREF(v);
            case VT_BYREF | VT_DISPATCH: return !V_DISPATCHREF(v) || !*V_DISPATCHREF(v);
            default: return false;
        }
    }
};

}  // namespace tavel
