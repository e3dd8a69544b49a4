// The sink list of a connection point and the storage of connection snapshots.
#include "com/connpt.h"

#include <atomic>

namespace tavel {

namespace {

void* DefaultAllocate(SIZE_T bytes) noexcept { return ::HeapAlloc(::GetProcessHeap(), 0, bytes); }

std::atomic<ConnectionStorageAllocator> g_allocator{&DefaultAllocate};

constexpr LONG kFirstSlotCount = 4;

}  // namespace

// Blocks obtained before a switch stay valid, because FreeConnectionStorage returns every block to
// the process heap whichever allocator is set.
void SetConnectionStorageAllocator(ConnectionStorageAllocator allocator) noexcept {
    g_allocator.store(allocator ? allocator : &DefaultAllocate);
}

void* AllocateConnectionStorage(SIZE_T bytes) noexcept { return g_allocator.load()(bytes); }

void FreeConnectionStorage(void* p) noexcept {
    if (p) ::HeapFree(::GetProcessHeap(), 0, p);
}

// Takes no lock, so no other call on the list may still be running.
SinkList::~SinkList() {
    for (LONG i = 0; i < m_capacity; ++i)
        if (m_slots[i]) m_slots[i]->Release();
    FreeConnectionStorage(m_slots);
    m_slots = nullptr;
    m_capacity = 0;
}

HRESULT SinkList::Add(IUnknown* sink, DWORD* cookie) noexcept {
    ScopedLock lock(m_lock);
    LONG slot = 0;
    while (slot < m_capacity && m_slots[slot]) ++slot;
    if (slot == m_capacity) {
        // Full (or never used): new storage replaces the old while the lock is
        // held, so a reader never sees the old storage after it is freed.
        if (m_capacity > MAXLONG / 2) return E_OUTOFMEMORY;
        // With 4 slots full, the search stops at slot 4, the list grows to 8, and the new sink
        // gets slot 4 and cookie 5.
        const LONG grown = m_capacity ? m_capacity * 2 : kFirstSlotCount;
        if (static_cast<SIZE_T>(grown) > MAXDWORD / sizeof(IUnknown*)) return E_OUTOFMEMORY;
        auto* slots = static_cast<IUnknown**>(AllocateConnectionStorage(sizeof(IUnknown*) * grown));
        if (!slots) return E_OUTOFMEMORY;
        // Pointers move with the references they carry, so no AddRef is needed and the old array
        // is freed without releasing sinks. The rest must be nulled because the allocator need not
        // zero memory and null marks an empty slot.
        for (LONG i = 0; i < grown; ++i) slots[i] = i < m_capacity ? m_slots[i] : nullptr;
        FreeConnectionStorage(m_slots);
        m_slots = slots;
        m_capacity = grown;
    }
    m_slots[slot] = sink;
    *cookie = static_cast<DWORD>(slot) + 1;
    return S_OK;
}

IUnknown* SinkList::Remove(DWORD cookie) noexcept {
    ScopedLock lock(m_lock);
    // Rejecting 0 first keeps cookie - 1 from wrapping. A cookie in range whose slot is already
    // empty also yields null.
    if (cookie == 0 || cookie > static_cast<DWORD>(m_capacity)) return nullptr;
    IUnknown* sink = m_slots[cookie - 1];
    m_slots[cookie - 1] = nullptr;
    return sink;
}

LONG SinkList::Capacity() noexcept {
    ScopedLock lock(m_lock);
    return m_capacity;
}

IUnknown* SinkList::AcquireAt(LONG index) noexcept {
    ScopedLock lock(m_lock);
    if (index < 0 || index >= m_capacity) return nullptr;
    IUnknown* sink = m_slots[index];
    if (sink) sink->AddRef();
    return sink;
}

HRESULT SinkList::Snapshot(ConnectionSnapshot** out) noexcept {
    *out = nullptr;
    ScopedLock lock(m_lock);
    // Sized for every slot and created under the lock, so the capacity cannot change before the
    // loop and Append, which silently drops items beyond its reserve, has room for each sink.
    ConnectionSnapshot* snapshot = ConnectionSnapshot::Create(static_cast<ULONG>(m_capacity));
    if (!snapshot) return E_OUTOFMEMORY;
    for (LONG i = 0; i < m_capacity; ++i) {
        if (!m_slots[i]) continue;
        m_slots[i]->AddRef();
        // Uses the same numbering as Add: sinks in slots 0 and 2 are reported with cookies 1 and
        // 3.
        snapshot->Append(CONNECTDATA{m_slots[i], static_cast<DWORD>(i) + 1});
    }
    lock.Unlock();
    *out = snapshot;
    return S_OK;
}

}  // namespace tavel
