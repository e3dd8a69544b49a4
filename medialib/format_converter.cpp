#include "medialib/format_converter.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "com/result.h"
#include "medialib/data_block.h"
#include "medialib/errors.h"
#include "medialib/sample_convert.h"

namespace tavel::media {
namespace {

// Equal meaningful bytes (18 + cbSize) of two well-formed records.
bool SameRecord(const BYTE* a, const BYTE* b) noexcept {
    const size_t bytes = RecordBytes(a);
    return bytes == RecordBytes(b) && std::memcmp(a, b, bytes) == 0;
}

// Reads a host block's format record. Any way of not getting one is
// kHrNoInputFormat: the block cannot be interpreted.
HRESULT ReadBlockRecord(IDataBlock* block, BYTE (&record)[kFormatRecordBytes]) noexcept {
    ComPtr<IUnknown> formatObject;
    if (FAILED(block->GetFormat(formatObject.Put())) || !formatObject) return kHrNoInputFormat;
    ComPtr<IAudioFormat> format;
    if (FAILED(formatObject.As(format)) || !format) return kHrNoInputFormat;
    std::memset(record, 0, sizeof record);
    if (FAILED(format->GetWaveFormat(record, 0))) return kHrNoInputFormat;
    return S_OK;
}

}  // namespace

void CFormatConverter::FinalRelease() noexcept {
    BlockQueue dropped;
    {
        ScopedLock lock(m_lock);
        DropStateLocked(dropped);
    }
}

void CFormatConverter::DropStateLocked(BlockQueue& dropped) noexcept {
    dropped.swap(m_queue);
    m_heldBytes = 0;
}

STDMETHODIMP CFormatConverter::Reset() noexcept {
    BlockQueue dropped;
    ScopedLock lock(m_lock);
    DropStateLocked(dropped);
    lock.Unlock();
    return S_OK;
}

STDMETHODIMP CFormatConverter::SetOutputFormat(IAudioFormat* format) noexcept {
    if (!format) return E_POINTER;
    BYTE record[kFormatRecordBytes] = {};
    HRESULT hr = format->GetWaveFormat(record, 0);
    SampleLayout layout;
    if (SUCCEEDED(hr)) hr = ParseSampleLayout(record, &layout);

    BlockQueue dropped;
    ScopedLock lock(m_lock);
    DropStateLocked(dropped);
    m_hasOutput = SUCCEEDED(hr);
    if (m_hasOutput) {
        m_output = layout;
        std::memcpy(m_outputRecord, record, sizeof record);
    }
    lock.Unlock();
    return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CFormatConverter::ProcessInput(LONG stream, IDataBlock* block) noexcept {
    if (!block) return E_POINTER;
    if (stream != 0) return kHrInvalidStream;

    // Everything the host's block says, read before our lock is taken.
    BYTE inputRecord[kFormatRecordBytes];
    RETURN_IF_FAILED(ReadBlockRecord(block, inputRecord));
    SampleLayout input;
    RETURN_IF_FAILED(ParseSampleLayout(inputRecord, &input));
    LONG sizeBytes = 0;
    RETURN_IF_FAILED(block->GetSize(&sizeBytes));
    BYTE* bytes = nullptr;
    if (sizeBytes > 0) {
        RETURN_IF_FAILED(block->GetBuffer(&bytes));
        if (!bytes) return E_POINTER;
    }

    ScopedLock lock(m_lock);
    if (!m_hasOutput) return kHrNoOutputFormat;
    if (input.rateHz != m_output.rateHz || input.channels != m_output.channels) return kHrConversionUnsupported;
    if (sizeBytes <= 0) return S_OK;

    // Held bytes only continue a stream of the same format.
    const size_t heldBytes = (m_heldBytes > 0 && SameRecord(m_heldRecord, inputRecord)) ? m_heldBytes : 0;
    const size_t inFrameBytes = input.frameBytes;
    const size_t outFrameBytes = m_output.frameBytes;
    const unsigned long long totalBytes = heldBytes + static_cast<unsigned long long>(sizeBytes);
    const unsigned long long frames = totalBytes / inFrameBytes;
    const size_t tailBytes = static_cast<size_t>(totalBytes % inFrameBytes);
    const unsigned long long outBytes = frames * outFrameBytes;
    if (outBytes > static_cast<unsigned long long>(LONG_MAX)) return E_OUTOFMEMORY;

    // The new tail: the last partial frame, which may still begin in the held bytes.
    BYTE newHeld[kMaxFrameBytes];
    if (frames == 0) {
        std::memcpy(newHeld, m_held, heldBytes);
        std::memcpy(newHeld + heldBytes, bytes, static_cast<size_t>(sizeBytes));
    } else {
        std::memcpy(newHeld, bytes + (static_cast<size_t>(sizeBytes) - tailBytes), tailBytes);
    }

    ComPtr<IDataBlock> outputBlock;
    if (frames > 0) {
        std::unique_ptr<BYTE[]> out(new (std::nothrow) BYTE[static_cast<size_t>(outBytes)]);
        if (!out) return E_OUTOFMEMORY;
        const size_t channels = input.channels;
        const BYTE* src = bytes;
        BYTE* dst = out.get();
        size_t framesLeft = static_cast<size_t>(frames);
        if (heldBytes > 0) {
            // The frame that straddles the previous block and this one.
            BYTE frame[kMaxFrameBytes];
            const size_t fromBlock = inFrameBytes - heldBytes;
            std::memcpy(frame, m_held, heldBytes);
            std::memcpy(frame + heldBytes, src, fromBlock);
            ConvertSamples(input.type, frame, m_output.type, dst, channels);
            src += fromBlock;
            dst += outFrameBytes;
            --framesLeft;
        }
        ConvertSamples(input.type, src, m_output.type, dst, framesLeft * channels);

        CComObject<CDataBlock>* created = nullptr;
        RETURN_IF_FAILED(CreateComObject(&created));
        ComPtr<CComObject<CDataBlock>> outBlock;
        outBlock.Attach(created);
        RETURN_IF_FAILED(outBlock->Adopt(std::move(out), static_cast<LONG>(outBytes), m_outputRecord));
        outputBlock = static_cast<IDataBlock*>(outBlock.Get());
        RETURN_IF_FAILED(GuardExceptions([&] {
            m_queue.push_back(outputBlock);
            return S_OK;
        }));
    }

    // Committed: the block is queued (or there was nothing to queue).
    std::memcpy(m_held, newHeld, tailBytes);
    m_heldBytes = tailBytes;
    if (tailBytes > 0) std::memcpy(m_heldRecord, inputRecord, sizeof inputRecord);
    return S_OK;
}

STDMETHODIMP CFormatConverter::GetOutput(IUnknown** block) noexcept {
    if (!block) return E_POINTER;
    *block = nullptr;
    ScopedLock lock(m_lock);
    if (m_queue.empty()) return S_OK;
    // An IDataBlock pointer is an IUnknown pointer; the reference moves to the caller.
    *block = m_queue.front().Detach();
    m_queue.pop_front();
    return S_OK;
}

}  // namespace tavel::media
