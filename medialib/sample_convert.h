// Sample-width conversion between the encodings the converter handles:
// unsigned 8-bit, signed 16-, 24- (packed, 3 bytes) and 32-bit integer PCM,
// and 32- and 64-bit IEEE float, all little-endian. Pure functions, usable without COM.
//
// Rules, the same for every pair of widths:
// - Integer to wider integer is exact (a left shift; 8-bit is offset by 128).
// - Integer to narrower integer rounds to nearest, ties away from zero, with
//   no dither, and clips at full scale (only the largest positive values can
//   round up past it). Plain rounding keeps the conversion deterministic and
//   independent of how a stream is cut into blocks, and a sample that came from
//   the narrower width comes back unchanged (16 -> 24 -> 16 is exact).
// - Integer to float divides by 2^(bits-1), so full scale is [-1.0, 1.0). This
//   is exact for 8, 16 and 24 bits; 32-bit values round to float's 24-bit
//   mantissa.
// - Float to integer multiplies by 2^(bits-1), rounds to nearest (ties away
//   from zero) and clips: anything at or beyond +1.0 (including +infinity)
//   gives the largest code, anything at or below -1.0 the smallest. Never
//   wraps. NaN gives 0 (silence).
// - Float to the same float width is copied bit for bit (values beyond full
//   scale included); 32 -> 64 is exact, 64 -> 32 rounds to nearest. 64-bit
//   float to integer goes straight from the double, so 32-bit integers
//   survive 32 -> 64-bit float -> 32 exactly.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace tavel::media {

enum class SampleType : uint8_t { kUInt8, kInt16, kInt24, kInt32, kFloat32, kFloat64 };

inline constexpr SampleType kAllSampleTypes[] = {SampleType::kUInt8, SampleType::kInt16, SampleType::kInt24,
                                                 SampleType::kInt32, SampleType::kFloat32, SampleType::kFloat64};

constexpr size_t BytesPerSample(SampleType type) noexcept {
    switch (type) {
        case SampleType::kUInt8: return 1;
        case SampleType::kInt16: return 2;
        case SampleType::kInt24: return 3;
        case SampleType::kInt32: return 4;
        case SampleType::kFloat32: return 4;
        case SampleType::kFloat64: return 8;
    }
    return 0;
}

constexpr bool IsFloat(SampleType type) noexcept {
    return type == SampleType::kFloat32 || type == SampleType::kFloat64;
}

// Container bits: 8, 16, 24, 32, and 32 or 64 for float.
constexpr int BitsOf(SampleType type) noexcept { return static_cast<int>(BytesPerSample(type) * 8); }

// A signed integer sample of `bits` bits moved to the top of 32 bits.
int32_t LeftJustify(int32_t value, int bits) noexcept;

// A left-justified 32-bit sample reduced to a signed `bits`-bit value
// (8..32): rounded to nearest, ties away from zero, clipped to full scale.
int32_t NarrowRounded(int32_t leftJustified, int bits) noexcept;

// A float sample as a signed `bits`-bit value (8..32), rounded and clipped as above.
int32_t FloatToInt(float value, int bits) noexcept;
int32_t DoubleToInt(double value, int bits) noexcept;

// A left-justified 32-bit sample as float, full scale [-1.0, 1.0).
float LeftJustifiedToFloat(int32_t leftJustified) noexcept;

// 32-bit float to 16-bit by the rule above, vectorised.
void FloatToInt16Sse2(const float* in, int16_t* out, size_t samples) noexcept;

// Converts `samples` samples (frames x channels) from `in` to `out`. The two
// areas must not overlap (unless from == to and they are the same area).
void ConvertSamples(SampleType from, const void* in, SampleType to, void* out, size_t samples) noexcept;

}  // namespace tavel::media
