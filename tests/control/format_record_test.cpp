// Output format layouts, byte for byte, and the two block-format tests.
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "media/format_record.h"

using tavel::FormatRecord;

namespace {

// One row of the layout table: the arguments for BuildFormatRecord, then the header values they
// must produce. The expected numbers are literals, so a mistake in the builder's arithmetic can't
// repeat itself in the test.
struct BuildCase {
    DWORD rate;
    LONG channels;
    LONG bits;
    // 0 asks for the default mask of the channel count; another value is kept, so 0x4 with two
    // channels stays 0x4 instead of becoming 0x3.
    DWORD maskIn;
    WORD tag;
    WORD cbSize;
    DWORD mask;  // resolved
    WORD blockAlign;
    DWORD avgBytes;
};

// GoogleTest finds this by argument lookup and prints it for a failing row in place of a raw byte
// dump.
void PrintTo(const BuildCase& c, std::ostream* os) {
    *os << c.rate << " Hz, " << c.channels << " ch, " << c.bits << " bits, mask " << c.maskIn;
}

// The table runs as suite Table/BuildFormat, separate from the plain TEST(BuildFormat, ...) cases
// further down.
class BuildFormat : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildFormat, LayoutIsExact) {
    const BuildCase& c = GetParam();
    FormatRecord rec;
    // A filler other than zero shows which bytes the builder leaves alone; a stray write of 0
    // would go unseen in a cleared record.
    std::memset(rec.bytes, 0xCD, sizeof(rec.bytes));
    const DWORD resolved = tavel::BuildFormatRecord(rec, c.rate, c.channels, c.bits, c.maskIn);
    // Checked apart from the bytes because one channel resolves to 0x3 although its plain layout
    // has no place for a mask.
    EXPECT_EQ(resolved, c.mask);

    // Expected bytes written by hand from the published layout.
    BYTE want[40];
    std::memset(want, 0xCD, sizeof(want));
    // Both helpers store the low byte first, so tag 0xFFFE becomes FE FF whatever the host's byte
    // order.
    auto put16 = [&](int off, WORD v) { want[off] = BYTE(v); want[off + 1] = BYTE(v >> 8); };
    auto put32 = [&](int off, DWORD v) { for (int i = 0; i < 4; ++i) want[off + i] = BYTE(v >> (8 * i)); };
    put16(0, c.tag);
    put16(2, WORD(c.channels));
    put32(4, c.rate);
    put32(8, c.avgBytes);
    put16(12, c.blockAlign);
    put16(14, WORD(c.bits));
    put16(16, c.cbSize);
    // With one channel or none, bytes 18 to 39 of the expectation keep the filler, so the
    // comparison also proves that no extension was written.
    if (c.channels > 1) {
        put16(18, WORD(c.bits));
        put32(20, c.mask);
        std::memcpy(want + 24, &KSDATAFORMAT_SUBTYPE_PCM, 16);
    }
    EXPECT_EQ(0, std::memcmp(rec.bytes, want, sizeof(want)));
    // Nothing past the extensible layout is touched.
    for (size_t i = 40; i < sizeof(rec.bytes); ++i) ASSERT_EQ(rec.bytes[i], 0xCD) << i;
}

// The average rate comes from the block align after its cut to 16 bits. In the last row 0xFFFF x
// 0x40000001 has the low 32 bits 0xC000FFFF; divided by 8 that is 0x18001FFF, which leaves 0x1FFF
// to multiply by 48000.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildFormat,
    ::testing::Values(
        // rate, ch, bits, mask in -> tag, cbSize, mask, align, avg
        BuildCase{44100, 2, 16, 0, 0xFFFE, 22, 0x3, 4, 176400},
        BuildCase{8000, 1, 8, 0, 1, 0, 0x3, 1, 8000},
        BuildCase{48000, 6, 24, 0, 0xFFFE, 22, 0x3F, 18, 864000},
        BuildCase{44100, 2, 16, 0x4, 0xFFFE, 22, 0x4, 4, 176400},
        BuildCase{44100, 9, 16, 0, 0xFFFE, 22, 0, 18, 793800},
        BuildCase{96000, 8, 32, 0, 0xFFFE, 22, 0x63F, 32, 3072000},
        BuildCase{22050, 3, 16, 0, 0xFFFE, 22, 0xB, 6, 132300},
        BuildCase{22050, 4, 16, 0, 0xFFFE, 22, 0x33, 8, 176400},
        BuildCase{22050, 5, 16, 0, 0xFFFE, 22, 0x37, 10, 220500},
        BuildCase{22050, 7, 16, 0, 0xFFFE, 22, 0x637, 14, 308700},
        // Values that make no playable format are stored as given.
        BuildCase{0, 2, 16, 0, 0xFFFE, 22, 0x3, 4, 0},
        BuildCase{44100, 1, 4, 0, 1, 0, 0x3, 0, 0},
        BuildCase{44100, 0, 16, 0, 1, 0, 0, 0, 0},
        // A bit depth whose product with the channel count passes 32 bits:
        // 2 x 0x7FFFFFFF / 8 = 0x1FFFFFFF, of which 16 bits are kept.
        BuildCase{44100, 2, 0x7FFFFFFF, 0, 0xFFFE, 22, 0x3, 0xFFFF, 0xFFFFu * 44100u},
        BuildCase{48000, 0xFFFF, 0x40000001, 0, 0xFFFE, 22, 0, 0x1FFF, 0x1FFFu * 48000u}),
    [](const ::testing::TestParamInfo<BuildCase>& info) {
        const BuildCase& c = info.param;
        // Test names must be unique: the two 44100 Hz stereo 16-bit rows differ only in the mask
        // suffix, _m0 against _m4.
        return "r" + std::to_string(c.rate) + "_c" + std::to_string(c.channels < 0 ? 0 : c.channels) + "_b" +
               std::to_string(c.bits) + "_m" + std::to_string(c.maskIn);
    });

// Reusing a six-channel record for mono resets cbSize but leaves the 22 old bytes at offset 18.
// They do no harm to comparisons because MeaningfulBytes then stops at 18.
TEST(BuildFormat, MonoKeepsEarlierExtensionBytes) {
    FormatRecord rec;
    tavel::BuildFormatRecord(rec, 48000, 6, 24, 0);
    BYTE tail[22];
    std::memcpy(tail, rec.bytes + 18, sizeof(tail));
    tavel::BuildFormatRecord(rec, 8000, 1, 8, 0);
    EXPECT_EQ(rec.Wfx()->cbSize, 0);
    EXPECT_EQ(0, std::memcmp(rec.bytes + 18, tail, sizeof(tail)));
    EXPECT_EQ(rec.MeaningfulBytes(), 18u);
}

// A negative count takes the same plain layout as mono, but its mask is 0 where mono gets 0x3.
TEST(BuildFormat, NegativeChannelCountIsPlainPcmWithoutMask) {
    FormatRecord rec{};
    EXPECT_EQ(tavel::BuildFormatRecord(rec, 44100, -2, 16, 0), 0u);
    EXPECT_EQ(rec.Wfx()->wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(rec.Wfx()->cbSize, 0);
}

TEST(DefaultOutputChannelMask, Table) {
    // Indexed by channel count; counts outside 1 to 8 have no default and give 0.
    const DWORD want[] = {0, 0x3, 0x3, 0xB, 0x33, 0x37, 0x3F, 0x637, 0x63F, 0};
    for (LONG ch = 0; ch <= 9; ++ch) EXPECT_EQ(tavel::DefaultOutputChannelMask(ch), want[ch]) << ch;
    EXPECT_EQ(tavel::DefaultOutputChannelMask(-1), 0u);
}

// Fills a header by hand, independent of BuildFormatRecord. Average rate, mask and subformat stay
// zero, so tests using it say nothing about those fields.
FormatRecord Pcm(WORD tag, DWORD rate, WORD ch, WORD bits) {
    FormatRecord r;
    std::memset(r.bytes, 0, sizeof(r.bytes));
    r.Wfx()->wFormatTag = tag;
    r.Wfx()->nSamplesPerSec = rate;
    r.Wfx()->nChannels = ch;
    r.Wfx()->wBitsPerSample = bits;
    r.Wfx()->nBlockAlign = WORD(ch * bits / 8);
    // The 22 bring the extension into MeaningfulBytes: 18 + 22 = 40.
    r.Wfx()->cbSize = tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0;
    return r;
}

TEST(IsPlayableAsIs, Table) {
    struct Case {
        FormatRecord block, play;
        bool want;
    } cases[] = {
        {Pcm(1, 44100, 2, 16), Pcm(0xFFFE, 44100, 2, 16), true},   // PCM meets extensible on numbers alone
        {Pcm(3, 44100, 2, 16), Pcm(0xFFFE, 44100, 2, 16), false},  // float tag always converts
        {Pcm(1, 48000, 2, 16), Pcm(0xFFFE, 44100, 2, 16), false},
        {Pcm(1, 44100, 1, 16), Pcm(0xFFFE, 44100, 2, 16), false},
        {Pcm(1, 44100, 2, 24), Pcm(0xFFFE, 44100, 2, 16), false},
        {Pcm(0xFFFE, 44100, 1, 24), Pcm(1, 44100, 1, 24), false},  // extensible beyond 16 bits into plain
        {Pcm(0xFFFE, 44100, 1, 16), Pcm(1, 44100, 1, 16), true},
        {Pcm(0xFFFE, 44100, 2, 16), Pcm(1, 44100, 2, 16), true},
        {Pcm(0xFFFE, 44100, 6, 16), Pcm(0xFFFE, 44100, 6, 16), true},
        {Pcm(0xFFFE, 44100, 2, 8), Pcm(1, 44100, 2, 8), true},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(tavel::IsPlayableAsIs(cases[i].block, cases[i].play), cases[i].want) << "case " << i;
}

TEST(SameFormat, ComparesOnlyMeaningfulBytes) {
    FormatRecord a = Pcm(1, 44100, 2, 16), b = a;
    b.bytes[100] = 0x55;  // behind the format: ignored
    EXPECT_TRUE(tavel::SameFormat(a, b));
    // Flips the low bit of the high byte, turning cbSize from 0 into 256.
    b.bytes[17] ^= 1;  // cbSize differs
    EXPECT_FALSE(tavel::SameFormat(a, b));
    FormatRecord x = Pcm(0xFFFE, 44100, 2, 16), y = x;
    // Offset 39 is the last byte of the 40 that count, so this catches a comparison that stops one
    // short.
    y.bytes[39] = 0x77;  // inside the extension
    EXPECT_FALSE(tavel::SameFormat(x, y));
}

TEST(SameFormat, OversizedExtensionNeverReadsPastTheRecord) {
    FormatRecord a = Pcm(0x55, 44100, 2, 16), b = a;
    // Taken at its word, this size would mean 18 + 65535 bytes; the length must be capped at the
    // record's own size before anything is compared.
    a.Wfx()->cbSize = b.Wfx()->cbSize = 0xFFFF;
    EXPECT_EQ(a.MeaningfulBytes(), tavel::kFormatRecordBytes);
    EXPECT_FALSE(a.ExtraFits());
    EXPECT_TRUE(tavel::SameFormat(a, b));
}

}  // namespace
