/*
 * Keeps one wave format record as raw little-endian bytes, with a speaker mask beside it, and
 * serves both through COM getters and setters. A whole record enters through SetRecord, which
 * checks its length before taking the lock; scripts instead change single fields through the put_
 * methods. The setters for rate, channels and bits finish in DeriveSizesLocked, so the derived
 * sizes follow in the same hold of the lock. The mask also lives outside the record, so it
 * survives while the record has no place for it and is written back when the record turns
 * extensible.
 */
#include "medialib/audio_format.h"

#include <mmreg.h>

#include <cstring>
#include <cwchar>

#include "medialib/errors.h"

namespace tavel::media {

// m_record has no initializer of its own, so clearing all 180 bytes here establishes the zero tail
// that SetRecord and put_FormatTag later maintain.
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

// The class inherits IUnknown through several interfaces, so the cast picks the one reached
// through IAudioFormat; a direct conversion would be ambiguous. The caller must release the
// reference.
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
    // Bytes of the caller's buffer past the record's own length are left untouched, so a caller
    // that compares or reads the whole area has to clear it first, as ReadBlockFormat does.
    std::memcpy(formatRecord, m_record, RecordBytes(m_record));
    return S_OK;
}

STDMETHODIMP CAudioFormat::SetWaveFormat(BYTE* formatRecord) noexcept { return SetRecord(formatRecord); }

HRESULT CAudioFormat::SetRecord(const BYTE* formatRecord) noexcept {
    if (!formatRecord) return E_POINTER;
    const size_t bytes = RecordBytes(formatRecord);
    // A length of zero marks a record that cannot be held. Returning before the lock and the copy
    // leaves the previous format and mask intact.
    if (bytes == 0) return kHrFormatMalformed;
    ScopedLock lock(m_lock);
    std::memcpy(m_record, formatRecord, bytes);
    // Without this, replacing a 40-byte extensible record with an 18-byte one would leave 22 stale
    // bytes behind, and CopyRecord would hand them out.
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

// On a record that is not extensible the mask stays only in m_channelMask, until
// put_FormatTag(65534) copies it into the record.
STDMETHODIMP CAudioFormat::SetChannelMask(LONG mask) noexcept {
    ScopedLock lock(m_lock);
    m_channelMask = static_cast<DWORD>(mask);
    if (IsExtensible(m_record)) WriteU32(m_record, kOffsetChannelMask, m_channelMask);
    return S_OK;
}

// The destination must have room for the full 180 bytes, whatever the record's cbSize says.
void CAudioFormat::CopyRecord(BYTE* formatRecord) noexcept {
    ScopedLock lock(m_lock);
    std::memcpy(formatRecord, m_record, sizeof m_record);
}

namespace {

// The sub-format GUIDs share everything but the first 32 bits with their tag.
constexpr GUID kSubtypeBase = {0x00000000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

const wchar_t kBadValue[] = L"The value is out of range.";

}  // namespace

// The caller must already hold m_lock. Bits are rounded up to whole bytes: 2 channels of 20 bits
// give 2 x 3 = 6 bytes per frame, and at 44100 Hz 264600 bytes per second.
void CAudioFormat::DeriveSizesLocked() noexcept {
    const uint32_t channels = ReadU16(m_record, kOffsetChannels);
    const uint32_t bits = ReadU16(m_record, kOffsetBitsPerSample);
    const uint32_t align = channels * ((bits + 7) / 8);
    // The field has 16 bits, so a larger product is capped instead of wrapping: 65535 channels of
    // 16 bits would need 131070 and are stored as 65535.
    WriteU16(m_record, kOffsetBlockAlign, static_cast<uint16_t>(align > 0xFFFF ? 0xFFFF : align));
    // Uses the block align just stored, cap included, so the two fields agree. The product is
    // formed in 64 bits because it can exceed 32 before it is capped.
    const uint64_t perSecond = static_cast<uint64_t>(ReadU16(m_record, kOffsetBlockAlign)) *
                               ReadU32(m_record, kOffsetSamplesPerSec);
    WriteU32(m_record, kOffsetAvgBytesPerSec, perSecond > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(perSecond));
}

STDMETHODIMP CAudioFormat::get_FormatTag(LONG* tag) noexcept {
    if (!tag) return E_POINTER;
    ScopedLock lock(m_lock);
    *tag = ReadU16(m_record, kOffsetFormatTag);
    return S_OK;
}

STDMETHODIMP CAudioFormat::put_FormatTag(LONG tag) noexcept {
    if (tag < 1 || tag > 0xFFFF) return Error(kBadValue, IID_IScriptAudioFormat, E_INVALIDARG);
    ScopedLock lock(m_lock);
    const uint16_t old = ReadU16(m_record, kOffsetFormatTag);
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        // Rebuilding an extensible record would lose its sub-format and its own valid bits, so it
        // is left as it is.
        if (IsExtensible(m_record)) return S_OK;
        if (old != WAVE_FORMAT_PCM && old != WAVE_FORMAT_IEEE_FLOAT) {
            // The lock is released before the error is reported; the range checks likewise report
            // before taking it.
            lock.Unlock();
            return Error(L"Only a PCM or float format can become extensible.", IID_IScriptAudioFormat, E_INVALIDARG);
        }
        GUID sub = kSubtypeBase;
        // The old tag becomes the first field of the sub-format: 16-bit PCM gives Data1 = 1,
        // cbSize 22 and valid bits 16, a record of 40 bytes.
        sub.Data1 = old;
        std::memset(m_record + kWaveFormatExBytes, 0, sizeof m_record - kWaveFormatExBytes);
        WriteU16(m_record, kOffsetFormatTag, WAVE_FORMAT_EXTENSIBLE);
        WriteU16(m_record, kOffsetCbSize, kExtensibleExtraBytes);
        WriteU16(m_record, kOffsetValidBits, ReadU16(m_record, kOffsetBitsPerSample));
        WriteU32(m_record, kOffsetChannelMask, m_channelMask);
        std::memcpy(m_record + kOffsetSubFormat, &sub, sizeof sub);
        return S_OK;
    }
    if (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT) {
        // A plain record of these tags carries no extension.
        std::memset(m_record + kWaveFormatExBytes, 0, sizeof m_record - kWaveFormatExBytes);
        WriteU16(m_record, kOffsetCbSize, 0);
    }
    // Any other tag keeps cbSize and the extension bytes as they were. Block align and bytes per
    // second are not recomputed on any path here.
    WriteU16(m_record, kOffsetFormatTag, static_cast<uint16_t>(tag));
    return S_OK;
}

STDMETHODIMP CAudioFormat::get_SampleRate(LONG* framesPerSecond) noexcept { return GetSampleRate(framesPerSecond); }

STDMETHODIMP CAudioFormat::put_SampleRate(LONG framesPerSecond) noexcept {
    if (framesPerSecond < 1) return Error(kBadValue, IID_IScriptAudioFormat, E_INVALIDARG);
    ScopedLock lock(m_lock);
    WriteU32(m_record, kOffsetSamplesPerSec, static_cast<uint32_t>(framesPerSecond));
    DeriveSizesLocked();
    return S_OK;
}

STDMETHODIMP CAudioFormat::get_Channels(LONG* channels) noexcept { return GetChannels(channels); }

STDMETHODIMP CAudioFormat::put_Channels(LONG channels) noexcept {
    if (channels < 1 || channels > 0xFFFF) return Error(kBadValue, IID_IScriptAudioFormat, E_INVALIDARG);
    ScopedLock lock(m_lock);
    WriteU16(m_record, kOffsetChannels, static_cast<uint16_t>(channels));
    DeriveSizesLocked();
    return S_OK;
}

STDMETHODIMP CAudioFormat::get_BitsPerSample(LONG* bits) noexcept { return GetBitsPerSample(bits); }

STDMETHODIMP CAudioFormat::put_BitsPerSample(LONG bits) noexcept {
    if (bits < 1 || bits > 0xFFFF) return Error(kBadValue, IID_IScriptAudioFormat, E_INVALIDARG);
    ScopedLock lock(m_lock);
    WriteU16(m_record, kOffsetBitsPerSample, static_cast<uint16_t>(bits));
    // Otherwise going from 32 to 24 bits would leave 32 valid bits in a 24-bit container.
    if (IsExtensible(m_record)) WriteU16(m_record, kOffsetValidBits, static_cast<uint16_t>(bits));
    DeriveSizesLocked();
    return S_OK;
}

STDMETHODIMP CAudioFormat::get_ChannelMask(LONG* mask) noexcept { return GetChannelMask(mask); }

STDMETHODIMP CAudioFormat::put_ChannelMask(LONG mask) noexcept { return SetChannelMask(mask); }

STDMETHODIMP CAudioFormat::get_ValidBitsPerSample(LONG* bits) noexcept {
    if (!bits) return E_POINTER;
    ScopedLock lock(m_lock);
    // Zero stands for "not given", both for a plain record and for an extensible one that holds 0
    // there; the container's bits are returned then.
    const uint16_t valid = IsExtensible(m_record) ? ReadU16(m_record, kOffsetValidBits) : 0;
    *bits = valid != 0 ? valid : ReadU16(m_record, kOffsetBitsPerSample);
    return S_OK;
}

STDMETHODIMP CAudioFormat::get_BlockAlign(LONG* bytes) noexcept {
    if (!bytes) return E_POINTER;
    ScopedLock lock(m_lock);
    *bytes = ReadU16(m_record, kOffsetBlockAlign);
    return S_OK;
}

STDMETHODIMP CAudioFormat::get_BytesPerSecond(LONG* bytes) noexcept {
    if (!bytes) return E_POINTER;
    ScopedLock lock(m_lock);
    // The stored value is unsigned and may exceed what a LONG holds, so it is capped rather than
    // returned as a negative number.
    const uint32_t v = ReadU32(m_record, kOffsetAvgBytesPerSec);
    *bytes = v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<LONG>(v);
    return S_OK;
}

STDMETHODIMP CAudioFormat::get_Description(BSTR* text) noexcept {
    if (!text) return E_POINTER;
    *text = nullptr;
    BYTE record[kFormatRecordBytes];
    DWORD mask = 0;
    {
        // Record and mask are copied in one hold of the lock, so the text describes a single
        // state, and the formatting and allocation run without blocking other threads.
        ScopedLock lock(m_lock);
        std::memcpy(record, m_record, sizeof record);
        mask = m_channelMask;
    }
    const uint16_t tag = ReadU16(record, kOffsetFormatTag);
    const wchar_t* kind = L"encoded";
    bool isFloat = tag == WAVE_FORMAT_IEEE_FLOAT, isPcm = tag == WAVE_FORMAT_PCM;
    if (IsExtensible(record)) {
        GUID sub;
        std::memcpy(&sub, record + kOffsetSubFormat, sizeof sub);
        GUID base = sub;
        // With the first field zeroed, the comparison tests only the part the sub-formats share. A
        // sub-format outside that family leaves both flags false and is described as "encoded".
        base.Data1 = 0;
        if (IsEqualGUID(base, kSubtypeBase)) {
            isFloat = sub.Data1 == WAVE_FORMAT_IEEE_FLOAT;
            isPcm = sub.Data1 == WAVE_FORMAT_PCM;
        }
    }
    if (isPcm) kind = L"PCM";
    if (isFloat) kind = L"float";
    // The longest text, with every number at its maximum, is under 80 characters, so 160 leaves
    // ample room.
    wchar_t buffer[160];
    std::swprintf(buffer, 160, L"%lu Hz, %u channel%ls, %u-bit %ls%ls, mask 0x%lX",
                  static_cast<unsigned long>(ReadU32(record, kOffsetSamplesPerSec)), ReadU16(record, kOffsetChannels),
                  ReadU16(record, kOffsetChannels) == 1 ? L"" : L"s", ReadU16(record, kOffsetBitsPerSample), kind,
                  IsExtensible(record) ? L" (extensible)" : L"", static_cast<unsigned long>(mask));
    *text = ::SysAllocString(buffer);
    return *text ? S_OK : E_OUTOFMEMORY;
}

// Only the script interface's setters report through Error, so it is the only one claimed to
// supply error information.
STDMETHODIMP CAudioFormat::InterfaceSupportsErrorInfo(REFIID riid) noexcept {
    return ::IsEqualIID(riid, IID_IScriptAudioFormat) ? S_OK : S_FALSE;
}

}  // namespace tavel::media
