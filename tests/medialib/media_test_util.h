// Helpers for the media object library's tests: format records and sample
// encodings written out independently of the code under test.
#pragma once
#include "media_interfaces.h"

#include <mmreg.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "medialib/sample_convert.h"

namespace mediatest {

using tavel::media::SampleType;

// These helpers build wave format records and sample data byte by byte, so that expected values do
// not come from the library's own conversion code. A record is a zeroed byte array filled at fixed
// offsets, first with the plain fields and then, for extensible formats, with the tail behind
// them. The sample encoders turn numbers into packed little-endian bytes, and DecodeInts reverses
// the integer ones. Sample widths are the exception: they come from the library's BytesPerSample.
struct Record {
    BYTE bytes[180] = {};
    BYTE* data() { return bytes; }
};

// The offset counts bytes and need not be aligned. The low byte goes first: 0x1234 is stored as 34
// 12.
inline void Put16(BYTE* p, size_t at, uint16_t v) {
    p[at] = static_cast<BYTE>(v);
    p[at + 1] = static_cast<BYTE>(v >> 8);
}
inline void Put32(BYTE* p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<BYTE>(v >> (8 * i));
}
inline uint16_t Get16(const BYTE* p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }
inline uint32_t Get32(const BYTE* p, size_t at) {
    // The top byte is widened to unsigned before the shift, since shifting it as an int could
    // reach the sign bit.
    return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
}

// A plain record: tag, channels, rate, bits; block align and byte rate derived.
inline Record Plain(uint16_t tag, uint32_t rate, uint16_t channels, uint16_t bits) {
    Record r;
    // Stereo 16-bit gives 2 * 16 / 8 = 4, and at 22050 Hz a byte rate of 88200. Bits that do not
    // fill whole bytes round down: mono 12-bit gives 1.
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    Put16(r.bytes, 0, tag);
    Put16(r.bytes, 2, channels);
    Put32(r.bytes, 4, rate);
    Put32(r.bytes, 8, align * rate);
    Put16(r.bytes, 12, align);
    Put16(r.bytes, 14, bits);
    // The size of the extra data, 0 for a plain record; Extensible overwrites it.
    Put16(r.bytes, 16, 0);
    return r;
}

// The first field of each subtype carries the ordinary format tag (1, 3 or 2); the rest is common
// to all three.
inline const GUID kPcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline const GUID kFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline const GUID kAdpcm = {0x00000002, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

inline Record Extensible(const GUID& sub, uint32_t rate, uint16_t channels, uint16_t bits, uint16_t validBits,
                         uint32_t mask) {
    Record r = Plain(WAVE_FORMAT_EXTENSIBLE, rate, channels, bits);
    // The tail is 22 bytes: 2 for the valid bits, 4 for the channel mask and 16 for the subtype.
    // After the first 18 bytes this makes a record of 40.
    Put16(r.bytes, 16, 22);
    Put16(r.bytes, 18, validBits);
    Put32(r.bytes, 20, mask);
    std::memcpy(r.bytes + 24, &sub, sizeof sub);
    return r;
}

// The record of a sample type at a rate and channel count, plainly tagged.
inline Record RecordFor(SampleType type, uint32_t rate, uint16_t channels) {
    // Floats are picked out first, because their width alone would not tell a 32-bit float from a
    // 32-bit integer.
    if (type == SampleType::kFloat32) return Plain(WAVE_FORMAT_IEEE_FLOAT, rate, channels, 32);
    if (type == SampleType::kFloat64) return Plain(WAVE_FORMAT_IEEE_FLOAT, rate, channels, 64);
    return Plain(WAVE_FORMAT_PCM, rate, channels, static_cast<uint16_t>(tavel::media::BytesPerSample(type) * 8));
}

inline const char* TypeName(SampleType t) {
    switch (t) {
        case SampleType::kUInt8: return "u8";
        case SampleType::kInt16: return "s16";
        case SampleType::kInt24: return "s24";
        case SampleType::kInt32: return "s32";
        case SampleType::kFloat32: return "f32";
        case SampleType::kFloat64: return "f64";
    }
    return "?";
}

// Encodes k/128 of full scale (k in -128..127), a value every type holds exactly.
inline void EncodeEighth(SampleType t, int k, BYTE* out) {
    switch (t) {
        // 8-bit samples are unsigned around 128: k = -128 gives 0, 0 gives 128 and 127 gives 255.
        case SampleType::kUInt8: out[0] = static_cast<BYTE>(k + 128); break;
        case SampleType::kInt16: Put16(out, 0, static_cast<uint16_t>(k * 256)); break;
        case SampleType::kInt24: {
            // Only the low three bytes are kept: k = -1 becomes 00 00 FF.
            const uint32_t v = static_cast<uint32_t>(k * 65536);
            out[0] = static_cast<BYTE>(v);
            out[1] = static_cast<BYTE>(v >> 8);
            out[2] = static_cast<BYTE>(v >> 16);
            break;
        }
        // The factor is 2^24, so k = -128 lands exactly on the smallest 32-bit value and 127 still
        // fits.
        case SampleType::kInt32: Put32(out, 0, static_cast<uint32_t>(k * 16777216)); break;
        case SampleType::kFloat32: {
            // Dividing by a power of two is exact in binary floating point, so tests may compare
            // for equality.
            const float f = static_cast<float>(k) / 128.0f;
            std::memcpy(out, &f, 4);
            break;
        }
        case SampleType::kFloat64: {
            const double d = static_cast<double>(k) / 128.0;
            std::memcpy(out, &d, 8);
            break;
        }
    }
}

inline std::vector<BYTE> EncodeEighths(SampleType t, const std::vector<int>& ks) {
    std::vector<BYTE> out(ks.size() * tavel::media::BytesPerSample(t));
    for (size_t i = 0; i < ks.size(); ++i) EncodeEighth(t, ks[i], out.data() + i * tavel::media::BytesPerSample(t));
    return out;
}

// Integer samples of a given width as little-endian bytes (8-bit: stored unsigned).
inline std::vector<BYTE> EncodeInts(SampleType t, const std::vector<int64_t>& values) {
    const size_t n = tavel::media::BytesPerSample(t);
    std::vector<BYTE> out(values.size() * n);
    for (size_t i = 0; i < values.size(); ++i) {
        int64_t v = values[i];
        if (t == SampleType::kUInt8) v += 128;
        // Takes the low bytes of the two's complement value: -2 as 16-bit becomes FE FF. Higher
        // bits of a value too large for the type are dropped.
        for (size_t b = 0; b < n; ++b) out[i * n + b] = static_cast<BYTE>(static_cast<uint64_t>(v) >> (8 * b));
    }
    return out;
}

inline std::vector<int64_t> DecodeInts(SampleType t, const std::vector<BYTE>& bytes) {
    const size_t n = tavel::media::BytesPerSample(t);
    // A trailing part of a sample is ignored: 7 bytes of 16-bit data give 3 values.
    std::vector<int64_t> out(bytes.size() / n);
    for (size_t i = 0; i < out.size(); ++i) {
        uint64_t u = 0;
        for (size_t b = 0; b < n; ++b) u |= static_cast<uint64_t>(bytes[i * n + b]) << (8 * b);
        int64_t v;
        if (t == SampleType::kUInt8)
            v = static_cast<int64_t>(u) - 128;
        else {
            // The value is shifted up until its sign bit is the top bit, then back down as a
            // signed number, which copies the sign: 24-bit FE FF FF becomes -2.
            const int bits = static_cast<int>(n * 8);
            v = static_cast<int64_t>(u << (64 - bits)) >> (64 - bits);
        }
        out[i] = v;
    }
    return out;
}

inline std::vector<BYTE> EncodeFloats(const std::vector<float>& values) {
    std::vector<BYTE> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

inline std::vector<BYTE> EncodeDoubles(const std::vector<double>& values) {
    std::vector<BYTE> out(values.size() * 8);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

}  // namespace mediatest
