/*
 * Reads and writes little-endian fields in raw format records and reduces a record to a
 * SampleLayout. ParseSampleLayout first bounds cbSize through RecordBytes, then derives the sample
 * type from tag, bits and sub-format, and last checks channels, block align and rate against that
 * type. Fields are read byte by byte, so records need no alignment, but the caller must supply at
 * least the fixed fields and as many extension bytes as cbSize states.
 */
#include "medialib/wave_format.h"

#include <mmreg.h>

#include <cstring>

#include "medialib/errors.h"

namespace tavel::media {
namespace {

// The two sub-formats, spelled out so this file needs no GUID library.
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

bool SameGuid(const BYTE* bytes, const GUID& guid) noexcept { return std::memcmp(bytes, &guid, sizeof(GUID)) == 0; }

// 32 bits can mean integer or float, so the width alone is not enough and the caller chooses the
// lookup by tag or sub-format. On false, *type is left as it was.
bool IntegerTypeForBits(uint16_t bits, SampleType* type) noexcept {
    switch (bits) {
        case 8: *type = SampleType::kUInt8; return true;
        case 16: *type = SampleType::kInt16; return true;
        case 24: *type = SampleType::kInt24; return true;
        case 32: *type = SampleType::kInt32; return true;
        default: return false;
    }
}

bool FloatTypeForBits(uint16_t bits, SampleType* type) noexcept {
    switch (bits) {
        case 32: *type = SampleType::kFloat32; return true;
        case 64: *type = SampleType::kFloat64; return true;
        default: return false;
    }
}

}  // namespace

uint16_t ReadU16(const BYTE* record, size_t offset) noexcept {
    return static_cast<uint16_t>(record[offset] | (record[offset + 1] << 8));
}
uint32_t ReadU32(const BYTE* record, size_t offset) noexcept {
    // Each byte is widened to uint32_t first; shifting a promoted int left by 24 could run into
    // its sign bit.
    return static_cast<uint32_t>(record[offset]) | (static_cast<uint32_t>(record[offset + 1]) << 8) |
           (static_cast<uint32_t>(record[offset + 2]) << 16) | (static_cast<uint32_t>(record[offset + 3]) << 24);
}
void WriteU16(BYTE* record, size_t offset, uint16_t value) noexcept {
    record[offset] = static_cast<BYTE>(value);
    record[offset + 1] = static_cast<BYTE>(value >> 8);
}
void WriteU32(BYTE* record, size_t offset, uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<BYTE>(value >> (8 * i));
}

size_t RecordBytes(const BYTE* record) noexcept {
    const uint16_t extra = ReadU16(record, kOffsetCbSize);
    // 0 can stand for failure because a valid size is never below kWaveFormatExBytes.
    return extra > kMaxFormatExtraBytes ? 0 : kWaveFormatExBytes + extra;
}

bool IsExtensible(const BYTE* record) noexcept {
    // The tag alone does not prove that the extra fields are there, so cbSize must cover them too.
    return ReadU16(record, kOffsetFormatTag) == WAVE_FORMAT_EXTENSIBLE &&
           ReadU16(record, kOffsetCbSize) >= kExtensibleExtraBytes;
}

HRESULT ParseSampleLayout(const BYTE* record, SampleLayout* layout) noexcept {
    if (!record || !layout) return E_POINTER;
    if (RecordBytes(record) == 0) return kHrFormatMalformed;

    const uint16_t tag = ReadU16(record, kOffsetFormatTag);
    const uint16_t channels = ReadU16(record, kOffsetChannels);
    const uint32_t rateHz = ReadU32(record, kOffsetSamplesPerSec);
    const uint16_t frameBytes = ReadU16(record, kOffsetBlockAlign);
    const uint16_t bits = ReadU16(record, kOffsetBitsPerSample);

    SampleType type = SampleType::kInt16;
    switch (tag) {
        case WAVE_FORMAT_PCM:
            if (!IntegerTypeForBits(bits, &type)) return kHrFormatUnsupported;
            break;
        case WAVE_FORMAT_IEEE_FLOAT:
            if (!FloatTypeForBits(bits, &type)) return kHrFormatUnsupported;
            break;
        case WAVE_FORMAT_EXTENSIBLE: {
            // Must come first: the valid bits and the sub-format lie in the extension that cbSize
            // has to cover.
            if (ReadU16(record, kOffsetCbSize) < kExtensibleExtraBytes) return kHrFormatMalformed;
            // Valid bits 0 is what some writers put when every container bit is used.
            const uint16_t validBits = ReadU16(record, kOffsetValidBits);
            // Fewer valid bits than container bits is fine for integers: 24 valid bits in 32 are
            // read as kInt32. For float the two must match unless validBits is 0, so 24 in 32 is
            // refused below.
            if (validBits > bits) return kHrFormatMalformed;
            if (SameGuid(record + kOffsetSubFormat, kSubtypePcm)) {
                if (!IntegerTypeForBits(bits, &type)) return kHrFormatUnsupported;
            } else if (SameGuid(record + kOffsetSubFormat, kSubtypeFloat)) {
                if (!FloatTypeForBits(bits, &type) || (validBits != 0 && validBits != bits)) return kHrFormatUnsupported;
            } else {
                return kHrFormatUnsupported;
            }
            break;
        }
        default:
            return kHrFormatUnsupported;
    }

    if (channels == 0) return kHrFormatMalformed;
    // The product is not cut to 16 bits, so a large channel count cannot wrap into a match. Six
    // channels of 24-bit need 6 * 3 = 18. Checking consistency before the limits makes a
    // contradictory record malformed, while a coherent one with 9 channels is unsupported.
    if (frameBytes != channels * BytesPerSample(type)) return kHrFormatMalformed;
    if (channels < kMinChannels || channels > kMaxChannels) return kHrFormatUnsupported;
    if (rateHz < kMinRateHz || rateHz > kMaxRateHz) return kHrFormatUnsupported;

    // Nothing is written before this point, so a failed call leaves *layout unchanged.
    layout->type = type;
    layout->rateHz = rateHz;
    layout->channels = channels;
    layout->frameBytes = frameBytes;
    return S_OK;
}

}  // namespace tavel::media
