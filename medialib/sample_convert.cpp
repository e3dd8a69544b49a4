/*
 * Converts runs of samples between six PCM and float encodings. ConvertSamples first tries two
 * shortcuts, the vectorised float to 16-bit routine and a plain copy. Otherwise it picks the
 * source type at run time and ConvertFrom picks the target, which selects one ConvertLoop for that
 * pair. The loop joins the source codec's Read to the target codec's Write through a
 * left-justified int32, a float or a double. Integer rounding and clipping sit in NarrowRounded
 * and DoubleToInt, and no state is kept between calls.
 */
#include "medialib/sample_convert.h"

#include <cmath>
#include <cstring>

namespace tavel::media {

int32_t LeftJustify(int32_t value, int bits) noexcept {
    // The shift is done unsigned because value may be negative. bits must be 1 to 32, as 0 would
    // shift by the full width. With 8 bits, -128 becomes 0x80000000.
    return static_cast<int32_t>(static_cast<uint32_t>(value) << (32 - bits));
}

int32_t NarrowRounded(int32_t leftJustified, int bits) noexcept {
    // At full width there is nothing to round, and the shift of 0 would make the shift count for
    // half negative.
    if (bits >= 32) return leftJustified;
    const int shift = 32 - bits;
    const int64_t half = int64_t{1} << (shift - 1);
    const int64_t maxCode = (int64_t{1} << (bits - 1)) - 1;
    // 64 bits are needed: negating the smallest int32 or adding half to the largest does not fit
    // in 32. For 16 bits, half is 32768, so -32768 gives -(65536 >> 16) = -1, and 0x7FFF8000 gives
    // 32768, which is clipped to 32767.
    const int64_t x = leftJustified;
    // Rounding the magnitude makes ties go away from zero on both sides.
    int64_t r = x >= 0 ? (x + half) >> shift : -((-x + half) >> shift);
    if (r > maxCode) r = maxCode;  // only positive values can round past full scale
    return static_cast<int32_t>(r);
}

int32_t FloatToInt(float value, int bits) noexcept { return DoubleToInt(static_cast<double>(value), bits); }

int32_t DoubleToInt(double value, int bits) noexcept {
    const double scale = std::ldexp(1.0, bits - 1);
    const double v = value * scale;
    // NaN must be caught before the range tests: it fails both comparisons and would reach the
    // integer cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    const double maxCode = scale - 1.0;
    const double minCode = -scale;
    // Clipping at maxCode, not at scale, also catches values that would round up past it. For 16
    // bits, 0.99999 scales to about 32767.67 and returns 32767 instead of 32768.
    if (v >= maxCode) return static_cast<int32_t>(maxCode);
    if (v <= minCode) return static_cast<int32_t>(minCode);
    // |v| < 2^31 here, so the truncation of v +- 0.5 cannot overflow.
    return static_cast<int32_t>(v >= 0 ? v + 0.5 : v - 0.5);
}

float LeftJustifiedToFloat(int32_t leftJustified) noexcept {
    // The product is exact in double, so the cast to float is the only place where rounding can
    // happen.
    return static_cast<float>(static_cast<double>(leftJustified) * (1.0 / 2147483648.0));
}

namespace {

// One codec per sample type: Read gives a left-justified int32 (integers) or a
// float; Write takes either.
template <SampleType T>
struct Codec;

template <>
struct Codec<SampleType::kUInt8> {
    // Unsigned 8-bit has its silence at 128, so byte 0 reads as -128 and byte 128 as 0. The
    // writers add 128 to a code already clipped to -128..127, which keeps the sum within a byte.
    static int32_t Read(const BYTE* p) noexcept { return LeftJustify(static_cast<int32_t>(p[0]) - 128, 8); }
    static void Write(BYTE* p, int32_t lj) noexcept { p[0] = static_cast<BYTE>(NarrowRounded(lj, 8) + 128); }
    static void Write(BYTE* p, float f) noexcept { p[0] = static_cast<BYTE>(FloatToInt(f, 8) + 128); }
    static void Write(BYTE* p, double d) noexcept { p[0] = static_cast<BYTE>(DoubleToInt(d, 8) + 128); }
};

template <>
struct Codec<SampleType::kInt16> {
    static int32_t Read(const BYTE* p) noexcept {
        // Assembling the two bytes in the top half reads and left-justifies in one step. Shifting
        // as uint32_t lets the sign bit land in bit 31 without signed overflow.
        return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 24));
    }
    // Takes the right-justified code, already rounded and clipped by the caller, since the cast to
    // BYTE just drops higher bits.
    static void Store(BYTE* p, int32_t v) noexcept {
        p[0] = static_cast<BYTE>(v);
        p[1] = static_cast<BYTE>(v >> 8);
    }
    static void Write(BYTE* p, int32_t lj) noexcept { Store(p, NarrowRounded(lj, 16)); }
    static void Write(BYTE* p, float f) noexcept { Store(p, FloatToInt(f, 16)); }
    static void Write(BYTE* p, double d) noexcept { Store(p, DoubleToInt(d, 16)); }
};

template <>
struct Codec<SampleType::kInt24> {
    static int32_t Read(const BYTE* p) noexcept {
        return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                    (static_cast<uint32_t>(p[2]) << 24));
    }
    static void Store(BYTE* p, int32_t v) noexcept {
        p[0] = static_cast<BYTE>(v);
        p[1] = static_cast<BYTE>(v >> 8);
        p[2] = static_cast<BYTE>(v >> 16);
    }
    static void Write(BYTE* p, int32_t lj) noexcept { Store(p, NarrowRounded(lj, 24)); }
    static void Write(BYTE* p, float f) noexcept { Store(p, FloatToInt(f, 24)); }
    static void Write(BYTE* p, double d) noexcept { Store(p, DoubleToInt(d, 24)); }
};

template <>
struct Codec<SampleType::kInt32> {
    static int32_t Read(const BYTE* p) noexcept {
        return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                    (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
    }
    static void Store(BYTE* p, int32_t v) noexcept {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(u >> (8 * i));
    }
    // A left-justified value is already a full 32-bit code, so it is stored without rounding.
    static void Write(BYTE* p, int32_t lj) noexcept { Store(p, lj); }
    static void Write(BYTE* p, float f) noexcept { Store(p, FloatToInt(f, 32)); }
    static void Write(BYTE* p, double d) noexcept { Store(p, DoubleToInt(d, 32)); }
};

template <>
struct Codec<SampleType::kFloat32> {
    static float Read(const BYTE* p) noexcept {
        float f;
        // memcpy reads the float from a byte pointer that need not be aligned for float.
        std::memcpy(&f, p, sizeof f);
        return f;
    }
    static void Write(BYTE* p, int32_t lj) noexcept {
        const float f = LeftJustifiedToFloat(lj);
        std::memcpy(p, &f, sizeof f);
    }
    static void Write(BYTE* p, float f) noexcept { std::memcpy(p, &f, sizeof f); }
    static void Write(BYTE* p, double d) noexcept { Write(p, static_cast<float>(d)); }
};

template <>
struct Codec<SampleType::kFloat64> {
    static double Read(const BYTE* p) noexcept {
        double d;
        std::memcpy(&d, p, sizeof d);
        return d;
    }
    // Goes straight to double instead of through LeftJustifiedToFloat, which would round to 24
    // significant bits. A double holds every int32 exactly.
    static void Write(BYTE* p, int32_t lj) noexcept { Write(p, static_cast<double>(lj) * (1.0 / 2147483648.0)); }
    static void Write(BYTE* p, float f) noexcept { Write(p, static_cast<double>(f)); }
    static void Write(BYTE* p, double d) noexcept { std::memcpy(p, &d, sizeof d); }
};

template <SampleType From, SampleType To>
void ConvertLoop(const BYTE* in, BYTE* out, size_t samples) noexcept {
    constexpr size_t inBytes = BytesPerSample(From);
    constexpr size_t outBytes = BytesPerSample(To);
    // The return type of Read selects the Write overload, so a double source is never narrowed to
    // float on its way to an integer. Each sample is read whole before its output is stored, but a
    // wider target written over its own input would destroy samples not yet read.
    for (size_t i = 0; i < samples; ++i, in += inBytes, out += outBytes) Codec<To>::Write(out, Codec<From>::Read(in));
}

template <SampleType From>
void ConvertFrom(const BYTE* in, SampleType to, BYTE* out, size_t samples) noexcept {
    // Second half of the dispatch. The type is settled once per call, so the loop itself has no
    // branch on the encoding.
    switch (to) {
        case SampleType::kUInt8: ConvertLoop<From, SampleType::kUInt8>(in, out, samples); break;
        case SampleType::kInt16: ConvertLoop<From, SampleType::kInt16>(in, out, samples); break;
        case SampleType::kInt24: ConvertLoop<From, SampleType::kInt24>(in, out, samples); break;
        case SampleType::kInt32: ConvertLoop<From, SampleType::kInt32>(in, out, samples); break;
        case SampleType::kFloat32: ConvertLoop<From, SampleType::kFloat32>(in, out, samples); break;
        case SampleType::kFloat64: ConvertLoop<From, SampleType::kFloat64>(in, out, samples); break;
    }
}

}  // namespace

void ConvertSamples(SampleType from, const void* in, SampleType to, void* out, size_t samples) noexcept {
    const BYTE* src = static_cast<const BYTE*>(in);
    BYTE* dst = static_cast<BYTE*>(out);
    if (from == SampleType::kFloat32 && to == SampleType::kInt16 && src != dst) {
        // Little-endian and naturally aligned in every buffer the library makes;
        // the vector loop does not depend on alignment.
        FloatToInt16Sse2(static_cast<const float*>(in), static_cast<int16_t*>(out), samples);
        return;
    }
    // This test must precede the switch: going through the codecs would send 32-bit float through
    // Read and Write instead of one block copy. Equal pointers skip memcpy, which does not allow
    // overlapping areas.
    if (from == to) {
        // Same encoding: the bytes are already right (and float stays bit-exact).
        if (src != dst) std::memcpy(dst, src, samples * BytesPerSample(from));
        return;
    }
    switch (from) {
        case SampleType::kUInt8: ConvertFrom<SampleType::kUInt8>(src, to, dst, samples); break;
        case SampleType::kInt16: ConvertFrom<SampleType::kInt16>(src, to, dst, samples); break;
        case SampleType::kInt24: ConvertFrom<SampleType::kInt24>(src, to, dst, samples); break;
        case SampleType::kInt32: ConvertFrom<SampleType::kInt32>(src, to, dst, samples); break;
        case SampleType::kFloat32: ConvertFrom<SampleType::kFloat32>(src, to, dst, samples); break;
        case SampleType::kFloat64: ConvertFrom<SampleType::kFloat64>(src, to, dst, samples); break;
    }
}

}  // namespace tavel::media
