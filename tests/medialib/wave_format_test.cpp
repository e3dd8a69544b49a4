// Reading format records into sample layouts.
#include <gtest/gtest.h>

#include "media_test_util.h"
#include "medialib/errors.h"
#include "medialib/wave_format.h"

using namespace mediatest;
using tavel::media::ParseSampleLayout;
using tavel::media::SampleLayout;

namespace {

// The type is compared only in rows expecting S_OK, so failing rows leave it as {}.
struct ParseCase {
    const char* name;
    Record record;
    HRESULT expected;
    SampleType type;  // when expected is S_OK
};

// The record comes in by value, so the caller's copy keeps its own block align. Offset 12 is
// nBlockAlign in WAVEFORMATEX.
Record WithBlockAlign(Record r, uint16_t align) {
    Put16(r.bytes, 12, align);
    return r;
}
// Changes only the count at offset 16 and adds no extension bytes, so a record can claim more or
// less than it holds.
Record WithCbSize(Record r, uint16_t cb) {
    Put16(r.bytes, 16, cb);
    return r;
}

}  // namespace

TEST(MediaWaveFormat, ParseTable) {
    using tavel::media::kHrFormatMalformed;
    using tavel::media::kHrFormatUnsupported;
    // Rows sit on both sides of each limit: 8 channels pass and 9 fail, 8000 to 384000 Hz pass and
    // one step outside fails. The container size picks the type, so 20 valid bits in 24 give
    // kInt24. Block align must be channels times container bytes: 2 channels of 16 bits need 4, so
    // 5 is malformed.
    const ParseCase cases[] = {
        {"pcm8", Plain(WAVE_FORMAT_PCM, 22050, 1, 8), S_OK, SampleType::kUInt8},
        {"pcm16", Plain(WAVE_FORMAT_PCM, 44100, 2, 16), S_OK, SampleType::kInt16},
        {"pcm24", Plain(WAVE_FORMAT_PCM, 96000, 6, 24), S_OK, SampleType::kInt24},
        {"pcm32", Plain(WAVE_FORMAT_PCM, 48000, 8, 32), S_OK, SampleType::kInt32},
        {"float32", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32), S_OK, SampleType::kFloat32},
        {"ext pcm16", Extensible(kPcm, 44100, 2, 16, 16, 3), S_OK, SampleType::kInt16},
        {"ext pcm 20 in 24", Extensible(kPcm, 48000, 2, 24, 20, 3), S_OK, SampleType::kInt24},
        {"ext pcm valid 0", Extensible(kPcm, 48000, 2, 32, 0, 3), S_OK, SampleType::kInt32},
        {"ext float", Extensible(kFloat, 48000, 2, 32, 32, 3), S_OK, SampleType::kFloat32},
        {"pcm with extra bytes", WithCbSize(Plain(WAVE_FORMAT_PCM, 44100, 2, 16), 2), S_OK, SampleType::kInt16},
        {"rate 8000", Plain(WAVE_FORMAT_PCM, 8000, 1, 16), S_OK, SampleType::kInt16},
        {"rate 384000", Plain(WAVE_FORMAT_PCM, 384000, 1, 16), S_OK, SampleType::kInt16},
        {"adpcm tag", Plain(WAVE_FORMAT_ADPCM, 44100, 2, 16), kHrFormatUnsupported, {}},
        {"float64", Plain(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 64), S_OK, SampleType::kFloat64},
        {"ext float64", Extensible(kFloat, 44100, 2, 64, 64, 3), S_OK, SampleType::kFloat64},
        {"ext float64 valid 32", Extensible(kFloat, 44100, 2, 64, 32, 3), kHrFormatUnsupported, {}},
        {"float16", Plain(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 16), kHrFormatUnsupported, {}},
        {"pcm12", Plain(WAVE_FORMAT_PCM, 44100, 2, 12), kHrFormatUnsupported, {}},
        {"ext other subformat", Extensible(kAdpcm, 44100, 2, 16, 16, 3), kHrFormatUnsupported, {}},
        {"ext float valid 24", Extensible(kFloat, 44100, 2, 32, 24, 3), kHrFormatUnsupported, {}},
        {"9 channels", Plain(WAVE_FORMAT_PCM, 44100, 9, 16), kHrFormatUnsupported, {}},
        {"rate 7999", Plain(WAVE_FORMAT_PCM, 7999, 2, 16), kHrFormatUnsupported, {}},
        {"rate 384001", Plain(WAVE_FORMAT_PCM, 384001, 2, 16), kHrFormatUnsupported, {}},
        {"0 channels", Plain(WAVE_FORMAT_PCM, 44100, 0, 16), kHrFormatMalformed, {}},
        {"block align off", WithBlockAlign(Plain(WAVE_FORMAT_PCM, 44100, 2, 16), 5), kHrFormatMalformed, {}},
        {"block align 0", WithBlockAlign(Plain(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 32), 0), kHrFormatMalformed, {}},
        {"cbSize 163", WithCbSize(Plain(WAVE_FORMAT_PCM, 44100, 2, 16), 163), kHrFormatMalformed, {}},
        {"ext cbSize 21", WithCbSize(Extensible(kPcm, 44100, 2, 16, 16, 3), 21), kHrFormatMalformed, {}},
        {"ext valid above container", Extensible(kPcm, 44100, 2, 16, 17, 3), kHrFormatMalformed, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        SampleLayout layout;
        // A marker no row uses as its rate, so a write to the layout on a failing path shows up
        // below.
        layout.rateHz = 0xdeadbeef;
        // The parser gets a copy, while the expected values are read from the table's own record.
        Record copy = c.record;
        EXPECT_EQ(ParseSampleLayout(copy.bytes, &layout), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(layout.type, c.type);
            // Rate, channels and frame size must equal the record's fields at offsets 4, 2 and 12.
            EXPECT_EQ(layout.rateHz, Get32(c.record.bytes, 4));
            EXPECT_EQ(layout.channels, Get16(c.record.bytes, 2));
            EXPECT_EQ(layout.frameBytes, Get16(c.record.bytes, 12));
        } else {
            // A refused record must leave the caller's rate as it was.
            EXPECT_EQ(layout.rateHz, 0xdeadbeefu) << "layout written on failure";
        }
    }
}

TEST(MediaWaveFormat, RecordBytesAndNulls) {
    Record r = Plain(WAVE_FORMAT_PCM, 44100, 2, 16);
    // The size is the 18 fixed bytes plus cbSize: 18 + 0 here, and 18 + 162 = 180 in the next
    // check.
    EXPECT_EQ(tavel::media::RecordBytes(r.bytes), 18u);
    EXPECT_EQ(tavel::media::RecordBytes(WithCbSize(r, 162).bytes), 180u);
    // 162 is the largest cbSize accepted; one more gives 0, which stands for no valid size.
    EXPECT_EQ(tavel::media::RecordBytes(WithCbSize(r, 163).bytes), 0u);
    SampleLayout layout;
    EXPECT_EQ(ParseSampleLayout(nullptr, &layout), E_POINTER);
    EXPECT_EQ(ParseSampleLayout(r.bytes, nullptr), E_POINTER);
    EXPECT_TRUE(tavel::media::IsExtensible(Extensible(kPcm, 44100, 2, 16, 16, 3).bytes));
    // The extensible tag alone is not enough: the extension takes 22 bytes, so a cbSize of 21
    // makes the answer false.
    EXPECT_FALSE(tavel::media::IsExtensible(WithCbSize(Extensible(kPcm, 44100, 2, 16, 16, 3), 21).bytes));
    EXPECT_FALSE(tavel::media::IsExtensible(r.bytes));
}
