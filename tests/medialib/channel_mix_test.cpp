// Remix matrices by speaker masks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "medialib/channel_mix.h"

using tavel::media::BuildMixMatrix;
using tavel::media::MixMatrix;

namespace {

// Checks the gain matrices that BuildMixMatrix makes from two speaker masks and channel counts,
// and the masks assumed when a format gives none that fits. Gains are indexed by output, then
// input, so a row lists what one output channel receives. Hand-written matrices cover named
// layouts, a sweep over 1 to 8 channels checks general rules, and the last test fixes the implied
// masks the sweep relies on. The constant is 1/sqrt(2), a gain of -3 dB.
constexpr float k3 = 0.70710678f;
// Channels in a frame follow the mask bits from the lowest up. 0x3F and 0x60F both name six
// speakers and differ only in the surround pair, back (0x30) or side (0x600); 0x63F has both
// pairs.
constexpr uint32_t kStereo = 0x3, kMono = 0x4, k51 = 0x3F, k51Side = 0x60F, k71 = 0x63F, kQuad = 0x33;

struct MixCase {
    const char* name;
    uint32_t inMask;
    size_t in;
    uint32_t outMask;
    size_t out;
    std::vector<std::vector<float>> gains;  // [out][in]
};

}  // namespace

TEST(MediaChannelMix, Matrices) {
    // The left output takes front 1, centre 0.707 and one surround 0.707, together 2.414, so the
    // scale is about 0.414 and the scaled row adds up to 1.
    const float s51 = 1.0f / (1.0f + 2 * k3);  // the scale that keeps 5.1 and 7.1 to stereo from clipping
    const float s71 = 1.0f / (1.0f + 3 * k3);
    const MixCase cases[] = {
        {"mono to stereo", kMono, 1, kStereo, 2, {{1}, {1}}},
        {"mono without mask to stereo", 0, 1, 0, 2, {{1}, {1}}},
        {"stereo to mono", kStereo, 2, kMono, 1, {{0.5f, 0.5f}}},
        {"stereo identity", kStereo, 2, kStereo, 2, {{1, 0}, {0, 1}}},
        {"5.1 to stereo: centre and surrounds -3 dB, LFE dropped, scaled",
         k51, 6, kStereo, 2,
         {{s51, 0, k3 * s51, 0, k3 * s51, 0}, {0, s51, k3 * s51, 0, 0, k3 * s51}}},
        {"5.1 (side) to stereo", k51Side, 6, kStereo, 2,
         {{s51, 0, k3 * s51, 0, k3 * s51, 0}, {0, s51, k3 * s51, 0, 0, k3 * s51}}},
        {"7.1 to stereo: both surround pairs -3 dB", k71, 8, kStereo, 2,
         {{s71, 0, k3 * s71, 0, k3 * s71, 0, k3 * s71, 0}, {0, s71, k3 * s71, 0, 0, k3 * s71, 0, k3 * s71}}},
        {"6 channels without mask are 5.1", 0, 6, 0, 2,
         {{s51, 0, k3 * s51, 0, k3 * s51, 0}, {0, s51, k3 * s51, 0, 0, k3 * s51}}},
        {"stereo to 5.1: fronts only", kStereo, 2, k51, 6, {{1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {"mono to 5.1: the centre", kMono, 1, k51, 6, {{0}, {0}, {1}, {0}, {0}, {0}}},
        {"5.1 back to 5.1 side: surrounds move", k51, 6, k51Side, 6,
         {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0},
          {0, 0, 0, 0, 0, 1}}},
        {"quad to stereo", kQuad, 4, kStereo, 2,
         {{1 / (1 + k3), 0, k3 / (1 + k3), 0}, {0, 1 / (1 + k3), 0, k3 / (1 + k3)}}},
        {"mask with the wrong count falls back to order", kStereo, 1, kStereo, 2, {{1}, {1}}},
    };
    for (const MixCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MixMatrix m = BuildMixMatrix(c.inMask, c.in, c.outMask, c.out);
        // The sizes are asserted before the loops use them to index the gains.
        ASSERT_EQ(m.inChannels, c.in);
        ASSERT_EQ(m.outChannels, c.out);
        for (size_t o = 0; o < c.out; ++o)
            for (size_t i = 0; i < c.in; ++i) EXPECT_NEAR(m.gain[o][i], c.gains[o][i], 1e-6) << o << "," << i;
        // The expected flag is worked out from the expected gains, not the masks. 5.1 to 5.1 side
        // must therefore count as identity although its masks differ.
        bool identity = c.in == c.out;
        for (size_t o = 0; o < c.out; ++o)
            for (size_t i = 0; i < c.in; ++i) identity = identity && c.gains[o][i] == (o == i ? 1.0f : 0.0f);
        EXPECT_EQ(m.identity, identity);
    }
}

// No output row adds up to more than full scale, for every pair of default layouts.
TEST(MediaChannelMix, NoRowExceedsFullScale) {
    for (size_t in = 1; in <= 8; ++in)
        for (size_t out = 1; out <= 8; ++out) {
            const MixMatrix m = BuildMixMatrix(0, in, 0, out);
            for (size_t o = 0; o < out; ++o) {
                float sum = 0;
                // Absolute values are summed because gains of opposite sign would cancel here, yet
                // add up in the output when the inputs have opposite signs too.
                for (size_t i = 0; i < in; ++i) sum += m.gain[o][i] < 0 ? -m.gain[o][i] : m.gain[o][i];
                EXPECT_LE(sum, 1.0f + 1e-6f) << in << "->" << out << " row " << o;
            }
            // Every input except the LFE reaches some output.
            const uint32_t mask = tavel::media::ImpliedChannelMask(in);
            // Counts input channels while b counts mask bits. For quad, 0x33, bits 0, 1, 4 and 5
            // are channels 0 to 3.
            size_t c = 0;
            for (int b = 0; b < 32; ++b) {
                if (!(mask & (1u << b))) continue;
                float reach = 0;
                for (size_t o = 0; o < out; ++o) reach += m.gain[o][c];
                if ((1u << b) != 0x8) {
                    EXPECT_GT(reach, 0.0f) << in << "->" << out << " channel " << c;
                }
                // Advances for the LFE as well, though its reach is not checked; otherwise the
                // channels after it would be tested against the wrong column.
                ++c;
            }
        }
}

// The layouts a record without a usable mask is read as: mono is the centre
// speaker, three channels are left, right and centre, seven are 6.1 with a
// back centre. A mask that names another number of speakers than the record
// has channels counts as none.
TEST(MediaChannelMix, ImpliedLayouts) {
    // The index is the channel count. The zeros at both ends say that 0 and 9 channels have no
    // implied layout.
    const uint32_t want[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F, 0};
    for (size_t ch = 0; ch < sizeof want / sizeof want[0]; ++ch) {
        EXPECT_EQ(tavel::media::ImpliedChannelMask(ch), want[ch]) << ch;
        EXPECT_EQ(tavel::media::EffectiveChannelMask(0, ch), want[ch]) << ch;
    }
    EXPECT_EQ(tavel::media::EffectiveChannelMask(0x3, 3), 0x7u) << "two speakers named for three channels";
    // 0x30C has four bits set, so it is kept although the implied layout for four channels is
    // 0x33: the count decides, not the choice of speakers.
    EXPECT_EQ(tavel::media::EffectiveChannelMask(0x30C, 4), 0x30Cu) << "four speakers named for four channels";
}
