// The block queue: the bytes of every data block SendData accepted, oldest
// first, each in a record that owns a private copy of them and holds the
// block they came from until the record goes. Appended at the tail, consumed
// from the head by the ring writer.
//
// Letting go of a record releases the host's block, which runs the host's
// code; that code may come back into the control and stop playback (clearing
// this queue) or queue again. So a record is always taken out of the queue
// before it is freed, and a clear frees only the records queued when it
// began.
#pragma once
#include <windows.h>

#include <new>

#include "com/comptr.h"
#include "com/growable_array.h"
#include "com/handle.h"
#include "media/media_interfaces.h"

namespace tavel {

class BlockQueue {
public:
    BlockQueue() noexcept = default;
    ~BlockQueue() { ClearBlockQueue(); }
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;

    // Copies size bytes and appends a record that holds block. Nothing is
    // queued for a size of 0 or less; E_OUTOFMEMORY leaves the queue as it
    // was. Either way the block is the queue's to hold or let go.
    HRESULT QueueBlock(const BYTE* bytes, LONG size, ComPtr<IDataBlock> block) noexcept;
    // Frees the head record; E_INVALIDARG when there is none.
    HRESULT RemoveHeadBlock() noexcept;
    // Frees every record, oldest first, and the storage.
    void ClearBlockQueue() noexcept;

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
    // record is removed once nothing of it is left.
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
    };

    GrowableArray<Record*> m_blocks;
    DWORD m_queuedBytes = 0;
};

}  // namespace tavel
