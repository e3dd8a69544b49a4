// The converter's queue of output blocks: oldest first, one reference held
// per block. It never throws and never allocates except in Reserve, so an
// empty queue costs nothing to construct, swap or destroy, and the only
// step that can run out of memory is one the caller takes before it commits
// anything (out of memory is E_OUTOFMEMORY, the queue as it was).
#pragma once
#include "media_interfaces.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace tavel::media {

class BlockQueue {
public:
    BlockQueue() noexcept = default;
    ~BlockQueue() { Clear(); }
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;

    bool Empty() const noexcept { return m_head == m_count; }
    size_t Count() const noexcept { return m_count - m_head; }

    // Makes room for one more block, so that the next Push cannot fail.
    HRESULT ReserveOne() noexcept {
        if (m_count < m_capacity) return S_OK;
        if (m_head >= m_count / 2 && m_head > 0) {
            // Half the slots or more were popped: moving the rest down costs no
            // more than the pops did, so the queue stays linear in its use.
            std::memmove(m_items, m_items + m_head, (m_count - m_head) * sizeof(IDataBlock*));
            m_count -= m_head;
            m_head = 0;
            return S_OK;
        }
        const size_t capacity = m_capacity ? m_capacity * 2 : kFirstCapacity;
        if (capacity > kMaxCapacity) return E_OUTOFMEMORY;
        auto* grown = static_cast<IDataBlock**>(::operator new(capacity * sizeof(IDataBlock*), std::nothrow));
        if (!grown) return E_OUTOFMEMORY;
        if (m_count > 0) std::memcpy(grown, m_items, m_count * sizeof(IDataBlock*));
        ::operator delete(m_items);
        m_items = grown;
        m_capacity = capacity;
        return S_OK;
    }

    // Takes over one reference to `block`; only after ReserveOne succeeded.
    void Push(IDataBlock* block) noexcept { m_items[m_count++] = block; }

    // The oldest block and its reference, or null when empty.
    IDataBlock* Pop() noexcept {
        if (Empty()) return nullptr;
        IDataBlock* block = m_items[m_head++];
        if (m_head == m_count) m_head = m_count = 0;
        return block;
    }

    void Swap(BlockQueue& other) noexcept {
        std::swap(m_items, other.m_items);
        std::swap(m_head, other.m_head);
        std::swap(m_count, other.m_count);
        std::swap(m_capacity, other.m_capacity);
    }

    // Releases every block and frees the storage.
    void Clear() noexcept {
        while (IDataBlock* block = Pop()) block->Release();
        ::operator delete(m_items);
        m_items = nullptr;
        m_head = m_count = m_capacity = 0;
    }

private:
    static constexpr size_t kFirstCapacity = 8;
    static constexpr size_t kMaxCapacity = (SIZE_MAX / 2) / sizeof(IDataBlock*);

    IDataBlock** m_items = nullptr;
    size_t m_head = 0;      // the oldest block
    size_t m_count = 0;     // one past the newest
    size_t m_capacity = 0;
};

}  // namespace tavel::media
