// The block queue: the bytes of every data block SendData accepted, oldest
// first, each in a record that owns a private copy of them and holds the
// block they came from until the record goes. Appended at the tail, consumed
// from the head by the ring writer.
//
// Letting go of a block runs the host's code (its Release), which may block,
// wait for another thread that calls into the control, or come back into the
// control and stop playback, start a new run and send into it. None of that
// may happen while the control holds its lock or is in the middle of writing
// the ring. So a record that leaves the queue (used up, removed or cleared)
// frees its copy of the bytes at once but keeps its block in a list of its
// own, and the control lets go of those blocks once it has left its lock
// (TakeLetGo).
#pragma once
#include <windows.h>

#include <new>
#include <utility>

#include "com/comptr.h"
#include "com/growable_array.h"
#include "com/handle.h"
#include "media/media_interfaces.h"

namespace tavel {

class BlockQueue {
    struct Record;

public:
    // Records that have left the queue, holding their blocks until this list
    // is destroyed (or Release is called): then each block is let go, oldest
    // first. Moved, never copied; nothing here allocates.
    class LetGoList {
    public:
        LetGoList() noexcept = default;
        ~LetGoList() { Release(); }
        LetGoList(LetGoList&& other) noexcept : m_first(other.m_first), m_last(other.m_last) {
            other.m_first = other.m_last = nullptr;
        }
        LetGoList& operator=(LetGoList&& other) noexcept;
        LetGoList(const LetGoList&) = delete;
        LetGoList& operator=(const LetGoList&) = delete;
        bool Empty() const noexcept { return m_first == nullptr; }
        // Lets go of every block held, oldest first.
        void Release() noexcept;

    private:
        friend class BlockQueue;
        void Append(Record* record) noexcept;
        Record* m_first = nullptr;
        Record* m_last = nullptr;
    };

    BlockQueue() noexcept = default;
    ~BlockQueue() { ClearAndLetGo(); }
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;

    // Copies size bytes and appends a record that holds block. Nothing is
    // queued for a size of 0 or less; E_OUTOFMEMORY leaves the queue as it
    // was. Either way the block is the queue's to hold or let go.
    HRESULT QueueBlock(const BYTE* bytes, LONG size, ComPtr<IDataBlock> block) noexcept;
    // Removes the head record (its block waits in the let-go list);
    // E_INVALIDARG when there is none.
    HRESULT RemoveHeadBlock() noexcept;
    // Removes every record, oldest first, and frees the storage; the blocks
    // wait in the let-go list.
    void ClearBlockQueue() noexcept;
    // The blocks of every record that has left the queue since the last
    // call, for the caller to let go of where no lock is held.
    LetGoList TakeLetGo() noexcept { return std::move(m_letGo); }
    bool HoldsLetGo() const noexcept { return !m_letGo.Empty(); }
    // Clears the queue and lets go of every block at once: for an owner that
    // holds no lock (its destruction).
    void ClearAndLetGo() noexcept {
        ClearBlockQueue();
        m_letGo.Release();
    }

    bool Empty() const noexcept { return m_blocks.Empty(); }
    int Count() const noexcept { return m_blocks.Count(); }
    // Bytes not yet written, over all records.
    DWORD QueuedBytes() const noexcept { return m_queuedBytes; }

    // The head record's bytes not yet written (none when the queue is empty).
    const BYTE* HeadBytes() const noexcept { return m_blocks.Empty() ? nullptr : m_blocks[0]->cursor; }
    DWORD HeadRemaining() const noexcept {
        return m_blocks.Empty() ? 0 : static_cast<DWORD>(m_blocks[0]->remaining);
    }
    // `bytes` of the head have reached the ring: its cursor moves on, and the
    // record leaves the queue once nothing of it is left.
    void ConsumeHead(DWORD bytes) noexcept;

    // What one record holds, to look at.
    struct RecordView {
        const BYTE* data;       // start of the copy
        const BYTE* cursor;     // next byte to be written
        LONG remaining;         // bytes not yet written
        IDataBlock* block;      // the block the bytes came from
    };
    RecordView At(int index) const noexcept;

private:
    struct Record {
        // From the process heap, like the bytes.
        static void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
            return ::HeapAlloc(::GetProcessHeap(), 0, bytes);
        }
        static void operator delete(void* p) noexcept { ::HeapFree(::GetProcessHeap(), 0, p); }
        // Declared in this order so a record frees its bytes before it lets
        // go of the block.
        ComPtr<IDataBlock> block;
        UniqueHeap data;
        BYTE* cursor = nullptr;
        LONG remaining = 0;
        Record* nextLetGo = nullptr;  // in a LetGoList
    };
    // The record has left the queue: its bytes go now, its block later.
    void LetGo(Record* record) noexcept;

    GrowableArray<Record*> m_blocks;
    DWORD m_queuedBytes = 0;
    LetGoList m_letGo;
};

}  // namespace tavel
