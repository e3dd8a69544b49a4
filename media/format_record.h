// Format records: a WAVEFORMATEX followed by its cbSize extension bytes in a
// fixed 180-byte area. Only the first 18 + cbSize bytes are the format; the
// rest is never read as part of it. The helpers here are pure functions so
// that their layouts can be checked byte for byte without a device.
#pragma once
#include <windows.h>
#include <mmreg.h>

#include <cstddef>
#include <cstdint>

#include "media/format_record_layout.h"

namespace tavel {

struct FormatRecord {
    alignas(8) BYTE bytes[kFormatRecordBytes];

    WAVEFORMATEX* Wfx() noexcept { return reinterpret_cast<WAVEFORMATEX*>(bytes); }
    const WAVEFORMATEX* Wfx() const noexcept { return reinterpret_cast<const WAVEFORMATEX*>(bytes); }
    WAVEFORMATEXTENSIBLE* Ext() noexcept { return reinterpret_cast<WAVEFORMATEXTENSIBLE*>(bytes); }
    const WAVEFORMATEXTENSIBLE* Ext() const noexcept { return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(bytes); }

    // 18 + cbSize, never more than the record holds, whatever cbSize claims.
    size_t MeaningfulBytes() const noexcept {
        const uint16_t extra = Wfx()->cbSize;
        return kWaveFormatExBytes + (extra > kMaxFormatExtraBytes ? kMaxFormatExtraBytes : extra);
    }
    bool ExtraFits() const noexcept { return Wfx()->cbSize <= kMaxFormatExtraBytes; }
    void Clear() noexcept;
};

// The speaker mask of the output format when the host sets none (mask 0):
// mono on both front speakers, three channels as stereo with a
// low-frequency channel; 0 for counts outside 1..8. The media library reads a
// block without a mask by a rule of its own (ImpliedChannelMask).
DWORD DefaultOutputChannelMask(LONG channels) noexcept;

// Writes the output format for the four numbers into record. Extensible
// (cbSize 22) for more than one channel, plain PCM otherwise; with one channel
// the bytes from offset 18 on keep what an earlier build wrote. Returns the
// resolved channel mask.
DWORD BuildFormatRecord(FormatRecord& record, DWORD samplesPerSec, LONG channels, LONG bitsPerSample,
                        DWORD channelMask) noexcept;

// The output formats the control plays: integer PCM of 8, 16, 24 or 32 bits,
// 1 to 8 channels (the speaker layouts it knows), 100 to 200000 frames a
// second (DirectSound's documented frequency range). Outside it a device may
// accept a format and fail later: Wine's mixer takes 48, 56 and 64 bits and
// rates of 10 MHz, then crashes the process within a second.
inline constexpr DWORD kMinPlayRate = 100;
inline constexpr DWORD kMaxPlayRate = 200000;
inline constexpr LONG kMaxPlayChannels = 8;
bool IsPlayableOutputFormat(DWORD samplesPerSec, LONG channels, LONG bitsPerSample) noexcept;

// The byte that plays as silence in a PCM format: 8-bit samples are unsigned
// with their zero at 0x80 (a byte of 0 is the most negative value); wider
// samples are signed.
inline BYTE SilenceByte(const FormatRecord& format) noexcept { return format.Wfx()->wBitsPerSample == 8 ? 0x80 : 0; }

// Equal tag and cbSize, and equal meaningful bytes.
bool SameFormat(const FormatRecord& a, const FormatRecord& b) noexcept;

// Whether a block in format `block` may go into a ring buffer of format `play`
// without conversion.
bool IsPlayableAsIs(const FormatRecord& block, const FormatRecord& play) noexcept;

}  // namespace tavel
