// SendData: one data block at a time, checked, converted if its format cannot
// go into the ring as it is, copied once into a private heap buffer and
// queued. The first block of a run creates and starts the ring buffer.
#include "control/errors.h"
#include "control/player.h"

#include <cstring>

#include "audio/dsound_api.h"
#include "com/comptr.h"
#include "media/block_format.h"

using tavel::ComPtr;
using tavel::ScopedLock;

namespace {

constexpr int kMinPrefillMs = 100;

void FreeRecord(DataBlockRecord* record) noexcept {
    if (!record) return;
    if (record->data) ::HeapFree(::GetProcessHeap(), 0, record->data);
    if (record->block) record->block->Release();
    ::HeapFree(::GetProcessHeap(), 0, record);
}

}  // namespace

HRESULT CRIRevuvu2::QueueBlock(const BYTE* bytes, LONG size, IDataBlock* block) noexcept {
    if (size <= 0) {
        if (block) block->Release();
        return S_OK;
    }
    // Room in the queue first, so a failure later leaves nothing half-queued.
    HRESULT hr = m_blocks.Reserve(m_blocks.Count() + 1);
    if (FAILED(hr)) {
        block->Release();
        return hr;
    }
    auto* copy = static_cast<BYTE*>(::HeapAlloc(::GetProcessHeap(), 0, static_cast<SIZE_T>(size)));
    auto* record = static_cast<DataBlockRecord*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(DataBlockRecord)));
    if (!copy || !record) {
        if (copy) ::HeapFree(::GetProcessHeap(), 0, copy);
        if (record) ::HeapFree(::GetProcessHeap(), 0, record);
        block->Release();
        return E_OUTOFMEMORY;
    }
    std::memcpy(copy, bytes, static_cast<size_t>(size));
    *record = DataBlockRecord{copy, copy, size, block};
    m_blocks.Add(record);
    m_queuedBytes += static_cast<DWORD>(size);
    return S_OK;
}

HRESULT CRIRevuvu2::RemoveHeadBlock() noexcept {
    if (m_blocks.Empty()) return E_INVALIDARG;
    DataBlockRecord* head = m_blocks[0];
    m_blocks.RemoveAt(0);
    FreeRecord(head);
    return S_OK;
}

void CRIRevuvu2::ClearBlockQueue() noexcept {
    // Releasing a block runs the host's code, which may start a new run and
    // queue into it: the records are taken out of the queue before the first
    // is freed, so only those that were queued when the clear began go.
    tavel::GrowableArray<DataBlockRecord*> cleared;
    cleared.Swap(m_blocks);
    for (int i = 0; i < cleared.Count(); ++i) FreeRecord(cleared[i]);
    cleared.Free();
}

// Reads a block's format into record. A block must describe its bytes: no
// format object, or one that is not an audio format, cannot be played. The
// results of GetFormat and GetWaveFormat are not judged: what the block gave
// is what it plays as.
static HRESULT ReadPlayableFormat(IDataBlock* block, tavel::FormatRecord& record) noexcept {
    const tavel::BlockFormatRead read = tavel::ReadBlockFormat(block, record.bytes);
    if (!read.gaveObject) return E_INVALIDARG;
    if (FAILED(read.queryHr)) return read.queryHr;
    // An extension longer than the record can hold is not a format we can
    // compare or hand on without reading past it.
    if (!record.ExtraFits()) return E_INVALIDARG;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::SendData(IUnknown* Array) noexcept {
    // A host object may drop the last reference to the control from one of
    // its methods; the control stays whole until this call has left it.
    const ComPtr<IRIRevuvu2> keepAlive(Self());
    ScopedLock lock(m_objectLock);
    if (!m_started || !Array) return S_OK;
    // Only a host object's method, called from here, can bring this thread
    // back while a block is being read. Its block would go into the queue
    // ahead of the one being read, and the converter may be in the middle of
    // that one: refuse it.
    if (m_readingBlock) return Error(tavel::kMsgBusy, IID_IRIRevuvu2, tavel::kHrBusy);

    m_readingBlock = true;
    bool ringFailed = false;
    const HRESULT hr = IntakeBlock(Array, ringFailed);
    m_readingBlock = false;
    if (!ringFailed) return hr;
    lock.Unlock();
    Self()->StopPlay();
    return Error(tavel::kMsgOutputDriver, IID_IRIRevuvu2, tavel::kHrOutputDriver);
}

// Reads, converts and queues one block for the run in progress. Every call to
// a host object (the block, its format object, the converter's outputs, and
// the converter, which reads the block in turn) may stop playback, or stop
// and start it, before it returns. A block whose run has ended that way is
// dropped as if it had been sent while stopped: S_OK, nothing of it queued or
// counted, and nothing it gave the converter left there for a later run.
HRESULT CRIRevuvu2::IntakeBlock(IUnknown* Array, bool& ringFailed) noexcept {
    const uint32_t run = m_runEnds;

    ComPtr<IDataBlock> block;
    tavel::QueryStrict(Array, block);
    if (RunEndedSince(run)) return S_OK;
    if (!block) return Error(tavel::kMsgMemory, IID_IRIRevuvu2, tavel::kHrMemory);

    LONG size = 0;
    block->GetSize(&size);
    if (RunEndedSince(run)) return S_OK;
    if (size <= 0) return S_OK;

    tavel::FormatRecord format;
    HRESULT hr = ReadPlayableFormat(block.Get(), format);
    if (RunEndedSince(run)) return S_OK;
    if (FAILED(hr)) return hr;

    const bool direct = tavel::IsPlayableAsIs(format, m_playFormat);
    // What the converter holds once the run has ended came from that run.
    auto dropConverted = [this] {
        m_converter->Reset();
        return S_OK;
    };
    ComPtr<IDataBlock> current;
    if (direct) {
        m_lastBlockFormat = format;
        current = std::move(block);
    } else {
        if (!tavel::SameFormat(format, m_lastBlockFormat)) {
            m_converter->SetOutputFormat(m_outputFormatObject);
            m_converter->Reset();
        }
        m_lastBlockFormat = format;
        hr = m_converter->ProcessInput(0, block.Get());
        block.Reset();
        if (RunEndedSince(run)) return dropConverted();
        if (FAILED(hr)) return hr;
        current = NextConverted();
        if (RunEndedSince(run)) return dropConverted();
        if (!current) return S_OK;
    }

    for (;;) {
        BYTE* bytes = nullptr;
        size = 0;
        current->GetBuffer(&bytes);
        current->GetSize(&size);
        if (RunEndedSince(run)) return direct ? S_OK : dropConverted();
        if (size <= 0) return S_OK;
        if (!bytes) return E_INVALIDARG;  // claims bytes it does not show
        m_starvedTicks = 0;
        hr = QueueBlock(bytes, size, current.Detach());
        if (FAILED(hr)) return hr;
        m_samplesSent += size / static_cast<LONG>(m_playFormat.Wfx()->nBlockAlign);

        // The ring is created once per run, as soon as at least one whole
        // frame is queued: a first block shorter than a frame waits for the
        // next, so the pre-fill always starts the frame count.
        if (!m_buffer && m_queuedBytes >= m_playFormat.Wfx()->nBlockAlign) {
            hr = StartRing(run);
            if (hr == S_FALSE) return direct ? S_OK : dropConverted();
            if (FAILED(hr)) {
                ringFailed = true;
                return hr;
            }
        }
        if (direct) return S_OK;
        current = NextConverted();
        if (RunEndedSince(run)) return dropConverted();
        if (!current) return S_OK;
    }
}

// The converter's next output block, or none.
ComPtr<IDataBlock> CRIRevuvu2::NextConverted() noexcept {
    ComPtr<IUnknown> output;
    m_converter->GetOutput(output.Put());
    ComPtr<IDataBlock> block;
    if (output) tavel::QueryStrict(output.Get(), block);
    return block;
}

// Creates the ring, applies the stored volume, pre-fills it and starts
// looping playback. S_FALSE: the run ended while the ring was being filled (a
// block written out and released ran host code that stopped it).
HRESULT CRIRevuvu2::StartRing(uint32_t run) noexcept {
    HRESULT hr;
    {
        ScopedLock device(tavel::DeviceLock());
        hr = CreateRingBuffer();
    }
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    Self()->put_Volume(m_volume);
    WriteRingBuffer();
    if (RunEndedSince(run)) return S_FALSE;
    // Two intervals of a short ring are gone before the first notification
    // can bring more (DirectSound's write cursor starts tens of milliseconds
    // ahead, and the device takes a pass of 10 ms or more at a time), so a
    // short ring is pre-filled with as much as it holds, up to 100 ms. One
    // frame stays free: a full ring would end where the play cursor starts.
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    DWORD target = static_cast<DWORD>(::MulDiv(static_cast<int>(m_playFormat.Wfx()->nAvgBytesPerSec), kMinPrefillMs, 1000));
    target -= target % frameBytes;
    const DWORD cap = m_bufferBytes > frameBytes ? m_bufferBytes - frameBytes : 0;
    if (target > cap) target = cap;
    while (!m_blocks.Empty() && m_writeOffset < target) {
        const DWORD before = m_writeOffset;
        WriteRingBuffer(target - m_writeOffset);
        if (RunEndedSince(run)) return S_FALSE;
        if (m_writeOffset == before) break;  // a Lock failed: play what is there
    }
    // Started only once the device mixes: its first pass may be longer than
    // a short ring, and what that pass covered would be heard again.
    WaitForDeviceMixing();
    {
        ScopedLock device(tavel::DeviceLock());
        hr = m_buffer->Play(0, 0, DSBPLAY_LOOPING);
    }
    return FAILED(hr) ? hr : S_OK;
}
