// Connection points: the container, one connection point per outgoing
// interface, the sink list behind each point and the two enumerators.
//
// A class that fires events derives from IConnectionPointContainerImpl<T> and
// from one IConnectionPointImpl<T, &IID_x> (usually through a proxy class that
// adds the firing methods) per outgoing interface, lists
// IConnectionPointContainer in its interface list, and names its points:
//
//     using ConnectionPoints = tavel::ConnectionPointList<CProxy_IMyEvents<CMine>>;
//
// A connection point is not an interface of the object: the object's
// QueryInterface never hands it out, it is reached only through the container,
// and its own QueryInterface answers only IUnknown and IConnectionPoint with
// itself. Its AddRef and Release are the object's, so holding the point keeps
// the object alive.
#pragma once
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <new>

#include "com/handle.h"
#include "com/module.h"

namespace tavel {

// ---------------------------------------------------------------- storage
// Where sink slots and connection snapshots get their storage. Memory must come
// from the process heap (it is freed with HeapFree). Tests point this at an
// allocator that fails, to reach the out-of-memory paths; null restores the
// default.
using ConnectionStorageAllocator = void* (*)(SIZE_T bytes) noexcept;
void SetConnectionStorageAllocator(ConnectionStorageAllocator allocator) noexcept;
void* AllocateConnectionStorage(SIZE_T bytes) noexcept;
void FreeConnectionStorage(void* p) noexcept;

// ---------------------------------------------------------------- shared elements
// The elements of an enumerator, shared between an enumerator and its clones
// and freed with the last of them. `keepAlive`, when set, is a reference held
// for as long as the elements live (the object the elements belong to).
template <class Elem, class Policy>
class SharedElements {
public:
    // A block with room for `reserve` elements and none filled in; null when
    // memory runs out.
    static SharedElements* Create(ULONG reserve) noexcept {
        auto* block = new (std::nothrow) SharedElements();
        if (!block) return nullptr;
        if (reserve > 0) {
            if (reserve > MAXDWORD / sizeof(Elem)) {
                delete block;
                return nullptr;
            }
            block->m_items = static_cast<Elem*>(AllocateConnectionStorage(sizeof(Elem) * reserve));
            if (!block->m_items) {
                delete block;
                return nullptr;
            }
        }
        block->m_reserved = reserve;
        return block;
    }

    void AddRef() noexcept { ::InterlockedIncrement(&m_refs); }
    void Release() noexcept {
        if (::InterlockedDecrement(&m_refs) == 0) delete this;
    }

    // Appends an element that already carries its own reference.
    void Append(const Elem& item) noexcept {
        if (m_count < m_reserved) m_items[m_count++] = item;
    }
    // Takes over a reference to the object the elements belong to.
    void KeepAlive(IUnknown* owner) noexcept { m_keepAlive = owner; }

    ULONG Count() const noexcept { return m_count; }
    const Elem& operator[](ULONG i) const noexcept { return m_items[i]; }

    SharedElements(const SharedElements&) = delete;
    SharedElements& operator=(const SharedElements&) = delete;

private:
    SharedElements() noexcept = default;
    ~SharedElements() {
        for (ULONG i = 0; i < m_count; ++i) Policy::Destroy(m_items[i]);
        FreeConnectionStorage(m_items);
        if (m_keepAlive) m_keepAlive->Release();
    }

    LONG m_refs = 1;
    Elem* m_items = nullptr;
    ULONG m_count = 0;
    ULONG m_reserved = 0;
    IUnknown* m_keepAlive = nullptr;
};

// Element policies: how a handed-out copy gets its reference, how a stored
// element drops its own.
struct InterfaceElementPolicy {
    template <class I>
    static void Copy(I** to, I* const& from) noexcept {
        *to = from;
        if (from) from->AddRef();
    }
    template <class I>
    static void Destroy(I* p) noexcept {
        if (p) p->Release();
    }
};
struct ConnectDataPolicy {
    static void Copy(CONNECTDATA* to, const CONNECTDATA& from) noexcept {
        *to = from;
        if (from.pUnk) from.pUnk->AddRef();
    }
    static void Destroy(const CONNECTDATA& d) noexcept {
        if (d.pUnk) d.pUnk->Release();
    }
};

// ---------------------------------------------------------------- enumerator
// A standard COM enumerator over shared elements: Next hands out copies that
// carry a reference for the caller, a clone shares the elements and starts at
// the source's position.
template <class EnumItf, const IID* piid, class Elem, class Policy>
class Enumerator final : public EnumItf {
public:
    using Elements = SharedElements<Elem, Policy>;

    // Takes a new reference to `elements`; starts with one reference of its own.
    Enumerator(Elements* elements, ULONG position) noexcept : m_elements(elements), m_position(position) {
        m_elements->AddRef();
        Module::Lock();
    }
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) noexcept override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, *piid)) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<EnumItf*>(this);
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() noexcept override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() noexcept override {
        const LONG n = ::InterlockedDecrement(&m_refs);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    STDMETHOD(Next)(ULONG celt, Elem* rgelt, ULONG* pceltFetched) noexcept override {
        if (pceltFetched) *pceltFetched = 0;
        // Without a place to report the number fetched, a caller may only ask for one.
        if (!rgelt || (celt > 1 && !pceltFetched)) return E_POINTER;
        const ULONG left = m_elements->Count() - m_position;
        const ULONG n = celt < left ? celt : left;
        for (ULONG i = 0; i < n; ++i) Policy::Copy(&rgelt[i], (*m_elements)[m_position + i]);
        m_position += n;
        if (pceltFetched) *pceltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    STDMETHOD(Skip)(ULONG celt) noexcept override {
        const ULONG left = m_elements->Count() - m_position;
        const ULONG n = celt < left ? celt : left;
        m_position += n;
        return n == celt ? S_OK : S_FALSE;
    }
    STDMETHOD(Reset)() noexcept override {
        m_position = 0;
        return S_OK;
    }
    STDMETHOD(Clone)(EnumItf** ppEnum) noexcept override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        auto* clone = new (std::nothrow) Enumerator(m_elements, m_position);
        if (!clone) return E_OUTOFMEMORY;
        *ppEnum = clone;
        return S_OK;
    }

private:
    ~Enumerator() {
        m_elements->Release();
        Module::Unlock();
    }

    LONG m_refs = 1;
    Elements* m_elements;
    ULONG m_position;
};

using ConnectionSnapshot = SharedElements<CONNECTDATA, ConnectDataPolicy>;
using ConnectionEnumerator = Enumerator<IEnumConnections, &IID_IEnumConnections, CONNECTDATA, ConnectDataPolicy>;
using ConnectionPointElements = SharedElements<IConnectionPoint*, InterfaceElementPolicy>;
using ConnectionPointEnumerator =
    Enumerator<IEnumConnectionPoints, &IID_IEnumConnectionPoints, IConnectionPoint*, InterfaceElementPolicy>;

// Queries a freshly made enumerator (holding its creation reference) into
// `out` and drops the creation reference; a failed query destroys it.
template <class E, class Itf>
HRESULT HandOutEnumerator(E* enumerator, REFIID riid, Itf** out) noexcept {
    const HRESULT hr = enumerator->QueryInterface(riid, reinterpret_cast<void**>(out));
    enumerator->Release();
    return hr;
}

// ---------------------------------------------------------------- sink list
// The sinks of one connection point: slots of owned interface pointers. The
// cookie of a connection is its slot index plus 1. Slots are never moved,
// compacted or given back, so a cookie stays valid until its own Unadvise;
// the first connection makes 4 slots, a full list doubles, and a new sink
// takes the lowest empty slot.
//
// The list's lock is held only while slots are read or changed. Sinks are
// released outside it; the one call into a sink made under it is the AddRef
// that lets a reader keep the sink after a concurrent Unadvise has emptied the
// slot (without it the sink could be gone between the read and the AddRef).
class SinkList {
public:
    SinkList() noexcept = default;
    ~SinkList();
    SinkList(const SinkList&) = delete;
    SinkList& operator=(const SinkList&) = delete;

    // Stores `sink` (taking over its reference) in the lowest empty slot.
    // E_OUTOFMEMORY when the slots cannot grow; the list is then unchanged and
    // the reference is still the caller's.
    HRESULT Add(IUnknown* sink, DWORD* cookie) noexcept;
    // Empties the slot of `cookie` and hands its reference to the caller; null
    // when the cookie names no connection.
    IUnknown* Remove(DWORD cookie) noexcept;
    // Number of slots, occupied or not.
    LONG Capacity() noexcept;
    // The sink in slot `index` with a reference added for the caller; null for
    // an empty slot or an index at or beyond the current capacity.
    IUnknown* AcquireAt(LONG index) noexcept;
    // Every connection, in slot order, each sink with a reference added.
    // E_OUTOFMEMORY when the snapshot cannot get its storage.
    HRESULT Snapshot(ConnectionSnapshot** out) noexcept;

private:
    CriticalSection m_lock;
    IUnknown** m_slots = nullptr;
    LONG m_capacity = 0;
};

// ---------------------------------------------------------------- connection point
// IConnectionPoint's table with the first slot under another name. The
// object's CComObject overrides every base's QueryInterface with its own,
// which would make the point answer for the object; under this name the
// point keeps its own. AddRef and Release keep their names, so the object's
// overrides apply and the point shares the object's reference count. A
// pointer to this base is handed out as IConnectionPoint*: the tables match
// slot for slot. One per outgoing interface, so that an object with several
// points has several distinct bases.
template <const IID* piid>
struct ConnectionPointTable {
    virtual HRESULT STDMETHODCALLTYPE LocalQueryInterface(REFIID riid, void** ppv) noexcept = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() noexcept = 0;
    virtual ULONG STDMETHODCALLTYPE Release() noexcept = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) noexcept = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) noexcept = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) noexcept = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) noexcept = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) noexcept = 0;
};

template <class T, const IID* piid>
class IConnectionPointImpl : public ConnectionPointTable<piid> {
public:
    static const IID& ConnectionIid() noexcept { return *piid; }

    // The point as the interface it implements; no reference added.
    IConnectionPoint* AsConnectionPoint() noexcept {
        return reinterpret_cast<IConnectionPoint*>(static_cast<ConnectionPointTable<piid>*>(this));
    }

    // Number of sink slots (for diagnostics and tests).
    LONG SinkCapacity() noexcept { return m_sinkList.Capacity(); }

    HRESULT STDMETHODCALLTYPE LocalQueryInterface(REFIID riid, void** ppv) noexcept override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, IID_IConnectionPoint)) return E_NOINTERFACE;
        IConnectionPoint* self = AsConnectionPoint();
        self->AddRef();
        *ppv = self;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) noexcept override {
        if (!pIID) return E_POINTER;
        *pIID = *piid;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) noexcept override {
        IConnectionPointContainer* container = static_cast<T*>(this);
        return container->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
    }

    HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) noexcept override {
        if (pdwCookie) *pdwCookie = 0;
        if (!pUnkSink || !pdwCookie) return E_POINTER;
        // The sink must provide the outgoing interface itself; IDispatch alone
        // would take calls it cannot have been written for.
        IUnknown* sink = nullptr;
        const HRESULT hr = pUnkSink->QueryInterface(*piid, reinterpret_cast<void**>(&sink));
        if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
        if (FAILED(hr)) return hr;
        // An empty slot is a null pointer, so a sink that succeeds without a
        // pointer cannot be stored.
        if (!sink) return CONNECT_E_CANNOTCONNECT;
        DWORD cookie = 0;
        if (FAILED(m_sinkList.Add(sink, &cookie))) {
            sink->Release();
            return CONNECT_E_ADVISELIMIT;
        }
        *pdwCookie = cookie;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) noexcept override {
        IUnknown* sink = m_sinkList.Remove(dwCookie);
        if (!sink) return CONNECT_E_NOCONNECTION;
        sink->Release();  // outside the list's lock: the sink may call back into the list
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) noexcept override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        ConnectionSnapshot* snapshot = nullptr;
        const HRESULT hr = m_sinkList.Snapshot(&snapshot);
        if (FAILED(hr)) return hr;
        // The enumerator owns the snapshot and holds no reference to the object.
        auto* enumerator = new (std::nothrow) ConnectionEnumerator(snapshot, 0);
        snapshot->Release();
        if (!enumerator) return E_OUTOFMEMORY;
        return HandOutEnumerator(enumerator, IID_IEnumConnections, ppEnum);
    }

protected:
    SinkList m_sinkList;
};

// ---------------------------------------------------------------- container
template <class... Points>
struct ConnectionPointList {};

namespace detail {

template <class T, class List>
struct ConnectionPoints;

template <class T, class... Points>
struct ConnectionPoints<T, ConnectionPointList<Points...>> {
    static constexpr ULONG Count = sizeof...(Points);

    // The point for `riid`, no reference added; null when there is none.
    static IConnectionPoint* Find(T* owner, REFIID riid) noexcept {
        IConnectionPoint* found = nullptr;
        ((found = found ? found
                        : (::IsEqualIID(riid, Points::ConnectionIid()) ? static_cast<Points*>(owner)->AsConnectionPoint()
                                                                        : nullptr)),
         ...);
        return found;
    }

    // Appends every point with a reference added.
    static void AppendAll(T* owner, ConnectionPointElements* elements) noexcept {
        (AppendOne(static_cast<Points*>(owner)->AsConnectionPoint(), elements), ...);
    }

private:
    static void AppendOne(IConnectionPoint* point, ConnectionPointElements* elements) noexcept {
        point->AddRef();
        elements->Append(point);
    }
};

}  // namespace detail

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) noexcept override {
        using Points = detail::ConnectionPoints<T, typename T::ConnectionPoints>;
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        T* owner = static_cast<T*>(this);
        ConnectionPointElements* elements = ConnectionPointElements::Create(Points::Count);
        if (!elements) return E_OUTOFMEMORY;
        Points::AppendAll(owner, elements);
        // The enumerator keeps the object alive besides its references to the points.
        IConnectionPointContainer* container = owner;
        container->AddRef();
        elements->KeepAlive(container);
        auto* enumerator = new (std::nothrow) ConnectionPointEnumerator(elements, 0);
        elements->Release();
        if (!enumerator) return E_OUTOFMEMORY;
        return HandOutEnumerator(enumerator, IID_IEnumConnectionPoints, ppEnum);
    }

    STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) noexcept override {
        using Points = detail::ConnectionPoints<T, typename T::ConnectionPoints>;
        if (!ppCP) return E_POINTER;
        *ppCP = nullptr;
        IConnectionPoint* point = Points::Find(static_cast<T*>(this), riid);
        if (!point) return CONNECT_E_NOCONNECTION;
        point->AddRef();
        *ppCP = point;
        return S_OK;
    }
};

}  // namespace tavel
