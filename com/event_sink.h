// The COM side of a host's event sink for a dispinterface: QueryInterface for
// IUnknown, IDispatch and the dispinterface, a reference count, and no type
// information. The sink's lifetime belongs to whoever declared it (the count
// is kept for COM's rules and for tests to check, never acted on); a sink
// implements only Invoke.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace tavel {

template <class Itf, const IID* piid>
class StackEventSink : public Itf {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) noexcept override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, IID_IDispatch) || ::IsEqualIID(riid, *piid)) {
            AddRef();
            *ppv = static_cast<Itf*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() noexcept override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() noexcept override { return static_cast<ULONG>(::InterlockedDecrement(&m_refs)); }
    STDMETHOD(GetTypeInfoCount)(UINT* count) noexcept override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) noexcept override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override { return E_NOTIMPL; }

    LONG Refs() const noexcept { return m_refs; }

private:
    LONG m_refs = 1;  // the declarer's own reference
};

}  // namespace tavel
