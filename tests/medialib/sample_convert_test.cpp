// Sample-width conversion, tested without COM.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "media_test_util.h"
#include "medialib/sample_convert.h"

using namespace mediatest;
using tavel::media::BytesPerSample;
using tavel::media::ConvertSamples;
using tavel::media::kAllSampleTypes;

namespace {

// The sample count is the byte length divided by the source width, so the input should hold whole
// samples. The four 0xCD bytes after the output are checked once the conversion has run, then cut
// off, so callers can compare the result directly with an expected buffer. A write more than four
// bytes past the end is beyond what this check can see.
std::vector<BYTE> Convert(SampleType from, const std::vector<BYTE>& in, SampleType to) {
    const size_t samples = in.size() / BytesPerSample(from);
    std::vector<BYTE> out(samples * BytesPerSample(to) + 4, 0xCD);  // 4 guard bytes
    ConvertSamples(from, in.data(), to, out.data(), samples);
    for (size_t i = out.size() - 4; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCD) << "wrote past the output";
    out.resize(out.size() - 4);
    return out;
}

}  // namespace

// Values that every encoding holds exactly convert exactly between every pair.
TEST(MediaSampleConvert, EveryTypeToEveryTypeExactValues) {
    // Both ends of the signed 8-bit range are here and nothing lies outside it, so no pair has to
    // round or clip and the bytes can be compared for equality.
    const std::vector<int> ks = {-128, -127, -64, -1, 0, 1, 3, 64, 126, 127};
    for (SampleType from : kAllSampleTypes) {
        for (SampleType to : kAllSampleTypes) {
            SCOPED_TRACE(std::string(TypeName(from)) + " -> " + TypeName(to));
            EXPECT_EQ(Convert(from, EncodeEighths(from, ks), to), EncodeEighths(to, ks));
        }
    }
}

// Both values are signed codes centred on zero, in units of their own type's step. That holds for
// kUInt8 too: its lowest code is written as -128, not 0.
struct NarrowCase {
    SampleType from, to;
    int64_t in, expected;
};

// Reducing width rounds to nearest, ties away from zero, and clips at full scale.
TEST(MediaSampleConvert, NarrowingRoundsTiesAwayAndClips) {
    // One output step equals 2 to the number of bits dropped. From 24 to 16 bits that is 0x100
    // input codes, so 0x180 is 1.5 steps and gives 2, while 0x17F falls just short and gives 1. At
    // the top, 0x7FFF80 is 32767.5 and has to clip; its negative rounds to -32768, which still
    // fits.
    const NarrowCase cases[] = {
        {SampleType::kInt24, SampleType::kInt16, 0x000080, 1},      // 0.5 LSB
        {SampleType::kInt24, SampleType::kInt16, 0x00007F, 0},      // just under
        {SampleType::kInt24, SampleType::kInt16, -0x80, -1},        // -0.5 LSB
        {SampleType::kInt24, SampleType::kInt16, -0x7F, 0},
        {SampleType::kInt24, SampleType::kInt16, 0x000180, 2},      // 1.5 -> 2
        {SampleType::kInt24, SampleType::kInt16, -0x180, -2},
        {SampleType::kInt24, SampleType::kInt16, 0x00017F, 1},
        {SampleType::kInt24, SampleType::kInt16, 0x7FFF7F, 32767},
        {SampleType::kInt24, SampleType::kInt16, 0x7FFF80, 32767},  // would round to 32768: clipped
        {SampleType::kInt24, SampleType::kInt16, 0x7FFFFF, 32767},
        {SampleType::kInt24, SampleType::kInt16, -0x7FFF80, -32768},
        {SampleType::kInt24, SampleType::kInt16, -0x800000, -32768},
        {SampleType::kInt16, SampleType::kUInt8, 0x0080, 1},
        {SampleType::kInt16, SampleType::kUInt8, 0x007F, 0},
        {SampleType::kInt16, SampleType::kUInt8, -0x0080, -1},
        {SampleType::kInt16, SampleType::kUInt8, 0x7F80, 127},
        {SampleType::kInt16, SampleType::kUInt8, -0x8000, -128},
        {SampleType::kInt32, SampleType::kInt16, 0x00008000, 1},
        {SampleType::kInt32, SampleType::kInt16, 0x00007FFF, 0},
        {SampleType::kInt32, SampleType::kInt16, 0x7FFFFFFF, 32767},
        {SampleType::kInt32, SampleType::kInt16, -0x7FFFFFFF - 1, -32768},
        {SampleType::kInt32, SampleType::kInt24, 0x7FFFFF80, 0x7FFFFF},
        {SampleType::kInt32, SampleType::kInt24, -0x80, -1},
        {SampleType::kInt32, SampleType::kUInt8, 0x00800000, 1},
        {SampleType::kInt24, SampleType::kUInt8, 0x008000, 1},
        {SampleType::kInt24, SampleType::kUInt8, -0x008001, -1},
    };
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(std::string(TypeName(c.from)) + " -> " + TypeName(c.to) + " of " + std::to_string(c.in));
        // Each case travels alone as a one-sample buffer, so a mismatch points to a single input,
        // which the trace names.
        EXPECT_EQ(DecodeInts(c.to, Convert(c.from, EncodeInts(c.from, {c.in}), c.to)),
                  std::vector<int64_t>{c.expected});
    }
}

// Float beyond full scale clips to the extreme codes; it never wraps.
TEST(MediaSampleConvert, FloatToIntegerClipsAndRounds) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (SampleType to : {SampleType::kUInt8, SampleType::kInt16, SampleType::kInt24, SampleType::kInt32}) {
        SCOPED_TRACE(TypeName(to));
        const int bits = static_cast<int>(BytesPerSample(to) * 8);
        // The range is lopsided: for 16 bits it runs from -32768 to 32767 with a step of 2^-15. So
        // -1.0 has a code of its own, but +1.0 would be 32768 and must clip to maxCode.
        const int64_t maxCode = (int64_t{1} << (bits - 1)) - 1;
        const int64_t minCode = -(int64_t{1} << (bits - 1));
        const double lsb = std::ldexp(1.0, -(bits - 1));
        // Inputs and expected codes are paired by position, so a value added here needs its code
        // at the same place below. NaN is expected to give 0, and 0.5 gives a quarter of the whole
        // range, 16384 for 16 bits.
        const std::vector<float> in = {1.0f, 1.0000001f, 1.5f, 2.0f, 1e30f, inf, -1.0f, -1.0000001f, -1.5f,
                                       -1e30f, -inf, nan, 0.0f, -0.0f, 0.5f, -0.5f};
        const std::vector<int64_t> expected = {maxCode, maxCode, maxCode, maxCode, maxCode, maxCode, minCode,
                                               minCode, minCode, minCode, minCode, 0, 0, 0,
                                               int64_t{1} << (bits - 2), -(int64_t{1} << (bits - 2))};
        EXPECT_EQ(DecodeInts(to, Convert(SampleType::kFloat32, EncodeFloats(in), to)), expected);
        if (bits < 32) {
            // Half an LSB rounds away from zero; a little less rounds to zero.
            const std::vector<float> edges = {static_cast<float>(0.5 * lsb), static_cast<float>(-0.5 * lsb),
                                             static_cast<float>(0.49 * lsb), static_cast<float>(-0.49 * lsb),
                                             static_cast<float>(1.0 - 0.6 * lsb)};
            // The last edge reaches maxCode in two ways. For 16 bits it is about 32767.4 and
            // rounds down. For 24 bits float cannot hold 0.6 of a step below 1.0; the nearest
            // value is half a step below, a tie that rounds up to 8388608 and clips.
            EXPECT_EQ(DecodeInts(to, Convert(SampleType::kFloat32, EncodeFloats(edges), to)),
                      (std::vector<int64_t>{1, -1, 0, 0, maxCode}));
        }
    }
}

// A sample that came from a narrower width comes back unchanged, for every
// value of 8 and 16 bits and for every 24-bit value through 32 bits and float.
TEST(MediaSampleConvert, WideningRoundTripsAreExact) {
    struct Trip {
        SampleType narrow, wide;
    };
    // Each wide type holds every code of its narrow partner exactly. Float32 qualifies for 24 bits
    // because its significand has 24 bits; 32-bit integers would not survive it, so that pair has
    // its own test with a tolerance.
    const Trip trips[] = {
        {SampleType::kUInt8, SampleType::kInt16}, {SampleType::kUInt8, SampleType::kInt24},
        {SampleType::kUInt8, SampleType::kInt32}, {SampleType::kUInt8, SampleType::kFloat32},
        {SampleType::kInt16, SampleType::kInt24}, {SampleType::kInt16, SampleType::kInt32},
        {SampleType::kInt16, SampleType::kFloat32}, {SampleType::kInt24, SampleType::kInt32},
        {SampleType::kInt24, SampleType::kFloat32},
    };
    for (const Trip& t : trips) {
        SCOPED_TRACE(std::string(TypeName(t.narrow)) + " -> " + TypeName(t.wide) + " -> back");
        const int bits = static_cast<int>(BytesPerSample(t.narrow) * 8);
        const int64_t lo = -(int64_t{1} << (bits - 1));
        const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
        // Working in runs of 65536 keeps the buffers small: 8 and 16 bits need one pass, 24 bits
        // needs 256.
        const int64_t chunk = 1 << 16;
        for (int64_t start = lo; start <= hi; start += chunk) {
            std::vector<int64_t> values;
            // Both limits matter: the 8-bit range ends after 256 values, well inside the first
            // run.
            for (int64_t v = start; v <= hi && v < start + chunk; ++v) values.push_back(v);
            const std::vector<BYTE> in = EncodeInts(t.narrow, values);
            const std::vector<BYTE> back = Convert(t.wide, Convert(t.narrow, in, t.wide), t.narrow);
            // An assert rather than an expect, so a broken pair stops at its first bad run instead
            // of printing large buffers for each one.
            ASSERT_EQ(back, in) << "from " << start;
        }
    }
}

// 32-bit integers keep their value to float's 24-bit mantissa: within half a
// float step (64 codes near full scale), and full scale clips rather than wraps.
TEST(MediaSampleConvert, Int32ThroughFloatStaysWithinHalfAStep) {
    // The two full-scale codes must stay at positions 6 and 7, because the last two checks look
    // them up by index.
    std::vector<int64_t> values = {0, 1, -1, 127, 128, -129, 0x7FFFFFFF, -0x7FFFFFFFLL - 1, 0x7FFFFFC0, 0x40000001};
    uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run, and the
        // cast below spreads it over negative and positive codes.
        x = x * 1664525u + 1013904223u;
        values.push_back(static_cast<int32_t>(x));
    }
    const std::vector<BYTE> in = EncodeInts(SampleType::kInt32, values);
    const std::vector<int64_t> back =
        DecodeInts(SampleType::kInt32, Convert(SampleType::kFloat32, Convert(SampleType::kInt32, in, SampleType::kFloat32),
                                               SampleType::kInt32));
    // From 2^30 up to 2^31 neighbouring floats are 128 codes apart, so rounding to the nearest
    // moves a value by at most 64. The values are 64-bit, so the subtraction cannot overflow.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_LE(std::llabs(back[i] - values[i]), 64) << values[i];
    // 0x7FFFFFFF rounds up to 1.0 as a float, one code too high on the way back, so only clipping
    // returns it. The lowest code is exactly -1.0 and needs none.
    EXPECT_EQ(back[6], 0x7FFFFFFF);
    EXPECT_EQ(back[7], -0x7FFFFFFFLL - 1);
}

// Float to float is copied bit for bit, values beyond full scale included.
TEST(MediaSampleConvert, FloatToFloatIsBitExact) {
    const std::vector<BYTE> in =
        EncodeFloats({2.5f, -3.0f, std::numeric_limits<float>::quiet_NaN(), 1e-40f, -0.0f});
    // Encoded bytes are compared, not floats: NaN is unequal to itself, and -0.0 equals 0.0, so a
    // float comparison would misjudge both.
    EXPECT_EQ(Convert(SampleType::kFloat32, in, SampleType::kFloat32), in);
}

// 64-bit float carries every 32-bit integer exactly, and clips like 32-bit float.
TEST(MediaSampleConvert, DoubleKeepsInt32AndClips) {
    // A double's 53-bit significand has room for all of these. The last two have low bits set that
    // a 32-bit float would lose, so a detour through float would show up here.
    std::vector<int64_t> values = {0, 1, -1, 0x7FFFFFFF, -0x7FFFFFFFLL - 1, 0x40000001, -0x12345679};
    const std::vector<BYTE> in = EncodeInts(SampleType::kInt32, values);
    EXPECT_EQ(Convert(SampleType::kFloat64, Convert(SampleType::kInt32, in, SampleType::kFloat64), SampleType::kInt32),
              in);
    const double inf = std::numeric_limits<double>::infinity();
    // The same input is decoded at two widths: 0.25 becomes 8192 in 16 bits and 0x20000000 in 32.
    const std::vector<BYTE> loud = EncodeDoubles({1.0, 1.5, -1.0, -7.0, inf, -inf, std::nan(""), 0.25});
    EXPECT_EQ(DecodeInts(SampleType::kInt16, Convert(SampleType::kFloat64, loud, SampleType::kInt16)),
              (std::vector<int64_t>{32767, 32767, -32768, -32768, 32767, -32768, 0, 8192}));
    EXPECT_EQ(DecodeInts(SampleType::kInt32, Convert(SampleType::kFloat64, loud, SampleType::kInt32)),
              (std::vector<int64_t>{0x7FFFFFFF, 0x7FFFFFFF, -0x7FFFFFFFLL - 1, -0x7FFFFFFFLL - 1, 0x7FFFFFFF,
                                    -0x7FFFFFFFLL - 1, 0, 0x20000000}));
    // 32-bit float widens exactly and narrows by rounding.
    const std::vector<BYTE> f = EncodeFloats({0.1f, -3.5f, 1e-40f});
    // Every float is exactly representable as a double, so the way back has nothing to round and
    // the bytes must match, even for the denormal 1e-40f.
    EXPECT_EQ(Convert(SampleType::kFloat64, Convert(SampleType::kFloat32, f, SampleType::kFloat64), SampleType::kFloat32),
              f);
}

// The scalar helpers agree with the bulk conversion at the extremes.
TEST(MediaSampleConvert, ScalarHelpers) {
    EXPECT_EQ(tavel::media::NarrowRounded(0x7FFFFFFF, 16), 32767);
    // The lowest 32-bit value is written as a subtraction because the literal 0x80000000 is
    // unsigned, and negating it would not give a negative number.
    EXPECT_EQ(tavel::media::NarrowRounded(-0x7FFFFFFF - 1, 8), -128);
    // At width 32 no bits are dropped, so the value must pass through unchanged.
    EXPECT_EQ(tavel::media::NarrowRounded(0x12345678, 32), 0x12345678);
    EXPECT_EQ(tavel::media::FloatToInt(-1.0f, 32), -0x7FFFFFFF - 1);
    EXPECT_EQ(tavel::media::FloatToInt(1.0f, 32), 0x7FFFFFFF);
    EXPECT_EQ(tavel::media::LeftJustifiedToFloat(tavel::media::LeftJustify(-32768, 16)), -1.0f);
    EXPECT_EQ(tavel::media::LeftJustifiedToFloat(tavel::media::LeftJustify(1, 24)), 1.0f / 8388608.0f);
}

// The vectorised float to 16-bit conversion gives exactly the scalar rule's
// codes: for the values where rounding in float would go wrong (just below a
// half, halves, odd halves near full scale), at and beyond full scale, for
// infinities, NaN, denormals and negative zero, and for seeded random bit
// patterns; at every length, so the vector part and its remainder are both
// covered.
TEST(MediaSampleConvert, VectorFloatTo16MatchesTheScalarRule) {
    // The largest float below one half: adding 0.5 to it in float gives 1.0, so rounding by adding
    // a half and truncating would return 1 instead of 0. Dividing by 32768, a power of two, keeps
    // it exact.
    const float below = std::nextafter(0.5f, 0.0f);
    // 2.5 and 32766.5 tell ties away from zero (3 and 32767) from ties to even (2 and 32766). The
    // order matters: the length test below starts at index 20, the first infinity.
    std::vector<float> values = {0.0f, -0.0f, 0.5f / 32768, -0.5f / 32768, below / 32768, -below / 32768,
                                 1.5f / 32768, -1.5f / 32768, 2.5f / 32768, -2.5f / 32768,
                                 32766.5f / 32768, -32767.5f / 32768, std::nextafter(1.0f, 0.0f),
                                 std::nextafter(-1.0f, 0.0f), 1.0f, -1.0f, 1.5f, -1.5f, 3e38f, -3e38f,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::min(), 0.25f, -0.75f};
    // For k = 2 this adds 2.5 steps and the floats on either side of it, which must give 3, 2 and
    // 3.
    for (int k = -40; k <= 40; ++k) {
        values.push_back((k + 0.5f) / 32768);
        values.push_back(std::nextafter((k + 0.5f) / 32768, 0.0f));
        values.push_back(std::nextafter((k + 0.5f) / 32768, 1.0f));
    }
    uint32_t seed = 99;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        uint32_t bits = seed;
        // The mask keeps the sign and mantissa and the exponent field becomes 0x70 to 0x8F, so
        // magnitudes start at 2^-15, one 16-bit step. Even rounds keep the raw pattern.
        if (i % 2) bits = (bits & 0x807FFFFFu) | ((0x70u + (seed >> 27)) << 23);  // mostly within full scale
        float f;
        std::memcpy(&f, &bits, sizeof f);
        values.push_back(f);
    }
    std::vector<int16_t> out(values.size());
    // The vector routine is called directly here, over the whole list; the loop over short lengths
    // goes through ConvertSamples instead, with its guard bytes.
    tavel::media::FloatToInt16Sse2(values.data(), out.data(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(out[i], tavel::media::FloatToInt(values[i], 16)) << "value " << values[i] << " at " << i;
    for (size_t n = 0; n <= 17; ++n) {
        std::vector<BYTE> in(n * 4);
        // With n up to 17 this reads indices 20 to 36: infinities, NaNs, denormals, then ordinary
        // values and the first halves. The list must keep at least 37 entries.
        std::memcpy(in.data(), values.data() + 20, n * 4);
        const std::vector<BYTE> got = Convert(SampleType::kFloat32, in, SampleType::kInt16);
        // The output is bytes, low byte first, so the two are joined and cast to int16_t to get
        // the sign back.
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(static_cast<int16_t>(got[2 * i] | (got[2 * i + 1] << 8)),
                      tavel::media::FloatToInt(values[20 + i], 16)) << n << " " << i;
    }
}
