#include "medialib/audio_format.h"

#include <mmreg.h>

#include <cstring>

#include "medialib/errors.h"

namespace tavel::media {

CAudioFormat::CAudioFormat() noexcept {
    std::memset(m_record, 0, sizeof m_record);
    WriteU16(m_record, kOffsetFormatTag, WAVE_FORMAT_PCM);
    WriteU16(m_record, kOffsetChannels, 2);
    WriteU32(m_record, kOffsetSamplesPerSec, 44100);
    WriteU32(m_record, kOffsetAvgBytesPerSec, 44100 * 4);
    WriteU16(m_record, kOffsetBlockAlign, 4);
    WriteU16(m_record, kOffsetBitsPerSample, 16);
    WriteU16(m_record, kOffsetCbSize, 0);
}

STDMETHODIMP CAudioFormat::GetObject(IUnknown** object) noexcept {
    if (!object) return E_POINTER;
    *object = static_cast<IAudioFormat*>(this);
    (*object)->AddRef();
    return S_OK;
}

STDMETHODIMP CAudioFormat::GetWaveFormat(BYTE* formatRecord, LONG flags) noexcept {
    if (!formatRecord) return E_POINTER;
    if (flags != 0) return E_INVALIDARG;
    ScopedLock lock(m_lock);
    std::memcpy(formatRecord, m_record, RecordBytes(m_record));
    return S_OK;
}

STDMETHODIMP CAudioFormat::SetWaveFormat(BYTE* formatRecord) noexcept { return SetRecord(formatRecord); }

HRESULT CAudioFormat::SetRecord(const BYTE* formatRecord) noexcept {
    if (!formatRecord) return E_POINTER;
    const size_t bytes = RecordBytes(formatRecord);
    if (bytes == 0) return kHrFormatMalformed;
    ScopedLock lock(m_lock);
    std::memcpy(m_record, formatRecord, bytes);
    std::memset(m_record + bytes, 0, sizeof m_record - bytes);
    if (IsExtensible(m_record)) m_channelMask = ReadU32(m_record, kOffsetChannelMask);
    return S_OK;
}

STDMETHODIMP CAudioFormat::GetChannels(LONG* channels) noexcept {
    if (!channels) return E_POINTER;
    ScopedLock lock(m_lock);
    *channels = ReadU16(m_record, kOffsetChannels);
    return S_OK;
}

STDMETHODIMP CAudioFormat::GetSampleRate(LONG* framesPerSecond) noexcept {
    if (!framesPerSecond) return E_POINTER;
    ScopedLock lock(m_lock);
    *framesPerSecond = static_cast<LONG>(ReadU32(m_record, kOffsetSamplesPerSec));
    return S_OK;
}

STDMETHODIMP CAudioFormat::GetBitsPerSample(LONG* bits) noexcept {
    if (!bits) return E_POINTER;
    ScopedLock lock(m_lock);
    *bits = ReadU16(m_record, kOffsetBitsPerSample);
    return S_OK;
}

STDMETHODIMP CAudioFormat::GetChannelMask(LONG* mask) noexcept {
    if (!mask) return E_POINTER;
    ScopedLock lock(m_lock);
    *mask = static_cast<LONG>(m_channelMask);
    return S_OK;
}

STDMETHODIMP CAudioFormat::SetChannelMask(LONG mask) noexcept {
    ScopedLock lock(m_lock);
    m_channelMask = static_cast<DWORD>(mask);
    if (IsExtensible(m_record)) WriteU32(m_record, kOffsetChannelMask, m_channelMask);
    return S_OK;
}

}  // namespace tavel::media
