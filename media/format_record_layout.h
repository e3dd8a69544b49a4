// The format record both libraries exchange through IAudioFormat and
// IDataBlockWriter: a WAVEFORMATEX followed by its cbSize extension bytes, in
// an area of 180 bytes. Only the first 18 + cbSize bytes are the format. The
// control reads it through the platform's structures, the media library byte
// by byte at these offsets; the checks below keep the two readings one.
#pragma once
#include <windows.h>
#include <mmreg.h>

#include <cstddef>
#include <cstdint>

namespace tavel {

inline constexpr size_t kFormatRecordBytes = 180;
inline constexpr size_t kWaveFormatExBytes = 18;
inline constexpr uint16_t kMaxFormatExtraBytes = kFormatRecordBytes - kWaveFormatExBytes;  // 162
// cbSize of WAVE_FORMAT_EXTENSIBLE: valid bits, channel mask and sub-format.
inline constexpr uint16_t kExtensibleExtraBytes = 22;

// Field offsets of the little-endian layout.
inline constexpr size_t kOffsetFormatTag = 0;
inline constexpr size_t kOffsetChannels = 2;
inline constexpr size_t kOffsetSamplesPerSec = 4;
inline constexpr size_t kOffsetAvgBytesPerSec = 8;
inline constexpr size_t kOffsetBlockAlign = 12;
inline constexpr size_t kOffsetBitsPerSample = 14;
inline constexpr size_t kOffsetCbSize = 16;
inline constexpr size_t kOffsetValidBits = 18;
inline constexpr size_t kOffsetChannelMask = 20;
inline constexpr size_t kOffsetSubFormat = 24;

static_assert(sizeof(WAVEFORMATEX) == kWaveFormatExBytes, "WAVEFORMATEX must be the packed 18-byte layout");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == kWaveFormatExBytes + kExtensibleExtraBytes,
              "WAVEFORMATEXTENSIBLE must be the packed 40-byte layout");
static_assert(offsetof(WAVEFORMATEX, wFormatTag) == kOffsetFormatTag &&
                  offsetof(WAVEFORMATEX, nChannels) == kOffsetChannels &&
                  offsetof(WAVEFORMATEX, nSamplesPerSec) == kOffsetSamplesPerSec &&
                  offsetof(WAVEFORMATEX, nAvgBytesPerSec) == kOffsetAvgBytesPerSec &&
                  offsetof(WAVEFORMATEX, nBlockAlign) == kOffsetBlockAlign &&
                  offsetof(WAVEFORMATEX, wBitsPerSample) == kOffsetBitsPerSample &&
                  offsetof(WAVEFORMATEX, cbSize) == kOffsetCbSize,
              "the offsets must be WAVEFORMATEX's");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == kOffsetValidBits &&
                  offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == kOffsetChannelMask &&
                  offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == kOffsetSubFormat,
              "the offsets must be WAVEFORMATEXTENSIBLE's");

}  // namespace tavel
