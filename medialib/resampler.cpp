#include "medialib/resampler.h"

#include <cmath>

#include "com/result.h"

namespace tavel::media {
namespace {

constexpr double kPassFraction = 0.91;   // of the lower Nyquist frequency
constexpr double kDownAttenuationDb = 130.0;
constexpr double kUpAttenuationDb = 140.0;
// What a stage costs besides its filter (copying its output on), in the
// units of CostPolyphase: a stage must save more than this.
constexpr double kStageCost = 8.0;
// A chain of stages may delay the signal by up to this much, or a tenth more
// than the one polyphase stage would: a half-band stage's filter is short in
// its own frames, but where the rate beside the band's edge leaves little
// room it is long in time (22050 -> 24000 -> 48000 would add 2.4 ms to the
// 4.7 ms of 22050 -> 48000).
constexpr double kMaxChainDelaySeconds = 0.005;
constexpr double kChainDelaySlack = 1.1;

uint32_t Gcd(uint32_t a, uint32_t b) noexcept {
    while (b != 0) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

double LowNyquistHz(uint32_t inRateHz, uint32_t outRateHz) noexcept {
    return (inRateHz < outRateHz ? inRateHz : outRateHz) / 2.0;
}

}  // namespace

Resampler::Plan Resampler::Choose(uint32_t inRateHz, uint32_t outRateHz) noexcept {
    const uint32_t g = Gcd(inRateHz, outRateHz);
    const uint32_t l = outRateHz / g, m = inRateHz / g;
    const double low = LowNyquistHz(inRateHz, outRateHz);
    const FilterStage::Band band = {kPassFraction * low, low, outRateHz > inRateHz ? kUpAttenuationDb : kDownAttenuationDb};
    // Each chain's cost per output (in the units of CostPolyphase) and delay
    // (in seconds), from the designs' lengths alone.
    struct Candidate {
        Plan plan;
        double cost;
        double delaySeconds;
    };
    Candidate best = {Plan{}, 0, 0};
    double singleDelay = 0;
    bool found = false;
    // Halving needs an even M (the rate stays whole) and a half-band filter
    // whose stop edge, the higher rate's quarter mirrored about the band's
    // edge, lies beyond it; likewise doubling.
    double downCost = 0, downDelay = 0;
    uint32_t mainIn = inRateHz;
    for (unsigned down = 0; down + 1 < kMaxStages; ++down) {
        if (down > 0) {
            if ((m >> (down - 1)) % 2 != 0) break;
            const double hb = FilterStage::CostHalfBandDown(mainIn, low, kDownAttenuationDb);
            if (hb >= 1e300) break;
            downDelay += FilterStage::DelayHalfBand(mainIn, low, kDownAttenuationDb, false) / mainIn;
            mainIn /= 2;
            downCost += (hb + kStageCost) * mainIn / outRateHz;
        }
        double upCost = 0, upDelay = 0;
        uint32_t mainOut = outRateHz;
        for (unsigned up = 0; down + up + 1 <= kMaxStages; ++up) {
            if (up > 0) {
                if ((l >> (up - 1)) % 2 != 0) break;
                // Its filter runs at mainOut, the doubled rate.
                const double hb = FilterStage::CostHalfBandUp(mainOut, low, kUpAttenuationDb);
                if (hb >= 1e300) break;
                upCost += (hb + kStageCost) * mainOut / outRateHz;
                upDelay += FilterStage::DelayHalfBand(mainOut, low, kUpAttenuationDb, true) / (mainOut / 2.0);
                mainOut /= 2;
            }
            if (mainIn == mainOut) continue;
            const Candidate c = {Plan{down, up},
                                 FilterStage::CostPolyphase(mainIn, mainOut, band) * mainOut / outRateHz + downCost + upCost,
                                 FilterStage::DelayPolyphase(mainIn, mainOut, band) / mainIn + downDelay + upDelay};
            if (down == 0 && up == 0) singleDelay = c.delaySeconds;
            if (!found || c.cost < best.cost) {
                // The one stage (tried first) is always allowed.
                const bool allowed = !found || c.delaySeconds <= kMaxChainDelaySeconds ||
                                     c.delaySeconds <= kChainDelaySlack * singleDelay;
                if (allowed) {
                    best = c;
                    found = true;
                }
            }
        }
    }
    return best.plan;
}

bool Resampler::Init(uint32_t inRateHz, uint32_t outRateHz, size_t channels) noexcept {
    // Until Init succeeds the resampler gives nothing.
    m_ready = false;
    m_stageCount = 0;
    if (inRateHz == 0 || outRateHz == 0 || channels == 0 || channels > kMaxChannels) return false;
    const uint32_t g = Gcd(inRateHz, outRateHz);
    m_l = outRateHz / g;
    m_m = inRateHz / g;
    m_channels = channels;
    m_kernels = kernels::Best();

    const Plan plan = Choose(inRateHz, outRateHz);
    const double low = LowNyquistHz(inRateHz, outRateHz);
    const FilterStage::Band band = {kPassFraction * low, low, outRateHz > inRateHz ? kUpAttenuationDb : kDownAttenuationDb};
    uint32_t rate = inRateHz;
    m_stageRateHz[0] = rate;
    for (unsigned d = 0; d < plan.down; ++d) {
        if (!m_stages[m_stageCount].InitHalfBandDown(rate, low, kDownAttenuationDb)) return false;
        rate /= 2;
        m_stageRateHz[++m_stageCount] = rate;
    }
    const uint32_t mainOut = outRateHz >> plan.up;
    if (!m_stages[m_stageCount].InitPolyphase(rate, mainOut, band)) return false;
    m_mainStage = m_stageCount;
    rate = mainOut;
    m_stageRateHz[++m_stageCount] = rate;
    for (unsigned u = 0; u < plan.up; ++u) {
        if (!m_stages[m_stageCount].InitHalfBandUp(rate, low, kUpAttenuationDb)) return false;
        rate *= 2;
        m_stageRateHz[++m_stageCount] = rate;
    }

    // Each stage has room for what the one before gives for a piece.
    size_t callFrames = kReservedCallFrames;
    m_delayInputFrames = 0;
    const HRESULT sized = GuardExceptions([&]() -> HRESULT {
        for (size_t s = 0; s < kMaxStages; ++s) m_links[s].clear();
        for (size_t s = 0; s < m_stageCount; ++s) {
            if (!m_stages[s].Prepare(channels, callFrames, m_kernels)) return E_OUTOFMEMORY;
            m_delayInputFrames += m_stages[s].DelayInputFrames() * inRateHz / m_stageRateHz[s];
            callFrames = m_stages[s].MaxOutputs(callFrames);
            if (s + 1 < m_stageCount) m_links[s].assign(channels, std::vector<float>(callFrames));
        }
        return S_OK;
    });
    if (FAILED(sized)) {
        m_stageCount = 0;
        return false;
    }
    m_ready = true;
    Reset();
    return true;
}

void Resampler::Reset() noexcept {
    for (size_t s = 0; s < m_stageCount; ++s) m_stages[s].Reset();
    m_inModM = 0;
}

size_t Resampler::TableFloats() const noexcept {
    size_t floats = 0;
    for (size_t s = 0; s < m_stageCount; ++s) floats += m_stages[s].TableFloats();
    return floats;
}

uint64_t Resampler::OutputsAfter(uint64_t inFrames, uint32_t l, uint32_t m) noexcept {
    // ceil(inFrames L / M) without overflow on the way, saturating.
    const uint64_t whole = inFrames / m, rest = inFrames % m;
    if (whole > (UINT64_MAX - l) / l) return UINT64_MAX;
    return whole * l + (rest * l + m - 1) / m;
}

uint64_t Resampler::MaxOutputFrames(uint64_t inFrames) const noexcept {
    // m_inModM < M, so its own count is below L and the sum cannot wrap unnoticed.
    const uint64_t before = OutputsAfter(m_inModM, m_l, m_m);
    const uint64_t whole = inFrames / m_m, rest = inFrames % m_m;
    const uint64_t after = OutputsAfter(m_inModM + rest, m_l, m_m);
    if (whole > (UINT64_MAX - after) / m_l) return UINT64_MAX;
    return whole * m_l + after - before;
}

uint64_t Resampler::MaxOutputFramesFresh(uint32_t inRateHz, uint32_t outRateHz, uint64_t inFrames) noexcept {
    if (inRateHz == 0 || outRateHz == 0) return 0;
    const uint32_t g = Gcd(inRateHz, outRateHz);
    return OutputsAfter(inFrames, outRateHz / g, inRateHz / g);
}

size_t Resampler::Process(const float* const* in, size_t inFrames, float* const* out) noexcept {
    return Run(in, 1, inFrames, out, 1);
}

size_t Resampler::ProcessInterleaved(const float* in, size_t inFrames, float* out) noexcept {
    const float* ins[kMaxInterleavedChannels];
    float* outs[kMaxInterleavedChannels];
    if (m_channels > kMaxInterleavedChannels) return 0;
    for (size_t c = 0; c < m_channels; ++c) {
        ins[c] = in + c;
        outs[c] = out + c;
    }
    return Run(ins, m_channels, inFrames, outs, m_channels);
}

size_t Resampler::Run(const float* const* in, size_t inStep, size_t inFrames, float* const* out,
                      size_t outStep) noexcept {
    if (!m_ready) return 0;
    const float* inAt[kMaxChannels];
    float* outAt[kMaxChannels];
    // Pieces of equal length: a short last piece would cost more per frame.
    const size_t pieces = (inFrames + kReservedCallFrames - 1) / kReservedCallFrames;
    const size_t piece = pieces > 0 ? (inFrames + pieces - 1) / pieces : 0;
    size_t produced = 0;
    for (size_t at = 0; at < inFrames; at += piece) {
        const size_t n = inFrames - at < piece ? inFrames - at : piece;
        for (size_t c = 0; c < m_channels; ++c) {
            inAt[c] = in[c] + at * inStep;
            outAt[c] = out[c] + produced * outStep;
        }
        produced += RunPiece(inAt, inStep, n, outAt, outStep);
    }
    return produced;
}

size_t Resampler::RunPiece(const float* const* in, size_t inStep, size_t inFrames, float* const* out,
                           size_t outStep) noexcept {
    // The outputs this piece completes: ceil(N L / M) in all after N frames.
    const uint64_t owed = OutputsAfter(m_inModM + inFrames, m_l, m_m) - OutputsAfter(m_inModM, m_l, m_m);
    m_inModM = (m_inModM + inFrames) % m_m;
    m_stages[0].Push(in, inStep, inFrames);
    float* link[kMaxChannels];
    for (size_t s = 0; s + 1 < m_stageCount; ++s) {
        for (size_t c = 0; c < m_channels; ++c) link[c] = m_links[s][c].data();
        const size_t n = m_stages[s].Produce(SIZE_MAX, link, 1);
        m_stages[s + 1].Push(link, 1, n);
    }
    // The last stage may have one more ready than is owed (a doubling gives
    // outputs in pairs): it keeps it for the next piece.
    return m_stages[m_stageCount - 1].Produce(static_cast<size_t>(owed), out, outStep);
}

}  // namespace tavel::media
