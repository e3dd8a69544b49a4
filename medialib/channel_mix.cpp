/*
 * Builds the gain matrix that turns one channel layout into another. Both masks are first made to
 * name exactly one speaker per channel; then each input speaker is sent through a fresh Router,
 * which adds its gain to the output speakers it ends up in. That row, indexed by speaker bit,
 * becomes one column of the matrix, indexed by channel. Scaling comes after all columns are
 * filled, because it needs the sums across inputs, and the identity test comes last, because
 * scaling can change the gains. Nothing is kept between calls.
 */
#include "medialib/channel_mix.h"

#include <cmath>

namespace tavel::media {
namespace {

enum : uint32_t {
    kFL = 0x1, kFR = 0x2, kFC = 0x4, kLFE = 0x8, kBL = 0x10, kBR = 0x20, kFLC = 0x40, kFRC = 0x80,
    kBC = 0x100, kSL = 0x200, kSR = 0x400, kTC = 0x800, kTFL = 0x1000, kTFC = 0x2000, kTFR = 0x4000,
    kTBL = 0x8000, kTBC = 0x10000, kTBR = 0x20000,
};

// One over the square root of 2: a signal sent to two speakers at this gain keeps its total power,
// since the squares add up to 1.
constexpr double kMinus3Db = 0.70710678118654752;

// Each pass clears the lowest set bit, so the loop runs once per bit set: 0x33 takes 4 passes.
int PopCount(uint32_t v) noexcept {
    int n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

// Gathers where one input speaker goes. Gains are added to row, so a Router must serve a single
// input speaker.
struct Router {
    uint32_t outMask;
    double row[32] = {};  // gain per output speaker bit

    bool Has(uint32_t s) const noexcept { return (outMask & s) != 0; }

    // Routes speaker s with gain g; returns whether any of it reached the output.
    bool Route(uint32_t s, double g, int depth) noexcept {
        // A backstop against endless recursion. The longest fold below, top back left to back left
        // to front left to centre, ends at depth 3.
        if (depth > 4) return false;
        if (Has(s)) {
            for (int b = 0; b < 32; ++b)
                if (s == (1u << b)) row[b] += g;
            return true;
        }
        // Both or nothing: if either speaker is absent, row stays untouched and the caller can try
        // its next choice.
        auto pair = [&](uint32_t a, uint32_t b, double gain) {
            if (!Has(a) || !Has(b)) return false;
            Route(a, g * gain, depth + 1);
            Route(b, g * gain, depth + 1);
            return true;
        };
        switch (s) {
            case kLFE: return false;
            // Half, not -3 dB, so that left and right together reach the centre with a sum of
            // exactly 1 and need no scaling.
            case kFL: return Route(kFC, g * 0.5, depth + 1);
            case kFR: return Route(kFC, g * 0.5, depth + 1);
            case kFC:
                if (pair(kFL, kFR, kMinus3Db)) return true;
                return false;
            // Goes straight to the centre only when that is present and front left is not; by way
            // of front left it would lose half its level.
            case kFLC: return Has(kFL) || !Has(kFC) ? Route(kFL, g, depth + 1) : Route(kFC, g, depth + 1);
            case kFRC: return Has(kFR) || !Has(kFC) ? Route(kFR, g, depth + 1) : Route(kFC, g, depth + 1);
            // Back and side stand in for each other only when the other is present in the output,
            // so the two cases cannot call each other in a circle. Gains multiply along a fold:
            // top back left to plain stereo passes through here and reaches front left at 0.707 x
            // 0.707 = 0.5.
            case kBL: return Has(kSL) ? Route(kSL, g, depth + 1) : Route(kFL, g * kMinus3Db, depth + 1);
            case kBR: return Has(kSR) ? Route(kSR, g, depth + 1) : Route(kFR, g * kMinus3Db, depth + 1);
            case kSL: return Has(kBL) ? Route(kBL, g, depth + 1) : Route(kFL, g * kMinus3Db, depth + 1);
            case kSR: return Has(kBR) ? Route(kBR, g, depth + 1) : Route(kFR, g * kMinus3Db, depth + 1);
            case kBC:
                if (pair(kBL, kBR, kMinus3Db) || pair(kSL, kSR, kMinus3Db)) return true;
                return pair(kFL, kFR, kMinus3Db) || Route(kFC, g, depth + 1);
            case kTC: return Route(kFC, g * kMinus3Db, depth + 1);
            case kTFL: return Route(kFL, g * kMinus3Db, depth + 1);
            case kTFC: return Route(kFC, g * kMinus3Db, depth + 1);
            case kTFR: return Route(kFR, g * kMinus3Db, depth + 1);
            case kTBL: return Route(kBL, g * kMinus3Db, depth + 1);
            case kTBC: return Route(kBC, g * kMinus3Db, depth + 1);
            case kTBR: return Route(kBR, g * kMinus3Db, depth + 1);
            default: return false;
        }
    }
};

// The speaker bit of each channel, in order.
void Speakers(uint32_t mask, size_t channels, uint32_t* out) noexcept {
    size_t c = 0;
    // The bound on c keeps a mask with more bits than channels from writing past out; with fewer
    // bits the remaining entries are left as they were.
    for (int b = 0; b < 32 && c < channels; ++b)
        if (mask & (1u << b)) out[c++] = 1u << b;
}

}  // namespace

uint32_t ImpliedChannelMask(size_t channels) noexcept {
    switch (channels) {
        case 1: return kFC;
        case 2: return kFL | kFR;
        case 3: return kFL | kFR | kFC;
        case 4: return kFL | kFR | kBL | kBR;
        case 5: return kFL | kFR | kFC | kBL | kBR;
        case 6: return kFL | kFR | kFC | kLFE | kBL | kBR;
        case 7: return kFL | kFR | kFC | kLFE | kBC | kSL | kSR;
        case 8: return kFL | kFR | kFC | kLFE | kBL | kBR | kSL | kSR;
        default: return 0;
    }
}

uint32_t EffectiveChannelMask(uint32_t mask, size_t channels) noexcept {
    // For example, mask 0x3 with 6 channels names too few speakers and gives way to the 5.1
    // layout, 0x3F.
    return mask != 0 && static_cast<size_t>(PopCount(mask)) == channels ? mask : ImpliedChannelMask(channels);
}

MixMatrix BuildMixMatrix(uint32_t inMask, size_t inChannels, uint32_t outMask, size_t outChannels) noexcept {
    MixMatrix m;
    m.inChannels = inChannels;
    m.outChannels = outChannels;
    // The matrix returned here has all gains 0 and identity false; the test also keeps the indexes
    // below within the fixed arrays.
    if (inChannels == 0 || outChannels == 0 || inChannels > kMaxMixChannels || outChannels > kMaxMixChannels) return m;
    inMask = EffectiveChannelMask(inMask, inChannels);
    outMask = EffectiveChannelMask(outMask, outChannels);
    uint32_t inSpeakers[kMaxMixChannels] = {}, outSpeakers[kMaxMixChannels] = {};
    Speakers(inMask, inChannels, inSpeakers);
    Speakers(outMask, outChannels, outSpeakers);

    for (size_t i = 0; i < inChannels; ++i) {
        Router router{outMask};
        if (inChannels == 1 && !router.Has(inSpeakers[0])) {
            // Mono: at full level to the centre, else to both fronts (else the first channel).
            if (router.Has(kFC))
                router.Route(kFC, 1.0, 0);
            else if (router.Has(kFL) && router.Has(kFR)) {
                router.Route(kFL, 1.0, 0);
                router.Route(kFR, 1.0, 0);
            } else {
                router.Route(outSpeakers[0], 1.0, 0);
            }
        } else {
            router.Route(inSpeakers[i], 1.0, 0);
        }
        for (size_t o = 0; o < outChannels; ++o)
            for (int b = 0; b < 32; ++b)
                if (outSpeakers[o] == (1u << b)) m.gain[o][i] = static_cast<float>(router.row[b]);
    }

    double largest = 0.0;
    for (size_t o = 0; o < outChannels; ++o) {
        double sum = 0.0;
        for (size_t i = 0; i < inChannels; ++i) sum += std::fabs(m.gain[o][i]);
        if (sum > largest) largest = sum;
    }
    // One divisor for the whole matrix keeps the balance between outputs. Four channels (0x33) to
    // stereo give each side 1 + 0.707 = 1.707, so the gains become 0.586 and 0.414.
    if (largest > 1.0)
        for (size_t o = 0; o < outChannels; ++o)
            for (size_t i = 0; i < inChannels; ++i) m.gain[o][i] = static_cast<float>(m.gain[o][i] / largest);

    // Decided by the gains, not the masks: front plus back pairs (0x33) to front plus side pairs
    // (0x603) is an identity too, as each back channel moves to the same position at full level.
    // The exact comparison works because an unfolded, unscaled gain is exactly 1.
    m.identity = inChannels == outChannels;
    for (size_t o = 0; o < outChannels && m.identity; ++o)
        for (size_t i = 0; i < inChannels; ++i)
            if (m.gain[o][i] != (o == i ? 1.0f : 0.0f)) m.identity = false;
    return m;
}

}  // namespace tavel::media
