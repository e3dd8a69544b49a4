#include "intake/intake.h"

#include <utility>

#include "com/trace.h"
#include "media/block_format.h"

namespace tavel {

namespace {

// Reads a block's format into record. A block must describe its bytes: no
// format object, or one that is not an audio format, cannot be played. The
// results of GetFormat and GetWaveFormat are not judged: what the block gave
// is what it plays as.
HRESULT ReadPlayableFormat(IDataBlock* block, FormatRecord& record) noexcept {
    const BlockFormatRead read = ReadBlockFormat(block, record.bytes);
    if (!read.gaveObject) return E_INVALIDARG;
    if (FAILED(read.queryHr)) return read.queryHr;
    // An extension longer than the record can hold is not a format we can
    // compare or hand on without reading past it.
    if (!record.ExtraFits()) return E_INVALIDARG;
    return S_OK;
}

// The converter's next output block, or none.
ComPtr<IDataBlock> NextConverted(IFormatConverter* converter) noexcept {
    ComPtr<IUnknown> output;
    converter->GetOutput(output.Put());
    ComPtr<IDataBlock> block;
    if (output) QueryStrict(output.Get(), block);
    return block;
}

}  // namespace

void Intake::StartRun() noexcept {
    m_samplesSent = 0;
    m_lastBlockFormat.Clear();
}

HRESULT Intake::SendData(IUnknown* array, uint32_t run, const IntakeFormats& formats, IntakeHost& host,
                         IntakeEnd& end) noexcept {
    end = IntakeEnd::Done;
    if (m_readingBlock) {
        end = IntakeEnd::Reentered;
        return E_FAIL;
    }
    m_readingBlock = true;
    const HRESULT hr = IntakeBlock(array, run, formats, host, end);
    m_readingBlock = false;
    return hr;
}

HRESULT Intake::IntakeBlock(IUnknown* array, uint32_t run, const IntakeFormats& formats, IntakeHost& host,
                            IntakeEnd& end) noexcept {
    IFormatConverter* const converter = formats.converter;
    const FormatRecord& playFormat = *formats.playFormat;

    ComPtr<IDataBlock> block;
    QueryStrict(array, block);
    if (host.RunEndedSince(run)) return S_OK;
    if (!block) {
        end = IntakeEnd::NotADataBlock;
        return E_NOINTERFACE;
    }

    LONG size = 0;
    block->GetSize(&size);
    if (host.RunEndedSince(run)) return S_OK;
    if (size <= 0) return S_OK;

    FormatRecord format;
    HRESULT hr = ReadPlayableFormat(block.Get(), format);
    if (host.RunEndedSince(run)) return S_OK;
    if (FAILED(hr)) return hr;

    const bool direct = IsPlayableAsIs(format, playFormat);
    // What the converter holds once the run has ended came from that run.
    auto dropConverted = [converter] {
        converter->Reset();
        return S_OK;
    };
    ComPtr<IDataBlock> current;
    if (direct) {
        m_lastBlockFormat = format;
        current = std::move(block);
    } else {
        if (!SameFormat(format, m_lastBlockFormat)) {
            converter->SetOutputFormat(formats.outputFormatObject);
            converter->Reset();
        }
        m_lastBlockFormat = format;
        hr = converter->ProcessInput(0, block.Get());
        block.Reset();
        if (host.RunEndedSince(run)) return dropConverted();
        if (FAILED(hr)) {
            const WAVEFORMATEX* from = format.Wfx();
            TAVEL_TRACE(TraceChannel::Format,
                        "the converter refused a block of tag 0x%04x, %lu Hz, %u channels, %u bits: 0x%08lx",
                        from->wFormatTag, from->nSamplesPerSec, from->nChannels, from->wBitsPerSample,
                        static_cast<unsigned long>(hr));
            return hr;
        }
        current = NextConverted(converter);
        if (host.RunEndedSince(run)) return dropConverted();
        if (!current) return S_OK;
    }

    for (;;) {
        BYTE* bytes = nullptr;
        size = 0;
        current->GetBuffer(&bytes);
        current->GetSize(&size);
        if (host.RunEndedSince(run)) return direct ? S_OK : dropConverted();
        if (size <= 0) return S_OK;
        if (!bytes) return E_INVALIDARG;  // claims bytes it does not show
        host.BlockQueued();
        hr = m_blocks.QueueBlock(bytes, size, std::move(current));
        if (FAILED(hr)) return hr;
        const DWORD frameBytes = playFormat.Wfx()->nBlockAlign;
        m_samplesSent += size / static_cast<LONG>(frameBytes);

        // The ring is created once per run, as soon as at least one whole
        // frame is queued: a first block shorter than a frame waits for the
        // next, so the pre-fill always starts the frame count.
        if (!host.RingExists() && m_blocks.QueuedBytes() >= frameBytes) {
            hr = host.StartRing();
            if (FAILED(hr)) {
                end = IntakeEnd::RingFailed;
                return hr;
            }
        }
        if (direct) return S_OK;
        current = NextConverted(converter);
        if (host.RunEndedSince(run)) return dropConverted();
        if (!current) return S_OK;
    }
}

}  // namespace tavel
