// The object layer: reference counting, QueryInterface driven by an interface
// list, plain and aggregated creation with FinalConstruct/FinalRelease hooks,
// the class factory, and the error-object setter.
//
// A class lists what it answers to:
//
//     using Interfaces = tavel::InterfaceList<
//         tavel::Iface<IMyThing>,
//         tavel::Iface<IDispatch, IMyThing>,   // IDispatch reached through IMyThing
//         tavel::Iface<ISupportErrorInfo>>;
//
// IUnknown is answered with the first entry's pointer, so every IUnknown
// query on one object gives the same pointer.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <new>

#include "module.h"

namespace tavel {

// ---------------------------------------------------------------- threading model
// Reference counts are changed with interlocked operations. There is no
// single-threaded model with a plain count: no class of ours is touched by
// one thread only. The media objects are free-threaded, and the control,
// though it lives in its creator's apartment, is handed by its worker threads
// to event sinks, which may AddRef and Release it there while the host's
// thread does the same.
struct CComMultiThreadModel {
    static ULONG Increment(LONG* p) noexcept { return static_cast<ULONG>(::InterlockedIncrement(p)); }
    static ULONG Decrement(LONG* p) noexcept { return static_cast<ULONG>(::InterlockedDecrement(p)); }
};

// ---------------------------------------------------------------- root
class CComObjectRootBase {
public:
    HRESULT FinalConstruct() noexcept { return S_OK; }
    void FinalRelease() noexcept {}
    // When the last reference goes at a moment the object cannot be torn down
    // (one of its own calls is still running on this thread's stack), a class
    // may keep `destroy(object)` and run it once that call has unwound. The
    // default destroys at once.
    bool DeferDestruction(void (*destroy)(void*), void* object) noexcept { return false; }

    // Set by the aggregated creator before FinalConstruct: the controlling unknown.
    IUnknown* m_outerUnknown = nullptr;

protected:
    LONG m_refCount = 0;
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    ULONG InternalAddRef() noexcept { return ThreadModel::Increment(&m_refCount); }
    ULONG InternalRelease() noexcept { return ThreadModel::Decrement(&m_refCount); }
    ULONG OuterAddRef() noexcept { return m_outerUnknown->AddRef(); }
    ULONG OuterRelease() noexcept { return m_outerUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID riid, void** ppv) noexcept { return m_outerUnknown->QueryInterface(riid, ppv); }
    // Marks the count during destruction, so a stray AddRef/Release pair made
    // while the object tears itself down cannot delete it a second time.
    void GuardDestruction() noexcept { m_refCount = LONG_MAX / 2; }
};

// ---------------------------------------------------------------- interface list
template <class Itf, class Via = Itf>
struct Iface {};
template <class... Entries>
struct InterfaceList {};

namespace detail {

template <class T, class Itf, class Via>
bool TryEntry(T* self, Iface<Itf, Via>, REFIID riid, void** ppv) noexcept {
    if (!::IsEqualIID(riid, __uuidof(Itf))) return false;
    Itf* p = static_cast<Itf*>(static_cast<Via*>(self));
    p->AddRef();
    *ppv = p;
    return true;
}

template <class T, class Itf, class Via>
IUnknown* FirstAsUnknown(T* self, Iface<Itf, Via>) noexcept {
    return static_cast<Itf*>(static_cast<Via*>(self));
}

}  // namespace detail

// QueryInterface over T's interface list: null ppv gives E_POINTER, *ppv is
// nulled first, anything not listed gives E_NOINTERFACE.
template <class T, class First, class... Rest>
HRESULT QueryInterfaceFromList(T* self, InterfaceList<First, Rest...>, REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (::IsEqualIID(riid, IID_IUnknown)) {
        IUnknown* unk = detail::FirstAsUnknown(self, First{});
        unk->AddRef();
        *ppv = unk;
        return S_OK;
    }
    const bool found = detail::TryEntry(self, First{}, riid, ppv) || (detail::TryEntry(self, Rest{}, riid, ppv) || ...);
    return found ? S_OK : E_NOINTERFACE;
}

// ---------------------------------------------------------------- plain object
template <class T>
class CComObject final : public T {
public:
    CComObject() noexcept { Module::Lock(); }
    ~CComObject() {
        this->GuardDestruction();
        this->FinalRelease();
        Module::Unlock();
    }

    STDMETHOD_(ULONG, AddRef)() noexcept override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() noexcept override {
        const ULONG n = this->InternalRelease();
        if (n == 0) {
            // Guarded at once: while destruction waits for the right moment,
            // a stray AddRef/Release pair must not start it a second time.
            this->GuardDestruction();
            if (!this->DeferDestruction(&Destroy, this)) delete this;
        }
        return n;
    }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) noexcept override {
        return QueryInterfaceFromList(static_cast<T*>(this), typename T::Interfaces{}, riid, ppv);
    }

private:
    static void Destroy(void* object) noexcept { delete static_cast<CComObject*>(object); }
};

// ---------------------------------------------------------------- aggregation
// The object inside an aggregate: its IUnknown delegates to the outer object.
template <class T>
class CComContainedObject final : public T {
public:
    STDMETHOD_(ULONG, AddRef)() noexcept override { return this->OuterAddRef(); }
    STDMETHOD_(ULONG, Release)() noexcept override { return this->OuterRelease(); }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) noexcept override {
        return this->OuterQueryInterface(riid, ppv);
    }
    HRESULT InnerQueryInterface(REFIID riid, void** ppv) noexcept {
        return QueryInterfaceFromList(static_cast<T*>(this), typename T::Interfaces{}, riid, ppv);
    }
};

// The inner unknown of an aggregate: counts its own references and answers
// IUnknown with itself; every other interface comes from the contained object.
template <class T>
class CComAggObject final : public IUnknown {
public:
    explicit CComAggObject(IUnknown* outer) noexcept {
        m_contained.m_outerUnknown = outer;
        Module::Lock();
    }
    ~CComAggObject() {
        m_refCount = LONG_MAX / 2;
        m_contained.FinalRelease();
        Module::Unlock();
    }
    CComAggObject(const CComAggObject&) = delete;
    CComAggObject& operator=(const CComAggObject&) = delete;

    HRESULT FinalConstruct() noexcept { return m_contained.FinalConstruct(); }

    STDMETHOD_(ULONG, AddRef)() noexcept override { return static_cast<ULONG>(::InterlockedIncrement(&m_refCount)); }
    STDMETHOD_(ULONG, Release)() noexcept override {
        const LONG n = ::InterlockedDecrement(&m_refCount);
        if (n == 0) {
            m_refCount = LONG_MAX / 2;  // as in CComObject::Release
            if (!m_contained.DeferDestruction(&Destroy, this)) delete this;
        }
        return static_cast<ULONG>(n);
    }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) noexcept override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (::IsEqualIID(riid, IID_IUnknown)) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        return m_contained.InnerQueryInterface(riid, ppv);
    }

    CComContainedObject<T>& Contained() noexcept { return m_contained; }

private:
    static void Destroy(void* object) noexcept { delete static_cast<CComAggObject*>(object); }

    LONG m_refCount = 0;
    CComContainedObject<T> m_contained;
};

// Creates T, plain or aggregated, runs FinalConstruct under one temporary
// reference and queries riid. A failure destroys the object (FinalRelease runs)
// and returns the failing code.
template <class T>
HRESULT CreateComInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && !::IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    if (!outer) {
        auto* obj = new (std::nothrow) CComObject<T>();
        if (!obj) return E_OUTOFMEMORY;
        obj->InternalAddRef();
        HRESULT hr = obj->FinalConstruct();
        if (SUCCEEDED(hr)) hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    auto* agg = new (std::nothrow) CComAggObject<T>(outer);
    if (!agg) return E_OUTOFMEMORY;
    agg->AddRef();
    HRESULT hr = agg->FinalConstruct();
    if (SUCCEEDED(hr)) hr = agg->QueryInterface(riid, ppv);
    agg->Release();
    return hr;
}

// Creates a plain T and hands out its derived pointer with one reference;
// for code (and tests) that need the implementation class itself.
template <class T>
HRESULT CreateComObject(CComObject<T>** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* obj = new (std::nothrow) CComObject<T>();
    if (!obj) return E_OUTOFMEMORY;
    obj->InternalAddRef();
    const HRESULT hr = obj->FinalConstruct();
    if (FAILED(hr)) {
        obj->Release();
        return hr;
    }
    *out = obj;
    return S_OK;
}

// ---------------------------------------------------------------- error object
// Sets the calling thread's COM error object and returns hr, so a method can
// write `return Error(...)` as its last statement.
inline HRESULT SetComError(const wchar_t* description, REFIID iid, HRESULT hr, const wchar_t* source) noexcept {
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(::CreateErrorInfo(&create)) && create) {
        create->SetGUID(iid);
        create->SetSource(const_cast<LPOLESTR>(source));
        create->SetDescription(const_cast<LPOLESTR>(description));
        create->SetHelpFile(nullptr);
        create->SetHelpContext(0);
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
            ::SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    return hr;
}

// Class registration data and the error setter of a creatable class.
// T provides `static const wchar_t* ProgId()`: the versioned ProgID, which is
// the source of every error object the class sets.
template <class T, const CLSID* pclsid>
class CComCoClass {
public:
    static const CLSID& GetObjectCLSID() noexcept { return *pclsid; }
    static HRESULT Error(const wchar_t* description, REFIID iid, HRESULT hr) noexcept {
        return SetComError(description, iid, hr, T::ProgId());
    }
};

// ---------------------------------------------------------------- class factory
// One per class, owned by the module. Client references lock the module once:
// the first AddRef locks it, the release of the last client reference unlocks.
template <class T>
class CComClassFactory final : public IClassFactory {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) noexcept override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, IID_IClassFactory)) {
            AddRef();
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() noexcept override {
        const LONG n = ::InterlockedIncrement(&m_clientRefs);
        if (n == 1) Module::Lock();
        return static_cast<ULONG>(n + 1);  // the module's own reference counts too
    }
    STDMETHOD_(ULONG, Release)() noexcept override {
        const LONG n = ::InterlockedDecrement(&m_clientRefs);
        if (n == 0) Module::Unlock();
        return static_cast<ULONG>(n + 1);
    }
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) noexcept override {
        return CreateComInstance<T>(outer, riid, ppv);
    }
    STDMETHOD(LockServer)(BOOL lock) noexcept override {
        if (lock)
            Module::Lock();
        else
            Module::Unlock();
        return S_OK;
    }

private:
    LONG m_clientRefs = 0;
};

}  // namespace tavel
