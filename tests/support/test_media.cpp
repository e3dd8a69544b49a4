/*
 * Supplies reference-counted format, block and converter objects whose contents a test sets
 * directly. A block made here owns its format and gives it back when destroyed, while the getters
 * that return an object add a reference for their caller. The converter passes on what its convert
 * function returned through a queue that owns the waiting blocks.
 */
#include "support/test_media.h"

#include <cstring>

namespace tavel_test {

STDMETHODIMP TestFormat::GetObject(IUnknown** out) {
    *out = static_cast<IAudioFormat*>(this);
    AddRef();
    return S_OK;
}
STDMETHODIMP TestFormat::GetWaveFormat(BYTE* rec, LONG) {
    std::memcpy(rec, record.bytes, record.MeaningfulBytes());
    return S_OK;
}
STDMETHODIMP TestFormat::SetWaveFormat(BYTE* rec) {
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(rec);
    // WAVEFORMATEX takes 18 bytes, and the extra bytes are capped at 162, so at most 180 are
    // copied; a cbSize of 22 gives 40.
    const size_t n = 18 + (wfx->cbSize > 162 ? 162 : wfx->cbSize);
    std::memcpy(record.bytes, rec, n);
    return S_OK;
}
STDMETHODIMP TestFormat::GetChannels(LONG* v) {
    *v = record.Wfx()->nChannels;
    return S_OK;
}
STDMETHODIMP TestFormat::GetSampleRate(LONG* v) {
    *v = static_cast<LONG>(record.Wfx()->nSamplesPerSec);
    return S_OK;
}
STDMETHODIMP TestFormat::GetBitsPerSample(LONG* v) {
    *v = record.Wfx()->wBitsPerSample;
    return S_OK;
}
STDMETHODIMP TestFormat::GetChannelMask(LONG* v) {
    *v = mask;
    return S_OK;
}
STDMETHODIMP TestFormat::SetChannelMask(LONG v) {
    mask = v;
    return S_OK;
}

TestBlock::~TestBlock() {
    if (format) format->Release();
}
STDMETHODIMP TestBlock::GetBuffer(BYTE** out) {
    *out = bytes.empty() ? nullptr : bytes.data();
    return S_OK;
}
// The override changes only the reported size; GetBuffer still returns the real bytes.
STDMETHODIMP TestBlock::GetSize(LONG* out) {
    *out = sizeOverride >= 0 ? sizeOverride : static_cast<LONG>(bytes.size());
    return S_OK;
}
STDMETHODIMP TestBlock::GetFormat(IUnknown** out) {
    *out = format;
    if (format) format->AddRef();
    return S_OK;
}

tavel::FormatRecord MakeFormat(WORD tag, DWORD rate, WORD channels, WORD bits) {
    tavel::FormatRecord r;
    r.Clear();
    WAVEFORMATEX* w = r.Wfx();
    w->wFormatTag = tag;
    w->nSamplesPerSec = rate;
    w->nChannels = channels;
    w->wBitsPerSample = bits;
    // Derived fields follow from the arguments: 2 channels of 16 bits give 4 bytes per frame, and
    // at 44100 Hz 176400 bytes per second.
    w->nBlockAlign = static_cast<WORD>(channels * bits / 8);
    w->nAvgBytesPerSec = w->nBlockAlign * rate;
    // 22 is what WAVEFORMATEXTENSIBLE adds behind the WAVEFORMATEX.
    w->cbSize = tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0;
    if (tag == WAVE_FORMAT_EXTENSIBLE) r.Ext()->Samples.wValidBitsPerSample = bits;
    return r;
}

TestBlock* MakeBlock(const tavel::FormatRecord& format, size_t size, BYTE seed) {
    tavel::CComObject<TestBlock>* block = nullptr;
    tavel::CreateComObject(&block);
    block->bytes.resize(size);
    for (size_t i = 0; i < size; ++i) block->bytes[i] = PatternByte(seed, i);
    tavel::CComObject<TestFormat>* fmt = nullptr;
    tavel::CreateComObject(&fmt);
    fmt->record = format;
    // The format's creation reference passes to the block, so there is no AddRef here; the block's
    // destructor releases it.
    block->format = static_cast<IAudioFormat*>(fmt);
    return block;
}

TestConverter::~TestConverter() {
    for (IUnknown* p : pending) p->Release();
}
STDMETHODIMP TestConverter::Reset() {
    ++resets;
    // Blocks never fetched still hold the queue's reference, which must be given back before the
    // pointers are cleared.
    for (IUnknown* p : pending) p->Release();
    pending.clear();
    return S_OK;
}
STDMETHODIMP TestConverter::ProcessInput(LONG, IDataBlock* block) {
    ++inputs;
    // A scripted failure still counts as an input but queues nothing.
    if (FAILED(processResult)) return processResult;
    if (convert) {
        // The returned references move into the queue as they are, without an AddRef.
        auto out = convert(block);
        pending.insert(pending.end(), out.begin(), out.end());
    }
    return S_OK;
}
STDMETHODIMP TestConverter::GetOutput(IUnknown** out) {
    *out = nullptr;
    // An empty queue is no error: the caller sees S_OK with a null pointer.
    if (pending.empty()) return S_OK;
    *out = pending.front();
    // The queue's reference goes to the caller with the pointer, so the entry is erased without a
    // Release. Blocks leave in the order they were queued.
    pending.erase(pending.begin());
    return S_OK;
}
STDMETHODIMP TestConverter::SetOutputFormat(IAudioFormat*) {
    ++setOutputs;
    return S_OK;
}

}  // namespace tavel_test
