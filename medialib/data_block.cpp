/*
 * Keeps a run of audio bytes, its size and one format object together, and gives hosts, scripts
 * and the converter their ways to fill and read it. Operations that replace the bytes allocate the
 * new buffer before taking m_lock, then change pointer and size together under it, so a failed
 * allocation leaves the block as it was. The format object is made once in FinalConstruct, and
 * later format changes copy a record into it. Sample access works on the current buffer in place,
 * with the lock held from locating the sample to converting it.
 */
#include "medialib/data_block.h"

#include <cstring>
#include <new>
#include <utility>

#include "com/result.h"
#include "medialib/errors.h"
#include "medialib/sample_convert.h"

namespace tavel::media {

// The other methods use m_format without a null test, so a block is usable only after this has
// succeeded.
HRESULT CDataBlock::FinalConstruct() noexcept {
    CComObject<CAudioFormat>* format = nullptr;
    RETURN_IF_FAILED(CreateComObject(&format));
    m_format.Attach(format);
    return S_OK;
}

void CDataBlock::FinalRelease() noexcept {
    m_format.Reset();
    m_bytes.reset();
}

STDMETHODIMP CDataBlock::GetBuffer(BYTE** buffer) noexcept {
    if (!buffer) return E_POINTER;
    // The lock covers only the reading of the pointer. The caller borrows the bytes: SetData,
    // Resize and Adopt free them when they put another buffer in place.
    ScopedLock lock(m_lock);
    *buffer = m_bytes.get();
    return S_OK;
}

STDMETHODIMP CDataBlock::GetSize(LONG* bytes) noexcept {
    if (!bytes) return E_POINTER;
    ScopedLock lock(m_lock);
    *bytes = m_sizeBytes;
    return S_OK;
}

STDMETHODIMP CDataBlock::GetFormat(IUnknown** format) noexcept {
    if (!format) return E_POINTER;
    *format = nullptr;
    // Needs no block lock: the m_format pointer does not change between FinalConstruct and
    // FinalRelease.
    return m_format->GetObject(format);
}

STDMETHODIMP CDataBlock::SetWaveFormat(BYTE* formatRecord) noexcept { return m_format->SetRecord(formatRecord); }

// Copies the caller's bytes, so they need not outlive the call. A null pointer with a positive
// size gives that many zero bytes; size 0 gives an empty block with a null buffer.
STDMETHODIMP CDataBlock::SetData(BYTE* bytes, LONG size) noexcept {
    if (size < 0) return E_INVALIDARG;
    std::unique_ptr<BYTE[]> copy;
    if (size > 0) {
        copy.reset(new (std::nothrow) BYTE[static_cast<size_t>(size)]);
        if (!copy) return E_OUTOFMEMORY;
        if (bytes)
            std::memcpy(copy.get(), bytes, static_cast<size_t>(size));
        else
            std::memset(copy.get(), 0, static_cast<size_t>(size));
    }
    ScopedLock lock(m_lock);
    m_bytes = std::move(copy);
    m_sizeBytes = size;
    return S_OK;
}

// The format is set before the bytes, so a refused record leaves the old contents in place, and
// the buffer passed in is freed with the parameter. The size may be smaller than the allocation:
// the converter allocates for the largest possible output and passes what it produced.
HRESULT CDataBlock::Adopt(std::unique_ptr<BYTE[]> bytes, LONG size, const BYTE* formatRecord) noexcept {
    if (size < 0) return E_INVALIDARG;
    RETURN_IF_FAILED(m_format->SetRecord(formatRecord));
    ScopedLock lock(m_lock);
    m_bytes = std::move(bytes);
    m_sizeBytes = size;
    return S_OK;
}

STDMETHODIMP CDataBlock::get_Size(LONG* bytes) noexcept { return GetSize(bytes); }

STDMETHODIMP CDataBlock::get_Frames(LONG* frames) noexcept {
    if (!frames) return E_POINTER;
    LONG align = 0;
    ScopedLock lock(m_lock);
    // If this fails, align stays 0 and the frame count is 0. Only whole frames count: 10 bytes at
    // 4 bytes a frame are 2.
    m_format->get_BlockAlign(&align);
    *frames = align > 0 ? m_sizeBytes / align : 0;
    return S_OK;
}

STDMETHODIMP CDataBlock::get_Format(IUnknown** format) noexcept { return GetFormat(format); }

STDMETHODIMP CDataBlock::put_Format(IUnknown* format) noexcept {
    if (!format) return Fail(L"Format needs an audio format object.", E_POINTER);
    ComPtr<IAudioFormat> source;
    if (FAILED(format->QueryInterface(IID_IAudioFormat, source.PutVoid())) || !source)
        return Fail(L"The object given as Format is not an audio format object.", E_NOINTERFACE);
    // The record goes through this local copy, so the block keeps no tie to the object given, and
    // later changes to that object do not reach the block.
    BYTE record[kFormatRecordBytes] = {};
    // The host's object is read without our lock held.
    const HRESULT hr = source->GetWaveFormat(record, 0);
    if (FAILED(hr)) return Fail(L"The format object did not give its format.", hr);
    if (FAILED(m_format->SetRecord(record))) return Fail(L"The format object's record is malformed.", kHrFormatMalformed);
    return S_OK;
}

STDMETHODIMP CDataBlock::putref_Format(IUnknown* format) noexcept { return put_Format(format); }

STDMETHODIMP CDataBlock::Resize(LONG frames) noexcept {
    if (frames < 0) return Fail(L"Resize needs a frame count of 0 or more.", E_INVALIDARG);
    BYTE record[kFormatRecordBytes];
    m_format->CopyRecord(record);
    const uint64_t align = ReadU16(record, kOffsetBlockAlign);
    if (align == 0) return Fail(L"The block's format has no block align.", kHrFormatMalformed);
    // Cannot wrap: a 16-bit align times a 31-bit frame count stays below 2 to the 47th. The limit
    // that follows is the largest size a LONG holds.
    const uint64_t bytes = align * static_cast<uint64_t>(frames);
    if (bytes > 0x7FFFFFFFu) return Fail(L"The block would be larger than 2 GB.", E_INVALIDARG);
    // 8-bit PCM is unsigned: its silence is 0x80.
    SampleLayout layout;
    // A format that cannot be parsed is not an error here; its added bytes are zero.
    const BYTE silence =
        SUCCEEDED(ParseSampleLayout(record, &layout)) && layout.type == SampleType::kUInt8 ? 0x80 : 0x00;
    std::unique_ptr<BYTE[]> fresh;
    if (bytes > 0) {
        fresh.reset(new (std::nothrow) BYTE[static_cast<size_t>(bytes)]);
        if (!fresh) return E_OUTOFMEMORY;
    }
    ScopedLock lock(m_lock);
    // The size is read only now, under the lock, since another thread may have changed it during
    // the allocation. The count is in bytes, so a partial last frame is kept: a 10-byte block of
    // 4-byte frames resized to 4 frames keeps 10 bytes and gets 6 silent ones.
    const size_t keep = static_cast<size_t>(bytes) < static_cast<size_t>(m_sizeBytes) ? static_cast<size_t>(bytes)
                                                                                       : static_cast<size_t>(m_sizeBytes);
    if (keep > 0) std::memcpy(fresh.get(), m_bytes.get(), keep);
    if (bytes > keep) std::memset(fresh.get() + keep, silence, static_cast<size_t>(bytes) - keep);
    m_bytes = std::move(fresh);
    m_sizeBytes = static_cast<LONG>(bytes);
    return S_OK;
}

// The caller must hold m_lock and keep it while using the pointer, which leads into m_bytes
// itself. With 16-bit stereo, frame 3 of channel 1 is at byte 3 x 4 + 1 x 2 = 14.
HRESULT CDataBlock::LocateSampleLocked(LONG frame, LONG channel, BYTE** sample, SampleType* type) noexcept {
    BYTE record[kFormatRecordBytes];
    m_format->CopyRecord(record);
    SampleLayout layout;
    if (FAILED(ParseSampleLayout(record, &layout)))
        return Fail(L"The block's format is not one whose samples can be read as numbers.", kHrFormatUnsupported);
    // Rounds down, so a partial last frame cannot be reached; an empty block has 0 frames and
    // refuses every index before its null buffer is used.
    const LONG frames = m_sizeBytes / layout.frameBytes;
    if (frame < 0 || frame >= frames || channel < 0 || channel >= layout.channels)
        return Fail(L"The frame or channel is outside the block.", E_INVALIDARG);
    *sample = m_bytes.get() + static_cast<size_t>(frame) * layout.frameBytes +
              static_cast<size_t>(channel) * BytesPerSample(layout.type);
    *type = layout.type;
    return S_OK;
}

STDMETHODIMP CDataBlock::GetSample(LONG frame, LONG channel, DOUBLE* value) noexcept {
    if (!value) return E_POINTER;
    *value = 0.0;
    ScopedLock lock(m_lock);
    BYTE* sample = nullptr;
    SampleType type = SampleType::kInt16;
    RETURN_IF_FAILED(LocateSampleLocked(frame, channel, &sample, &type));
    ConvertSamples(type, sample, SampleType::kFloat64, value, 1);
    return S_OK;
}

STDMETHODIMP CDataBlock::SetSample(LONG frame, LONG channel, DOUBLE value) noexcept {
    ScopedLock lock(m_lock);
    BYTE* sample = nullptr;
    SampleType type = SampleType::kInt16;
    RETURN_IF_FAILED(LocateSampleLocked(frame, channel, &sample, &type));
    ConvertSamples(SampleType::kFloat64, &value, type, sample, 1);
    return S_OK;
}

STDMETHODIMP CDataBlock::InterfaceSupportsErrorInfo(REFIID riid) noexcept {
    // Only the script interface's methods describe their failures, through Fail; those of the
    // other interfaces return bare codes.
    return ::IsEqualIID(riid, IID_IScriptDataBlock) ? S_OK : S_FALSE;
}

}  // namespace tavel::media
