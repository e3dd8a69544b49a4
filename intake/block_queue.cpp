/*
 * Moves records from the queue array to a linked let-go list, where they are finally deleted.
 * QueueBlock fills and appends a record, ConsumeHead advances through the head, and
 * RemoveHeadBlock and ClearBlockQueue pass records to LetGo. The queued byte total must match the
 * sum of the queued records' remaining counts, so both change together.
 */
#include "intake/block_queue.h"

#include <cstring>
#include <new>

namespace tavel {

HRESULT BlockQueue::QueueBlock(const BYTE* bytes, LONG size, ComPtr<IDataBlock> block) noexcept {
    if (size <= 0) return S_OK;
    // Room in the queue first, so a failure later leaves nothing half-queued.
    HRESULT hr = m_blocks.Reserve(m_blocks.Count() + 1);
    if (FAILED(hr)) return hr;
    UniqueHeap copy(::HeapAlloc(::GetProcessHeap(), 0, static_cast<SIZE_T>(size)));
    if (!copy) return E_OUTOFMEMORY;
    auto* record = new (std::nothrow) Record;
    if (!record) return E_OUTOFMEMORY;
    std::memcpy(copy.get(), bytes, static_cast<size_t>(size));
    record->cursor = static_cast<BYTE*>(copy.get());
    record->data = std::move(copy);
    record->remaining = size;
    record->block = std::move(block);
    // Needs no result check, because Reserve has already made room for this entry.
    m_blocks.Add(record);
    m_queuedBytes += static_cast<DWORD>(size);
    return S_OK;
}

HRESULT BlockQueue::RemoveHeadBlock() noexcept {
    if (m_blocks.Empty()) return E_INVALIDARG;
    Record* head = m_blocks[0];
    m_blocks.RemoveAt(0);
    // Must precede LetGo, which zeroes remaining.
    m_queuedBytes -= static_cast<DWORD>(head->remaining);
    LetGo(head);
    return S_OK;
}

void BlockQueue::ClearBlockQueue() noexcept {
    for (int i = 0; i < m_blocks.Count(); ++i) LetGo(m_blocks[i]);
    m_blocks.Free();
    m_queuedBytes = 0;
}

void BlockQueue::LetGo(Record* record) noexcept {
    record->data.reset();
    record->cursor = nullptr;
    record->remaining = 0;
    m_letGo.Append(record);
}

BlockQueue::LetGoList& BlockQueue::LetGoList::operator=(LetGoList&& other) noexcept {
    if (this != &other) {
        // Records already held here go first; overwriting m_first would leak them.
        Release();
        m_first = other.m_first;
        m_last = other.m_last;
        other.m_first = other.m_last = nullptr;
    }
    return *this;
}

void BlockQueue::LetGoList::Append(Record* record) noexcept {
    record->nextLetGo = nullptr;
    if (m_last)
        m_last->nextLetGo = record;
    else
        m_first = record;
    m_last = record;
}

void BlockQueue::LetGoList::Release() noexcept {
    // Taken off the list before its block goes: the block's Release may come
    // back into whatever owns this list.
    while (Record* record = m_first) {
        m_first = record->nextLetGo;
        // Append tests m_last to see whether the list is empty, so a stale tail would make it
        // write into a deleted record.
        if (!m_first) m_last = nullptr;
        delete record;
    }
}

void BlockQueue::ConsumeHead(DWORD bytes) noexcept {
    if (m_blocks.Empty()) return;
    Record* head = m_blocks[0];
    // With 100 bytes remaining, a request for 150 takes 100 off both counts; RemoveHeadBlock then
    // subtracts 0, so nothing is counted twice.
    if (bytes > static_cast<DWORD>(head->remaining)) bytes = static_cast<DWORD>(head->remaining);
    head->cursor += bytes;
    head->remaining -= static_cast<LONG>(bytes);
    m_queuedBytes -= bytes;
    if (head->remaining == 0) RemoveHeadBlock();
}

BlockQueue::RecordView BlockQueue::At(int index) const noexcept {
    // An index out of range gives a view of nulls and zero.
    if (index < 0 || index >= m_blocks.Count()) return RecordView{nullptr, nullptr, 0, nullptr};
    const Record* r = m_blocks[index];
    return RecordView{static_cast<const BYTE*>(r->data.get()), r->cursor, r->remaining, r->block.Get()};
}

}  // namespace tavel
