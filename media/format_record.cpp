/*
 * Fills, compares and judges wave format records, reading and writing them through the platform's
 * structures laid over raw bytes. BuildFormatRecord turns four numbers into a record and falls
 * back on the default speaker mask when given none. The two comparisons differ in strictness:
 * SameFormat goes by bytes, IsPlayableAsIs by selected fields. No state is kept between calls.
 */
#include "media/format_record.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>

namespace tavel {

void FormatRecord::Clear() noexcept { std::memset(bytes, 0, sizeof(bytes)); }

DWORD DefaultOutputChannelMask(LONG channels) noexcept {
    switch (channels) {
        case 1:  // mono plays on both front speakers
        case 2: return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        case 3: return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_LOW_FREQUENCY;
        case 4: return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
        case 5:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_BACK_LEFT |
                   SPEAKER_BACK_RIGHT;
        case 6:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY |
                   SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
        case 7:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_BACK_LEFT |
                   SPEAKER_BACK_RIGHT | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;
        case 8:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY |
                   SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;
        default: return 0;
    }
}

// Mono gets no extension, so its resolved mask reaches the caller only as the return value. Two
// channels of 16 bits at 44100 give cbSize 22, block align 4 and 176400 bytes per second.
DWORD BuildFormatRecord(FormatRecord& record, DWORD samplesPerSec, LONG channels, LONG bitsPerSample,
                        DWORD channelMask) noexcept {
    WAVEFORMATEX* wfx = record.Wfx();
    const bool extensible = channels > 1;
    wfx->wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wfx->cbSize = extensible ? kExtensibleExtraBytes : 0;
    wfx->nSamplesPerSec = samplesPerSec;
    wfx->nChannels = static_cast<WORD>(channels);
    wfx->wBitsPerSample = static_cast<WORD>(bitsPerSample);

    // A nonzero mask is taken as given; its bit count is not compared with the channel count.
    const DWORD mask = channelMask ? channelMask : DefaultOutputChannelMask(channels);
    if (extensible) {
        WAVEFORMATEXTENSIBLE* ext = record.Ext();
        ext->dwChannelMask = mask;
        ext->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        ext->Samples.wValidBitsPerSample = static_cast<WORD>(bitsPerSample);
    }
    // The stored 16-bit channel count times the bits, truncated toward zero
    // and kept in 16 bits. Worked out in 64 bits: any bit depth a host names
    // times 65535 channels fits there, where 32 bits would overflow.
    const int64_t blockAlign = (static_cast<int64_t>(wfx->nChannels) * bitsPerSample) / 8;
    // Truncation shows with one channel of 12 bits: 12 / 8 is stored as 1.
    wfx->nBlockAlign = static_cast<WORD>(static_cast<uint64_t>(blockAlign) & 0xFFFFu);
    wfx->nAvgBytesPerSec = static_cast<DWORD>(wfx->nBlockAlign) * samplesPerSec;
    return mask;
}

// Takes the numbers before they are narrowed to 16 bits: 65537 channels are refused here, though a
// record would store them as 1. Both rate limits are themselves playable.
bool IsPlayableOutputFormat(DWORD samplesPerSec, LONG channels, LONG bitsPerSample) noexcept {
    const bool bitsOk = bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32;
    return bitsOk && channels >= 1 && channels <= kMaxPlayChannels && samplesPerSec >= kMinPlayRate &&
           samplesPerSec <= kMaxPlayRate;
}

bool SameFormat(const FormatRecord& a, const FormatRecord& b) noexcept {
    // Once the cbSize values agree, a's meaningful length holds for b too, so one length serves
    // the comparison below.
    if (a.Wfx()->wFormatTag != b.Wfx()->wFormatTag || a.Wfx()->cbSize != b.Wfx()->cbSize) return false;
    return std::memcmp(a.bytes, b.bytes, a.MeaningfulBytes()) == 0;
}

// Not symmetric: a plain PCM block passes against an extensible play format with equal rate,
// channels and bits, whatever the bit depth.
bool IsPlayableAsIs(const FormatRecord& block, const FormatRecord& play) noexcept {
    const WAVEFORMATEX* b = block.Wfx();
    const WAVEFORMATEX* p = play.Wfx();
    if (b->wFormatTag != WAVE_FORMAT_PCM && b->wFormatTag != WAVE_FORMAT_EXTENSIBLE) return false;
    if (b->nSamplesPerSec != p->nSamplesPerSec || b->nChannels != p->nChannels ||
        b->wBitsPerSample != p->wBitsPerSample)
        return false;
    // An extensible block meets a plain play format only where the two
    // layouts mean the same thing: up to stereo, up to 16 bits.
    if (b->wFormatTag == WAVE_FORMAT_EXTENSIBLE && p->wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        return b->nChannels <= 2 && b->wBitsPerSample <= 16;
    return true;
}

}  // namespace tavel
