// The resampler on its own: passband gain and SNR of sines, rejection of
// aliases and images, length and delay, block-size invariance, the chain of
// stages it chooses.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp_measure.h"
#include "medialib/resampler.h"

using namespace dspmeasure;
using tavel::media::FilterStage;
using tavel::media::Resampler;

namespace {

std::vector<float> Feed(Resampler& r, const std::vector<float>& x, size_t block) {
    std::vector<float> y;
    std::vector<float> out(r.MaxOutputFrames(block));
    for (size_t at = 0; at < x.size(); at += block) {
        const size_t n = std::min(block, x.size() - at);
        const float* in[1] = {x.data() + at};
        if (out.size() < r.MaxOutputFrames(n)) out.resize(r.MaxOutputFrames(n));
        float* o[1] = {out.data()};
        const size_t got = r.Process(in, n, o);
        EXPECT_NE(got, SIZE_MAX);
        y.insert(y.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return y;
}

struct Ratio {
    uint32_t in, out;
};
// Every kind of chain: one polyphase stage (up and down), a polyphase stage
// then a doubling, a halving then a polyphase stage, and 2:1 alone.
const Ratio kRatios[] = {{8000, 44100},  {22050, 48000}, {44100, 48000}, {48000, 44100},
                         {96000, 44100}, {44100, 96000}, {96000, 48000}, {192000, 48000}};

std::string Name(const Ratio& r) { return std::to_string(r.in) + "->" + std::to_string(r.out); }

// Output frames at the start that the filters' start-up touches: the whole
// length of the chain's filters, twice its delay.
size_t Skip(const Resampler& r, const Ratio& ratio) {
    return static_cast<size_t>(2.0 * r.DelayInputFrames() * ratio.out / ratio.in) + 16;
}

// ceil(frames x out / in): what the resampler has given after `frames` input frames.
uint64_t Owed(uint64_t frames, const Ratio& ratio) {
    return (frames * ratio.out + ratio.in - 1) / ratio.in;
}

std::vector<float> Noise(size_t frames, uint32_t seed) {
    std::vector<float> x(frames);
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(seed)) / 2147483648.0f;
    }
    return x;
}

}  // namespace

// Sines in the passband come through at unit gain (within 0.01 dB) with a
// residual at least 140 dB below them (float rounding, and the images of
// tones near the band's edge, which land just beyond it), up to 0.91 of the
// lower Nyquist frequency.
TEST(MediaResampler, PassbandSinesAreFlatAndClean) {
    for (const Ratio& ratio : kRatios) {
        const double low = std::min(ratio.in, ratio.out) / 2.0;
        for (double fraction : {0.01, 0.1, 0.45, 0.8, 0.91}) {
            const double hz = fraction * low;
            SCOPED_TRACE(Name(ratio) + " at " + std::to_string(hz) + " Hz");
            Resampler r;
            ASSERT_TRUE(r.Init(ratio.in, ratio.out, 1));
            const size_t frames = ratio.in / 2;  // half a second
            const std::vector<float> y = Feed(r, Sine(hz, ratio.in, frames, 0.5), 4096);
            // The steady part: past the filters' start-up, before the end.
            const size_t skip = Skip(r, ratio);
            const Fit fit = FitSine(y, skip, y.size() - skip, hz, ratio.out);
            const double gainDb = Db(fit.amplitude / 0.5);
            const double snrDb = Db(fit.amplitude / std::sqrt(2.0) / fit.residualRms);
            std::printf("%-12s %9.2f Hz  gain %+.6f dB  SNR %.1f dB\n", Name(ratio).c_str(), hz, gainDb, snrDb);
            EXPECT_LE(std::fabs(gainDb), 0.01);
            EXPECT_GE(snrDb, 140.0);
        }
    }
}

// Going down, tones between the new and the old Nyquist frequency are
// rejected by at least 130 dB; going up, so are the images of passband tones.
TEST(MediaResampler, AliasesAndImagesAreRejected) {
    for (const Ratio& ratio : kRatios) {
        const double nyqIn = ratio.in / 2.0, nyqOut = ratio.out / 2.0;
        std::vector<std::pair<double, std::vector<double>>> cases;  // input tone, leftovers to measure
        if (ratio.out < ratio.in) {
            for (double fraction : {1.0, 1.02, 1.2, 1.5, 1.9}) {
                const double hz = fraction * nyqOut;
                if (hz < nyqIn * 0.98) cases.push_back({hz, {Folded(hz, ratio.out)}});
            }
        } else {
            for (double fraction : {0.1, 0.5, 0.9}) {
                const double hz = fraction * nyqIn;
                // Images sit at k x in +- hz and fold into the output's band.
                std::vector<double> images;
                for (int k = 1; k <= 6; ++k)
                    for (double image : {k * double(ratio.in) - hz, k * double(ratio.in) + hz}) {
                        const double f = Folded(image, ratio.out);
                        if (std::fabs(f - hz) > 100.0) images.push_back(f);
                    }
                cases.push_back({hz, images});
            }
        }
        for (const auto& c : cases) {
            Resampler r;
            ASSERT_TRUE(r.Init(ratio.in, ratio.out, 1));
            const std::vector<float> y = Feed(r, Sine(c.first, ratio.in, ratio.in / 2, 0.5), 4096);
            const size_t skip = Skip(r, ratio);
            for (double leftover : c.second) {
                SCOPED_TRACE(Name(ratio) + " tone " + std::to_string(c.first) + " Hz, measured at " +
                             std::to_string(leftover) + " Hz");
                const double levelDb = Db(ToneLevel(y, skip, y.size() - 2 * skip, leftover, ratio.out) / 0.5);
                std::printf("%-12s tone %9.2f Hz  at %9.2f Hz  %.1f dB\n", Name(ratio).c_str(), c.first, leftover,
                            levelDb);
                EXPECT_LE(levelDb, -130.0);
            }
        }
    }
}

// The output does not depend on how the input is cut, it has exactly
// ceil(N x out / in) frames after N input frames, after every call (a
// doubling last gives its outputs in pairs, and keeps one back when the
// count is odd), and Reset starts over.
TEST(MediaResampler, BlockSizeLengthAndReset) {
    for (const Ratio& ratio : kRatios) {
        SCOPED_TRACE(Name(ratio));
        const std::vector<float> x = Noise(ratio.in / 4, 7);
        Resampler r;
        ASSERT_TRUE(r.Init(ratio.in, ratio.out, 1));
        const std::vector<float> whole = Feed(r, x, x.size());
        EXPECT_EQ(whole.size(), Owed(x.size(), ratio));
        for (size_t block : {size_t{1}, size_t{17}, size_t{509}, size_t{44100}}) {
            r.Reset();
            EXPECT_EQ(Feed(r, x, block), whole) << block;
        }
        // Calls of every length, each asked beforehand how much it gives.
        r.Reset();
        uint64_t total = 0;
        uint32_t seed = 3;
        std::vector<float> out(r.MaxOutputFrames(4000) + 16);
        for (size_t n = 0; n < x.size();) {
            seed = seed * 1664525u + 1013904223u;
            const size_t len = std::min<size_t>(seed % 3000 + 1, x.size() - n);
            const float* in[1] = {x.data() + n};
            float* o[1] = {out.data()};
            const uint64_t announced = r.MaxOutputFrames(len);
            ASSERT_LE(announced, out.size());
            const size_t got = r.Process(in, len, o);
            n += len;
            total += got;
            EXPECT_EQ(got, announced) << n;
            EXPECT_EQ(total, Owed(n, ratio)) << n;
            EXPECT_EQ(std::memcmp(out.data(), whole.data() + (total - got), got * sizeof(float)), 0) << n;
        }
    }
}

// The delay is what DelayInputFrames says, on every kind of chain: a low
// sine comes out shifted by it (the filters are even, so every frequency of
// the band is delayed alike), to a thousandth of an output frame.
TEST(MediaResampler, DelayIsWhatItSays) {
    for (const Ratio& ratio : {Ratio{48000, 96000}, Ratio{44100, 96000}, Ratio{22050, 48000}, Ratio{96000, 48000},
                               Ratio{192000, 48000}, Ratio{48000, 44100}, Ratio{96000, 44100}, Ratio{8000, 96000}}) {
        SCOPED_TRACE(Name(ratio));
        Resampler r;
        ASSERT_TRUE(r.Init(ratio.in, ratio.out, 1));
        // Low enough that the shift is less than half a cycle.
        const double hz = 20.0;
        const std::vector<float> y = Feed(r, Sine(hz, ratio.in, ratio.in / 2, 0.5), 1000);
        const size_t skip = Skip(r, ratio);
        const Fit fit = FitSine(y, skip, y.size() - 2 * skip, hz, ratio.out);
        // y[n] = sin(2 pi hz (n / out - delay / in)).
        const double delayOut = -fit.phase / (2.0 * kPi * hz) * ratio.out;
        const double expected = r.DelayInputFrames() * ratio.out / ratio.in;
        std::printf("%-14s delay %.2f input frames (%.3f ms): %.4f output frames measured, %.4f expected\n",
                    Name(ratio).c_str(), r.DelayInputFrames(), r.DelayInputFrames() * 1000.0 / ratio.in, delayOut,
                    expected);
        EXPECT_NEAR(delayOut, expected, 1e-3);
        // No chain of these rates adds to what one stage would delay beyond 5 ms.
        EXPECT_LT(r.DelayInputFrames() / ratio.in, ratio.in >= 22050 ? 0.005 : 0.015);
    }
}

// The chains the resampler's description promises: half-band stages where
// halving the rate first or doubling it last leaves room for them, so the
// polyphase stage works at the lower rate.
TEST(MediaResampler, ChainsAreTheDescribedOnes) {
    struct Case {
        Ratio ratio;
        std::vector<uint32_t> rates;  // at the start of each stage, then the output's
    } const cases[] = {
        {{96000, 48000}, {96000, 48000}},
        {{44100, 96000}, {44100, 96000}},  // its phases start in twos and threes: one stage costs less
        {{22050, 48000}, {22050, 48000}},  // a doubling would add 2.4 ms of delay
        {{192000, 48000}, {192000, 96000, 48000}},
        {{96000, 44100}, {96000, 48000, 44100}},
        {{48000, 44100}, {48000, 44100}},
        {{44100, 48000}, {44100, 48000}},
        {{48000, 96000}, {48000, 96000}},
        {{8000, 96000}, {8000, 24000, 48000, 96000}},
        {{384000, 8000}, {384000, 192000, 96000, 48000, 24000, 8000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.ratio));
        Resampler r;
        ASSERT_TRUE(r.Init(c.ratio.in, c.ratio.out, 2));
        std::vector<uint32_t> rates;
        for (size_t s = 0; s < r.StageCount(); ++s) rates.push_back(r.StageInRateHz(s));
        rates.push_back(r.StageOutRateHz(r.StageCount() - 1));
        EXPECT_EQ(rates, c.rates);
        for (size_t s = 0; s < r.StageCount(); ++s) {
            const bool halving = r.StageInRateHz(s) == 2 * r.StageOutRateHz(s);
            const bool doubling = 2 * r.StageInRateHz(s) == r.StageOutRateHz(s);
            const FilterStage::Kind kind = r.Stage(s).kind();
            std::printf("%-14s stage %zu: %u -> %u Hz, %zu taps\n", Name(c.ratio).c_str(), s, r.StageInRateHz(s),
                        r.StageOutRateHz(s), r.Stage(s).Taps());
            if (doubling && rates.size() > 2) EXPECT_EQ(kind, FilterStage::Kind::kHalfBandUp) << s;
            if (halving && s + 1 < r.StageCount()) EXPECT_EQ(kind, FilterStage::Kind::kStrided) << s;
        }
    }
}

// Rates whose ratio needs more phases than the table holds interpolate them.
TEST(MediaResampler, OddRatiosInterpolatePhases) {
    Resampler r;
    ASSERT_TRUE(r.Init(44100, 47999, 1));
    EXPECT_GT(r.OutRatioTerm(), FilterStage::kMaxExactPhases);
    EXPECT_TRUE(r.Interpolated());
    const std::vector<float> y = Feed(r, Sine(1000.0, 44100, 22050, 0.5), 1000);
    const size_t skip = 400;
    const Fit fit = FitSine(y, skip, y.size() - skip, 1000.0, 47999);
    EXPECT_LE(std::fabs(Db(fit.amplitude / 0.5)), 0.01);
    EXPECT_GE(Db(fit.amplitude / std::sqrt(2.0) / fit.residualRms), 110.0);
}

// The output bound is counted in 64 bits: at the highest ratio a block that a
// 32-bit process can hold (90 M frames, 8 kHz to 384 kHz) gives more output
// frames than a 32-bit count holds, and a bound cut to 32 bits would size the
// caller's buffer far too small. Beyond any count it saturates, never wraps.
TEST(MediaResampler, OutputBoundIsNotCutTo32Bits) {
    struct Case {
        uint32_t in, out;
        uint64_t frames;
    } const cases[] = {{8000, 384000, 90000000}, {8000, 384000, 0x7FFFFFFF}, {8000, 192000, 200000000},
                       {11025, 352800, 140000000}, {44100, 48000, 0xFFFFFFFFull}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.in) + "->" + std::to_string(k.out) + " x " + std::to_string(k.frames));
        Resampler r;
        ASSERT_TRUE(r.Init(k.in, k.out, 1));
        const long double exact = static_cast<long double>(k.frames) * k.out / k.in;
        const uint64_t bound = r.MaxOutputFrames(k.frames);
        EXPECT_GE(static_cast<long double>(bound), exact);
        EXPECT_LE(static_cast<long double>(bound), exact + r.TapsPerPhase() * static_cast<long double>(k.out) / k.in + 3);
    }
    Resampler r;
    ASSERT_TRUE(r.Init(8000, 384000, 1));
    EXPECT_EQ(r.MaxOutputFrames(UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(r.MaxOutputFrames(UINT64_MAX / 48), UINT64_MAX / 48 * 48);
    EXPECT_EQ(r.MaxOutputFrames(UINT64_MAX / 48 + 1), UINT64_MAX);
    EXPECT_EQ(r.MaxOutputFrames(UINT64_MAX / 64), UINT64_MAX / 64 * 48);
    EXPECT_EQ(Resampler::MaxOutputFramesFresh(8000, 384000, UINT64_MAX / 48 + 1), UINT64_MAX);
}

// Odd ratios far down need thousands of taps; their phase table stays small
// (a few MB, set up in well under a second instead of 100 MB or more and
// seconds), and the filter is as clean as at any other ratio: flat passband,
// a residual far below the tone, aliases rejected by 120 dB.
TEST(MediaResampler, OddRatiosFarDownKeepTheTableSmall) {
    const Ratio ratios[] = {{383999, 8000}, {384000, 8001}, {355939, 8000}, {384000, 11025}, {192000, 44101}};
    for (const Ratio& ratio : ratios) {
        SCOPED_TRACE(Name(ratio));
        Resampler r;
        ASSERT_TRUE(r.Init(ratio.in, ratio.out, 1));
        EXPECT_LE(r.TableFloats(), FilterStage::kMaxTableFloats + 2 * r.TapsPerPhase());
        const double hz = 0.3 * ratio.out / 2.0;
        const std::vector<float> y = Feed(r, Sine(hz, ratio.in, ratio.in / 2, 0.5), 8192);
        const size_t skip = Skip(r, ratio);
        const Fit fit = FitSine(y, skip, y.size() - skip, hz, ratio.out);
        const double gainDb = Db(fit.amplitude / 0.5);
        const double snrDb = Db(fit.amplitude / std::sqrt(2.0) / fit.residualRms);
        const double alias = 1.5 * ratio.out / 2.0;
        Resampler a;
        ASSERT_TRUE(a.Init(ratio.in, ratio.out, 1));
        const std::vector<float> ya = Feed(a, Sine(alias, ratio.in, ratio.in / 2, 0.5), 8192);
        const double aliasDb = Db(ToneLevel(ya, skip, ya.size() - 2 * skip, Folded(alias, ratio.out), ratio.out) / 0.5);
        std::printf("%-14s %s %zu taps, %zu coefficients: gain %+.6f dB, SNR %.1f dB, alias %.1f dB\n",
                    Name(ratio).c_str(), r.Interpolated() ? "interpolated" : "exact", r.TapsPerPhase(),
                    r.TableFloats(), gainDb, snrDb, aliasDb);
        EXPECT_LE(std::fabs(gainDb), 0.01);
        EXPECT_GE(snrDb, 135.0);
        EXPECT_LE(aliasDb, -130.0);
    }
}

// Integer ratios down take their own paths (one phase; halvings first where
// they leave room): the same quality as every other path, block-size
// invariant, and the length the ratio gives.
TEST(MediaResampler, IntegerRatiosDownAreFlatCleanAndRejectAliases) {
    const Ratio ratios[] = {{96000, 48000}, {88200, 44100}, {192000, 48000}, {144000, 48000}, {384000, 8000}};
    for (const Ratio& ratio : ratios) {
        SCOPED_TRACE(Name(ratio));
        const double low = ratio.out / 2.0;
        Resampler probe;
        ASSERT_TRUE(probe.Init(ratio.in, ratio.out, 1));
        EXPECT_EQ(probe.OutRatioTerm(), 1u);
        const size_t skip = Skip(probe, ratio);
        for (double fraction : {0.01, 0.45, 0.91}) {
            Resampler r;
            ASSERT_TRUE(r.Init(ratio.in, ratio.out, 1));
            const double hz = fraction * low;
            const std::vector<float> y = Feed(r, Sine(hz, ratio.in, ratio.in / 2, 0.5), 4096);
            const Fit fit = FitSine(y, skip, y.size() - 2 * skip, hz, ratio.out);
            const double gainDb = Db(fit.amplitude / 0.5);
            const double snrDb = Db(fit.amplitude / std::sqrt(2.0) / fit.residualRms);
            std::printf("%-14s %9.2f Hz  gain %+.6f dB  SNR %.1f dB\n", Name(ratio).c_str(), hz, gainDb, snrDb);
            EXPECT_LE(std::fabs(gainDb), 0.01) << hz;
            EXPECT_GE(snrDb, 140.0) << hz;
        }
        for (double fraction : {1.0, 1.2, 1.9}) {
            const double hz = fraction * low;
            Resampler r;
            ASSERT_TRUE(r.Init(ratio.in, ratio.out, 1));
            const std::vector<float> y = Feed(r, Sine(hz, ratio.in, ratio.in / 2, 0.5), 4096);
            const double levelDb = Db(ToneLevel(y, skip, y.size() - 2 * skip, Folded(hz, ratio.out), ratio.out) / 0.5);
            std::printf("%-14s tone %9.2f Hz  alias %.1f dB\n", Name(ratio).c_str(), hz, levelDb);
            EXPECT_LE(levelDb, -130.0) << hz;
        }
        std::vector<float> x(ratio.in / 8);
        uint32_t s = 5;
        for (float& v : x) {
            s = s * 1664525u + 1013904223u;
            v = static_cast<float>(static_cast<int32_t>(s)) / 2147483648.0f;
        }
        Resampler r;
        ASSERT_TRUE(r.Init(ratio.in, ratio.out, 1));
        const std::vector<float> whole = Feed(r, x, x.size());
        EXPECT_EQ(whole.size(), (x.size() * ratio.out + ratio.in - 1) / ratio.in);
        for (size_t block : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}}) {
            r.Reset();
            EXPECT_EQ(Feed(r, x, block), whole) << block;
        }
    }
}

// The AVX and AVX-512 loops, where the processor has them, give exactly the
// SSE2 loops' output: on every kind of stage (exact phases, interpolated
// phases, 2:1 from shifted rows, pairs over streams, half-band halving and
// doubling), for channel counts that fill the loops' groups or leave some
// over, and for calls short enough to be taken phase by phase and long
// enough (with six channels) to be taken output by output.
TEST(MediaResampler, AvxAndSse2GiveIdenticalOutput) {
    if (!tavel::media::kernels::HaveAvx()) GTEST_SKIP() << "no AVX here";
    struct Set {
        const char* choice;
        const char* name;
    };
    std::vector<Set> sets = {{"avx", "AVX"}};
    if (tavel::media::kernels::HaveAvx512()) sets.push_back({"", "AVX-512"});
    const Ratio ratios[] = {{96000, 48000}, {48000, 44100}, {22050, 48000}, {44100, 47999}, {383999, 8000},
                            {192000, 48000}, {144000, 48000}, {44100, 96000}, {8000, 96000}, {96000, 44100}};
    auto run = [](const Ratio& ratio, size_t channels, size_t block, const char* kernels, std::string* used) {
        ::SetEnvironmentVariableA("TAVEL_RESAMPLER_KERNELS", kernels);
        Resampler r;
        EXPECT_TRUE(r.Init(ratio.in, ratio.out, channels));
        ::SetEnvironmentVariableA("TAVEL_RESAMPLER_KERNELS", nullptr);
        *used = r.KernelName();
        std::vector<std::vector<float>> x(channels, std::vector<float>(ratio.in / 10));
        uint32_t s = 11;
        for (auto& v : x)
            for (float& f : v) {
                s = s * 1664525u + 1013904223u;
                f = static_cast<float>(static_cast<int32_t>(s)) / 2147483648.0f;
            }
        std::vector<std::vector<float>> y(channels);
        std::vector<std::vector<float>> out(channels, std::vector<float>(r.MaxOutputFrames(block)));
        for (size_t at = 0; at < x[0].size(); at += block) {
            const float* in[8];
            float* o[8];
            for (size_t c = 0; c < channels; ++c) {
                in[c] = x[c].data() + at;
                o[c] = out[c].data();
            }
            const size_t got = r.Process(in, std::min(block, x[0].size() - at), o);
            for (size_t c = 0; c < channels; ++c) y[c].insert(y[c].end(), out[c].begin(), out[c].begin() + got);
        }
        return y;
    };
    for (const Ratio& ratio : ratios)
        for (size_t channels : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{6}})
            for (size_t block : {size_t{1000}, size_t{4096}}) {
                SCOPED_TRACE(Name(ratio) + " x " + std::to_string(channels) + ", blocks of " + std::to_string(block));
                std::string sse2Name;
                const auto sse2 = run(ratio, channels, block, "sse2", &sse2Name);
                EXPECT_EQ(sse2Name, "SSE2");
                ASSERT_FALSE(sse2[0].empty());
                for (const Set& set : sets) {
                    std::string name;
                    const auto wide = run(ratio, channels, block, set.choice, &name);
                    EXPECT_EQ(name, set.name);
                    for (size_t c = 0; c < channels; ++c) {
                        ASSERT_EQ(sse2[c].size(), wide[c].size());
                        EXPECT_EQ(std::memcmp(sse2[c].data(), wide[c].data(), sse2[c].size() * sizeof(float)), 0)
                            << set.name << ", channel " << c;
                    }
                }
            }
}

// The 32-bit and the 64-bit builds give the same output, bit for bit, on
// every kind of chain: both must give this digest of a set of conversions
// (seeded noise, one and six channels, in calls of varying length). When
// the resampler's arithmetic changes on purpose, the digest changes: run
// this test in both builds (./tavel test -R OutputDigest), check that they
// print the same new digest, and put it here.
TEST(MediaResampler, OutputDigestIsTheSameInBothBuilds) {
    constexpr uint64_t kDigest = 0xe10e4f07dc429f10;
    const Ratio ratios[] = {{48000, 44100}, {96000, 48000}, {22050, 48000}, {44100, 48000}, {44100, 96000},
                            {192000, 48000}, {96000, 44100}, {44100, 47999}, {383999, 8000}, {8000, 96000}};
    uint64_t digest = 14695981039346656037ull;  // FNV-1a over the outputs' bytes
    auto mix = [&digest](const void* p, size_t bytes) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < bytes; ++i) digest = (digest ^ b[i]) * 1099511628211ull;
    };
    for (const Ratio& ratio : ratios)
        for (size_t channels : {size_t{1}, size_t{6}}) {
            Resampler r;
            ASSERT_TRUE(r.Init(ratio.in, ratio.out, channels));
            const size_t frames = ratio.in / 4;
            std::vector<std::vector<float>> x;
            for (size_t c = 0; c < channels; ++c) x.push_back(Noise(frames, static_cast<uint32_t>(17 + c)));
            std::vector<std::vector<float>> out(channels, std::vector<float>(r.MaxOutputFrames(frames) + 16));
            uint32_t seed = 5;
            for (size_t at = 0; at < frames;) {
                seed = seed * 1664525u + 1013904223u;
                const size_t n = std::min<size_t>(seed % 5000 + 1, frames - at);
                const float* in[8];
                float* o[8];
                for (size_t c = 0; c < channels; ++c) {
                    in[c] = x[c].data() + at;
                    o[c] = out[c].data();
                }
                const size_t got = r.Process(in, n, o);
                for (size_t c = 0; c < channels; ++c) mix(out[c].data(), got * sizeof(float));
                at += n;
            }
        }
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(digest));
    std::printf("output digest (%s build, %s): %s\n", sizeof(void*) == 8 ? "64-bit" : "32-bit",
                tavel::media::kernels::Best().name, text);
    EXPECT_EQ(digest, kDigest) << "the resampler's output is " << text;
}
