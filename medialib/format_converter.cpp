#include "medialib/format_converter.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "com/result.h"
#include "media/block_format.h"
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

// A format object's speaker mask: the extensible record's, else what
// GetChannelMask says (0 when it says nothing).
uint32_t MaskOf(IAudioFormat* format, const BYTE* record) noexcept {
    if (IsExtensible(record)) return ReadU32(record, kOffsetChannelMask);
    LONG mask = 0;
    if (FAILED(format->GetChannelMask(&mask))) mask = 0;
    return static_cast<uint32_t>(mask);
}

// Reads a host block's format record and mask. Any way of not getting the
// record is kHrNoInputFormat: the block cannot be interpreted.
HRESULT ReadBlockRecord(IDataBlock* block, BYTE (&record)[kFormatRecordBytes], uint32_t* mask) noexcept {
    ComPtr<IAudioFormat> format;
    if (!ReadBlockFormat(block, record, &format).Complete()) return kHrNoInputFormat;
    *mask = MaskOf(format.Get(), record);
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
    dropped.Swap(m_queue);
    m_heldBytes = 0;
    if (m_hasStream && m_resample) m_resampler.Reset();
}

bool CFormatConverter::ContinuesStreamLocked(const SampleLayout& input, uint32_t inputMask) const noexcept {
    const uint32_t mask = EffectiveChannelMask(inputMask, input.channels);
    return m_hasStream && m_streamRateHz == input.rateHz && m_streamChannels == input.channels && m_streamMask == mask;
}

bool CFormatConverter::PrepareStreamLocked(const SampleLayout& input, uint32_t inputMask) noexcept {
    if (ContinuesStreamLocked(input, inputMask)) return true;
    const uint32_t mask = EffectiveChannelMask(inputMask, input.channels);
    m_hasStream = false;
    m_mix = BuildMixMatrix(mask, input.channels, m_outputMask, m_output.channels);
    m_resample = input.rateHz != m_output.rateHz;
    if (m_resample && !m_resampler.Init(input.rateHz, m_output.rateHz, m_output.channels)) return false;
    // Scratch for one piece of a block (ConvertRunLocked): fixed here, so
    // that converting never allocates and large blocks cost no more of it.
    const size_t pieceIn = PieceInputFrames(input.rateHz, m_output.rateHz);
    const size_t pieceOut = PieceOutputFrames(input.rateHz, m_output.rateHz);
    const HRESULT sized = GuardExceptions([&]() -> HRESULT {
        m_decoded.resize(pieceIn * input.channels);
        m_mixed.resize(m_mix.identity ? 0 : pieceIn * m_output.channels);
        m_resampled.resize(m_resample ? pieceOut * m_output.channels : 0);
        return S_OK;
    });
    if (FAILED(sized)) return false;
    m_streamRateHz = input.rateHz;
    m_streamChannels = input.channels;
    m_streamMask = mask;
    m_hasStream = true;
    return true;
}

size_t CFormatConverter::PieceInputFrames(uint32_t inRateHz, uint32_t outRateHz) noexcept {
    // A piece of n input frames gives at most n x out / in + 1 output frames.
    if (inRateHz >= outRateHz) return kPieceFrames;
    const uint64_t n = static_cast<uint64_t>(kPieceFrames - 1) * inRateHz / outRateHz;
    return n > 0 ? static_cast<size_t>(n) : 1;
}

size_t CFormatConverter::PieceOutputFrames(uint32_t inRateHz, uint32_t outRateHz) noexcept {
    if (inRateHz == outRateHz) return kPieceFrames;
    const uint64_t n = static_cast<uint64_t>(PieceInputFrames(inRateHz, outRateHz)) * outRateHz / inRateHz + 2;
    return static_cast<size_t>(n);
}

size_t CFormatConverter::ConvertPieceLocked(const SampleLayout& input, const BYTE* src, size_t frames,
                                            BYTE* dst) noexcept {
    const size_t inChannels = input.channels;
    const size_t outChannels = m_output.channels;
    // Every stage works on interleaved frames. Float input that is aligned
    // as floats is read where it is.
    const float* x = reinterpret_cast<const float*>(src);
    if (input.type != SampleType::kFloat32 || reinterpret_cast<uintptr_t>(src) % alignof(float) != 0) {
        ConvertSamples(input.type, src, SampleType::kFloat32, m_decoded.data(), frames * inChannels);
        x = m_decoded.data();
    }
    if (!m_mix.identity) {
        float* y = m_mixed.data();
        for (size_t f = 0; f < frames; ++f) {
            const float* frame = x + f * inChannels;
            for (size_t o = 0; o < outChannels; ++o) {
                const float* g = m_mix.gain[o];
                float sum = 0.0f;
                for (size_t i = 0; i < inChannels; ++i) sum += g[i] * frame[i];
                y[f * outChannels + o] = sum;
            }
        }
        x = y;
    }
    size_t produced = frames;
    if (m_resample) {
        // Within the resampler's reserved working size: this cannot fail.
        produced = m_resampler.ProcessInterleaved(x, frames, m_resampled.data());
        if (produced == SIZE_MAX) produced = 0;
        x = m_resampled.data();
    }
    ConvertSamples(SampleType::kFloat32, x, m_output.type, dst, produced * outChannels);
    return produced;
}

size_t CFormatConverter::ConvertRunLocked(const SampleLayout& input, const BYTE* src, size_t frames,
                                          BYTE* dst) noexcept {
    if (!m_resample && m_mix.identity) {
        ConvertSamples(input.type, src, m_output.type, dst, frames * input.channels);
        return frames;
    }
    // Pieces of equal length (at most PieceInputFrames): the resampler's cost
    // per frame grows as its calls get short, and a block of 100 ms cut into
    // the longest piece and a short rest cost a tenth more than in halves.
    const size_t most = PieceInputFrames(input.rateHz, m_output.rateHz);
    const size_t pieces = (frames + most - 1) / most;
    const size_t piece = pieces > 0 ? (frames + pieces - 1) / pieces : 0;
    size_t produced = 0;
    for (size_t at = 0; at < frames; at += piece) {
        const size_t n = frames - at < piece ? frames - at : piece;
        produced += ConvertPieceLocked(input, src + at * input.frameBytes, n, dst + produced * m_output.frameBytes);
    }
    return produced;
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
    const uint32_t mask = SUCCEEDED(hr) ? MaskOf(format, record) : 0;

    BlockQueue dropped;
    ScopedLock lock(m_lock);
    DropStateLocked(dropped);
    m_hasStream = false;  // the pipeline is built for one output
    m_hasOutput = SUCCEEDED(hr);
    if (m_hasOutput) {
        m_output = layout;
        m_outputMask = mask;
        std::memcpy(m_outputRecord, record, sizeof record);
    }
    lock.Unlock();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CFormatConverter::ReadInput(IDataBlock* block, InputBlock& input) noexcept {
    RETURN_IF_FAILED(ReadBlockRecord(block, input.record, &input.mask));
    RETURN_IF_FAILED(ParseSampleLayout(input.record, &input.layout));
    RETURN_IF_FAILED(block->GetSize(&input.sizeBytes));
    if (input.sizeBytes > 0) {
        RETURN_IF_FAILED(block->GetBuffer(&input.bytes));
        if (!input.bytes) return E_POINTER;
    }
    return S_OK;
}

STDMETHODIMP CFormatConverter::ProcessInput(LONG stream, IDataBlock* block) noexcept {
    if (!block) return E_POINTER;
    if (stream != 0) return kHrInvalidStream;

    // Everything the host's block says, read before our lock is taken.
    InputBlock input;
    RETURN_IF_FAILED(ReadInput(block, input));

    ScopedLock lock(m_lock);
    if (!m_hasOutput) return kHrNoOutputFormat;
    if (input.sizeBytes <= 0) return S_OK;
    return ConvertInputLocked(input);
}

HRESULT CFormatConverter::ConvertInputLocked(const InputBlock& in) noexcept {
    const SampleLayout& input = in.layout;
    const size_t sizeBytes = static_cast<size_t>(in.sizeBytes);
    // Held bytes only continue a stream of the same format.
    const size_t heldBytes = (m_heldBytes > 0 && SameRecord(m_heldRecord, in.record)) ? m_heldBytes : 0;
    const size_t inFrameBytes = input.frameBytes;
    const unsigned long long totalBytes = heldBytes + static_cast<unsigned long long>(sizeBytes);
    const unsigned long long frames = totalBytes / inFrameBytes;
    const size_t tailBytes = static_cast<size_t>(totalBytes % inFrameBytes);
    // Sized before the stream is prepared, so that a block refused for its
    // size does not end the stream in progress.
    uint64_t maxOutFrames = frames;
    if (input.rateHz != m_output.rateHz) {
        maxOutFrames = ContinuesStreamLocked(input, in.mask)
                           ? m_resampler.MaxOutputFrames(frames)
                           : Resampler::MaxOutputFramesFresh(input.rateHz, m_output.rateHz, frames);
    }
    // An output block holds at most LONG_MAX bytes (its size is a LONG). The
    // test divides, so no product can wrap before it is compared.
    if (maxOutFrames > static_cast<uint64_t>(LONG_MAX) / m_output.frameBytes) return E_INVALIDARG;
    const size_t maxOutBytes = static_cast<size_t>(maxOutFrames) * m_output.frameBytes;
    if (!PrepareStreamLocked(input, in.mask)) return E_OUTOFMEMORY;

    // The new tail: the last partial frame, which may still begin in the held bytes.
    BYTE newHeld[kMaxFrameBytes];
    if (frames == 0) {
        std::memcpy(newHeld, m_held, heldBytes);
        std::memcpy(newHeld + heldBytes, in.bytes, sizeBytes);
    } else {
        std::memcpy(newHeld, in.bytes + (sizeBytes - tailBytes), tailBytes);
    }

    // Frames that complete no output frame yet still go into the resampler.
    if (frames > 0) RETURN_IF_FAILED(QueueConvertedLocked(in, heldBytes, static_cast<size_t>(frames), maxOutBytes));

    // Committed: the block is queued (or there was nothing to queue).
    std::memcpy(m_held, newHeld, tailBytes);
    m_heldBytes = tailBytes;
    if (tailBytes > 0) std::memcpy(m_heldRecord, in.record, sizeof in.record);
    return S_OK;
}

HRESULT CFormatConverter::QueueConvertedLocked(const InputBlock& in, size_t heldBytes, size_t frames,
                                               size_t maxOutBytes) noexcept {
    const SampleLayout& input = in.layout;
    const size_t inFrameBytes = input.frameBytes;
    const size_t outFrameBytes = m_output.frameBytes;
    // Everything that can fail comes before the stream state moves on.
    std::unique_ptr<BYTE[]> out(new (std::nothrow) BYTE[maxOutBytes > 0 ? maxOutBytes : 1]);
    if (!out) return E_OUTOFMEMORY;
    CComObject<CDataBlock>* created = nullptr;
    RETURN_IF_FAILED(CreateComObject(&created));
    ComPtr<CComObject<CDataBlock>> outBlock;
    outBlock.Attach(created);
    RETURN_IF_FAILED(m_queue.ReserveOne());

    // The frame that straddles the previous block and this one first, then the rest in place.
    size_t produced = 0;
    const BYTE* src = in.bytes;
    size_t remaining = frames;
    if (heldBytes > 0) {
        BYTE joined[kMaxFrameBytes];
        std::memcpy(joined, m_held, heldBytes);
        std::memcpy(joined + heldBytes, in.bytes, inFrameBytes - heldBytes);
        produced = ConvertRunLocked(input, joined, 1, out.get());
        src = in.bytes + (inFrameBytes - heldBytes);
        --remaining;
    }
    produced += ConvertRunLocked(input, src, remaining, out.get() + produced * outFrameBytes);
    // None when the input was too short to complete an output frame: nothing to queue.
    if (produced == 0) return S_OK;
    RETURN_IF_FAILED(outBlock->Adopt(std::move(out), static_cast<LONG>(produced * outFrameBytes), m_outputRecord));
    m_queue.Push(static_cast<IDataBlock*>(outBlock.Detach()));
    return S_OK;
}

STDMETHODIMP CFormatConverter::GetOutput(IUnknown** block) noexcept {
    if (!block) return E_POINTER;
    *block = nullptr;
    ScopedLock lock(m_lock);
    // An IDataBlock pointer is an IUnknown pointer; the reference moves to the caller.
    *block = m_queue.Pop();
    return S_OK;
}

}  // namespace tavel::media
