// A growable array of trivially copyable elements on the process heap:
// element pointer, count, capacity and growth step. Growth failure is an
// ordinary result (E_OUTOFMEMORY), never an exception, and leaves the array
// as it was.
#pragma once
#include <windows.h>

#include <cstring>
#include <type_traits>

namespace tavel {

template <class T>
class GrowableArray {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memmove");

public:
    explicit GrowableArray(int growthStep = 4) noexcept : m_growthStep(growthStep > 0 ? growthStep : 4) {}
    ~GrowableArray() { Free(); }
    GrowableArray(const GrowableArray&) = delete;
    GrowableArray& operator=(const GrowableArray&) = delete;

    int Count() const noexcept { return m_count; }
    int Capacity() const noexcept { return m_capacity; }
    bool Empty() const noexcept { return m_count == 0; }
    T& operator[](int i) noexcept { return m_items[i]; }
    const T& operator[](int i) const noexcept { return m_items[i]; }
    T* Data() noexcept { return m_items; }

    // Makes room for at least `needed` elements: doubles, and never grows by
    // less than the growth step.
    HRESULT Reserve(int needed) noexcept {
        if (needed <= m_capacity) return S_OK;
        int capacity = m_capacity ? m_capacity * 2 : m_growthStep;
        if (capacity < needed) capacity = needed;
        if (capacity < m_capacity + m_growthStep) capacity = m_capacity + m_growthStep;
        void* grown = m_items ? ::HeapReAlloc(::GetProcessHeap(), 0, m_items, sizeof(T) * capacity)
                              : ::HeapAlloc(::GetProcessHeap(), 0, sizeof(T) * capacity);
        if (!grown) return E_OUTOFMEMORY;
        m_items = static_cast<T*>(grown);
        m_capacity = capacity;
        return S_OK;
    }

    HRESULT Add(const T& item) noexcept {
        if (m_count == m_capacity) {
            const HRESULT hr = Reserve(m_count + 1);
            if (FAILED(hr)) return hr;
        }
        m_items[m_count++] = item;
        return S_OK;
    }

    // Removes element i and moves the later ones down by one.
    void RemoveAt(int i) noexcept {
        if (i < 0 || i >= m_count) return;
        std::memmove(m_items + i, m_items + i + 1, sizeof(T) * (m_count - i - 1));
        --m_count;
    }

    // Count back to 0; the storage is kept.
    void Clear() noexcept { m_count = 0; }

    // Exchanges the elements, count and capacity with other's.
    void Swap(GrowableArray& other) noexcept {
        T* items = m_items;
        m_items = other.m_items;
        other.m_items = items;
        const int count = m_count;
        m_count = other.m_count;
        other.m_count = count;
        const int capacity = m_capacity;
        m_capacity = other.m_capacity;
        other.m_capacity = capacity;
    }

    // Count and capacity back to 0, storage freed.
    void Free() noexcept {
        if (m_items) ::HeapFree(::GetProcessHeap(), 0, m_items);
        m_items = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

    // Forgets the storage without freeing it: for a path that must not touch
    // the heap (a thread that died holding its lock may have been using it).
    void Abandon() noexcept {
        m_items = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

private:
    T* m_items = nullptr;
    int m_count = 0;
    int m_capacity = 0;
    int m_growthStep;
};

}  // namespace tavel
