// Reading format records (media/format_record_layout.h) into the few numbers
// the converter works with. Pure functions: no COM, no allocation.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "media/format_record_layout.h"
#include "medialib/sample_convert.h"

namespace tavel::media {

inline constexpr uint16_t kMinChannels = 1;
inline constexpr uint16_t kMaxChannels = 8;
inline constexpr uint32_t kMinRateHz = 8000;
inline constexpr uint32_t kMaxRateHz = 384000;

uint16_t ReadU16(const BYTE* record, size_t offset) noexcept;
uint32_t ReadU32(const BYTE* record, size_t offset) noexcept;
void WriteU16(BYTE* record, size_t offset, uint16_t value) noexcept;
void WriteU32(BYTE* record, size_t offset, uint32_t value) noexcept;

// 18 + cbSize, or 0 when cbSize claims more than the record can hold.
size_t RecordBytes(const BYTE* record) noexcept;

// Whether the record is WAVE_FORMAT_EXTENSIBLE with room for the extensible fields.
bool IsExtensible(const BYTE* record) noexcept;

// What one stream of samples looks like.
struct SampleLayout {
    SampleType type = SampleType::kInt16;
    uint32_t rateHz = 0;
    uint16_t channels = 0;
    uint16_t frameBytes = 0;  // nBlockAlign
};

// Reads a record the converter can take: integer PCM of 8, 16, 24 or 32 bits
// or 32- or 64-bit float, tagged WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT or
// WAVE_FORMAT_EXTENSIBLE with the PCM or IEEE float sub-format, 1..8 channels,
// 8000..384000 Hz. An extensible integer record whose valid bits are fewer than
// its container is read by its container: the unused low bits are zero, so the
// samples keep their value. nAvgBytesPerSec is not checked: nothing depends on it.
// Returns S_OK, kHrFormatMalformed or kHrFormatUnsupported; *layout is set
// only on success.
HRESULT ParseSampleLayout(const BYTE* record, SampleLayout* layout) noexcept;

}  // namespace tavel::media
