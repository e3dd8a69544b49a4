#include "medialib/resampler_stage.h"

#include <cmath>
#include <cstring>
#include <new>

#include "com/result.h"

namespace tavel::media {
namespace {

#include "medialib/resampler_2to1.inc"

// The band the 2:1 table meets (tools/design_2to1.py), in cycles per input frame.
constexpr double kTwoToOnePass = 0.91 * 0.25;
constexpr double kTwoToOneStop = 0.25;
constexpr double kTwoToOneAttenuationDb = 136.0;
constexpr size_t kTwoToOneWindow = 2 * kTwoToOneHalf + 2;  // its last tap 0, as a Kaiser phase's

bool TwoToOneServes(uint32_t inRateHz, uint32_t outRateHz, const FilterStage::Band& band) noexcept {
    return 2 * static_cast<uint64_t>(outRateHz) == inRateHz && band.passHz / inRateHz <= kTwoToOnePass &&
           band.stopHz / inRateHz >= kTwoToOneStop && band.attenuationDb <= kTwoToOneAttenuationDb;
}

constexpr double kPi = 3.14159265358979323846;

uint32_t Gcd(uint32_t a, uint32_t b) noexcept {
    while (b != 0) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The zeroth-order modified Bessel function of the first kind, by its series
// (for the window's arguments, up to 15, it has converged well before 64 terms).
double BesselI0(double x) noexcept {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 64; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// Kaiser's estimate: the window length that gives `attenuationDb` over a
// transition of `transition` cycles per sample, and the attenuation a window
// of `length` taps gives over it. A length rounded up to a multiple of 16 is
// used to the full: its window is made for the attenuation of its length.
double KaiserLength(double attenuationDb, double transition) noexcept {
    return (attenuationDb - 7.95) / (2.285 * 2.0 * kPi * transition) + 1.0;
}
double KaiserAttenuation(size_t length, double transition) noexcept {
    return 7.95 + 2.285 * 2.0 * kPi * transition * (static_cast<double>(length) - 1.0);
}
double KaiserBeta(double attenuationDb) noexcept { return 0.1102 * (attenuationDb - 8.7); }

size_t PolyphaseTaps(double transition, double attenuationDb) noexcept {
    return (static_cast<size_t>(std::ceil(KaiserLength(attenuationDb, transition))) + 15) / 16 * 16;
}

// A half-band filter of 4 P - 1 taps has P pairs of taps besides its centre.
size_t HalfBandPairs(double transition, double attenuationDb) noexcept {
    return static_cast<size_t>(std::ceil((KaiserLength(attenuationDb, transition) + 1.0) / 4.0));
}

// The filter: a sinc cut off at `cutoff` (cycles per input frame) under a
// Kaiser window of `taps` taps.
struct Design {
    size_t taps;
    double cutoff;
    double beta;
    // The window as a polynomial in v = 1 - u^2 (u the tap's place, -1..1):
    // I0(beta sqrt(v)) / I0(beta) = sum of window[k] v^k, the Bessel series
    // term by term. Evaluated by Horner's rule, a multiply and an add a term,
    // where the series would need a division and a test at every term and
    // setting up a long filter spent most of its time there.
    static constexpr int kMaxTerms = 64;
    double window[kMaxTerms];
    int terms;
    void SetBeta(double b) noexcept {
        beta = b;
        const double q = b * b / 4.0;
        const double i0 = BesselI0(b);
        double term = 1.0;
        window[0] = 1.0 / i0;
        terms = 1;
        // Until a term is negligible at v = 1, where every term is largest.
        for (int k = 1; k < kMaxTerms; ++k) {
            term *= q / (static_cast<double>(k) * k);
            window[k] = term / i0;
            terms = k + 1;
            if (term < i0 * 1e-18) break;
        }
    }
    double Window(double v) const noexcept {
        double w = window[terms - 1];
        for (int k = terms - 2; k >= 0; --k) w = w * v + window[k];
        return w;
    }
};

// Phase `phase` (0..1) of the filter, normalised to a DC gain of 1: tap j
// weighs input (k + j) for an output at k + taps / 2 - 1 + phase. `scratch`
// holds 3 x taps doubles.
void EvaluateRow(const Design& d, double phase, const kernels::Set& k, double* scratch, float* row) noexcept {
    const double half = d.taps / 2.0;
    double* sinc = scratch;
    double* v = scratch + d.taps;
    double* w = scratch + 2 * d.taps;
    // sin(pi x) for x = 2 cutoff t, t falling by 1 a tap: turned by a fixed
    // angle from tap to tap, and taken afresh every 32 taps so that the
    // rounding of the turns stays far below the coefficients' own.
    const double step = kPi * 2.0 * d.cutoff;
    const double turnCos = std::cos(step), turnSin = std::sin(step);
    double sine = 0.0, cosine = 1.0;
    for (size_t j = 0; j < d.taps; ++j) {
        const double t = phase + half - 1.0 - static_cast<double>(j);
        if (j % 32 == 0) {
            sine = std::sin(kPi * 2.0 * d.cutoff * t);
            cosine = std::cos(kPi * 2.0 * d.cutoff * t);
        } else {
            // sin(a - b) and cos(a - b) from those of a.
            const double s = sine * turnCos - cosine * turnSin;
            cosine = cosine * turnCos + sine * turnSin;
            sine = s;
        }
        const double u = t / half;
        const double x = 2.0 * d.cutoff * t;
        // Beyond the window's ends the tap is 0 (v < 0 marks it).
        sinc[j] = std::fabs(x) < 1e-12 ? 1.0 : sine / (kPi * x);
        v[j] = std::fabs(u) < 1.0 ? 1.0 - u * u : -1.0;
    }
    // The window's polynomial, on the wide loops where there are.
    k.polynomial(d.window, d.terms, v, d.taps, w);
    double sum = 0.0;
    for (size_t j = 0; j < d.taps; ++j) {
        const double c = v[j] < 0.0 ? 0.0 : 2.0 * d.cutoff * sinc[j] * w[j];
        scratch[j] = c;
        sum += c;
    }
    for (size_t j = 0; j < d.taps; ++j) row[j] = static_cast<float>(scratch[j] / sum);
}

// Phase 1 - p is phase p reversed (the filter is even), so the table's second
// half is copied from its first.
void Mirror(const float* from, size_t taps, float* to) noexcept {
    for (size_t j = 0; j < taps; ++j) to[taps - 1 - j] = from[j];
}

// Rows start on cache lines (taps are a multiple of 16), so that no load of
// coefficients straddles two.
float* Aligned64(std::unique_ptr<float[]>& store, size_t floats) noexcept {
    store.reset(new (std::nothrow) float[floats + 16]);
    if (!store) return nullptr;
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(store.get()) + 63) & ~uintptr_t{63});
}

// The P weights beside the centre of a half-band filter of 4 P - 1 taps
// (cut off at a quarter of its rate, so the taps at even distances from the
// centre are 0), at distances 1, 3, 5, ... from it, scaled to sum to `total`.
void HalfBandWeights(size_t pairs, double transition, double attenuationDb, double total, double* g) noexcept {
    Design d;
    d.taps = 4 * pairs - 1;
    d.cutoff = 0.25;
    d.SetBeta(KaiserBeta(KaiserAttenuation(d.taps, transition)));
    const double half = d.taps / 2.0;
    double sum = 0.0;
    for (size_t q = 0; q < pairs; ++q) {
        const double t = 2.0 * static_cast<double>(q) + 1.0;
        const double u = t / half;
        // sin(pi t / 2) is +-1 at odd t.
        const double sine = (q % 2 == 0) ? 1.0 : -1.0;
        g[q] = sine / (kPi * t / 2.0) * d.Window(1.0 - u * u);
        sum += g[q];
    }
    for (size_t q = 0; q < pairs; ++q) g[q] *= total / sum;
}

}  // namespace

// What the loops cost (resampler_kernels.h), relative to a multiply-add of
// a row against input it reads unaligned, measured with AVX-512 on this
// library's benchmark (the loads of input that straddle two cache lines set
// their pace): rows whose outputs share input loads (phases that start at the
// same input frame, going up by 1.5 or more), shifted rows over aligned input
// (2:1), and pairs of taps over streams.
namespace {
constexpr double kSharedRowCost = 0.65;
constexpr double kShiftedRowCost = 0.5;
constexpr double kPairCost = 1.7;
}  // namespace

double FilterStage::CostPolyphase(uint32_t inRateHz, uint32_t outRateHz, const Band& band) noexcept {
    if (TwoToOneServes(inRateHz, outRateHz, band)) return (kTwoToOneWindow + 16) * kShiftedRowCost;
    const double transition = (band.stopHz - band.passHz) / inRateHz;
    const double taps = static_cast<double>(PolyphaseTaps(transition, band.attenuationDb));
    const uint32_t g = Gcd(inRateHz, outRateHz);
    const uint32_t l = outRateHz / g, m = inRateHz / g;
    if (l == 1 && m == 2) return (taps + 16) * kShiftedRowCost;
    if (l == 1 && m <= kMaxStreams) return taps / 2 * kPairCost;
    // An interpolated phase is a blend of four rows, then the row itself.
    const bool exact = l <= kMaxExactPhases && static_cast<double>(l) * taps <= kMaxTableFloats;
    const double row = l >= 1.5 * m ? taps * kSharedRowCost : taps;
    return exact ? row : row + 4.0 * taps;
}

double FilterStage::CostHalfBandDown(uint32_t inRateHz, double passHz, double attenuationDb) noexcept {
    const double transition = 0.5 - 2.0 * passHz / inRateHz;
    if (transition <= 0.0) return 1e300;
    // The pairs beside the centre, and the centre.
    return (static_cast<double>(HalfBandPairs(transition, attenuationDb)) + 1.0) * kPairCost;
}

double FilterStage::CostHalfBandUp(uint32_t outRateHz, double passHz, double attenuationDb) noexcept {
    const double transition = 0.5 - 2.0 * passHz / outRateHz;
    if (transition <= 0.0) return 1e300;
    // Every other output is a copy.
    return static_cast<double>(HalfBandPairs(transition, attenuationDb)) / 2.0 * kPairCost;
}

double FilterStage::DelayPolyphase(uint32_t inRateHz, uint32_t outRateHz, const Band& band) noexcept {
    if (TwoToOneServes(inRateHz, outRateHz, band)) return kTwoToOneWindow / 2.0;
    return PolyphaseTaps((band.stopHz - band.passHz) / inRateHz, band.attenuationDb) / 2.0;
}

double FilterStage::DelayHalfBand(uint32_t higherRateHz, double passHz, double attenuationDb, bool doubling) noexcept {
    const double transition = 0.5 - 2.0 * passHz / higherRateHz;
    if (transition <= 0.0) return 1e300;
    const size_t pairs = HalfBandPairs(transition, attenuationDb);
    // Doubling: P input frames; halving: 2 P - 1 input frames.
    return doubling ? static_cast<double>(pairs) : 2.0 * pairs - 1.0;
}

bool FilterStage::InitPolyphase(uint32_t inRateHz, uint32_t outRateHz, const Band& band) noexcept {
    ClearPairs();
    const uint32_t g = Gcd(inRateHz, outRateHz);
    m_l = outRateHz / g;
    m_m = inRateHz / g;
    if (TwoToOneServes(inRateHz, outRateHz, band)) {
        // 2:1 from the table: even about tap kTwoToOneHalf, as a Kaiser
        // phase 0 is about tap taps / 2 - 1.
        m_kind = Kind::kShifted;
        m_taps = kTwoToOneWindow;
        m_delay = m_taps / 2.0;
        float phase[kTwoToOneWindow] = {};
        for (size_t q = 0; q <= kTwoToOneHalf; ++q)
            phase[kTwoToOneHalf - q] = phase[kTwoToOneHalf + q] = kTwoToOneTaps[q];
        return SetShifted(phase, m_taps);
    }
    const double pass = band.passHz / inRateHz, stop = band.stopHz / inRateHz;
    const double transition = stop - pass;
    Design d;
    d.taps = m_taps = PolyphaseTaps(transition, band.attenuationDb);
    d.cutoff = (pass + stop) / 2.0;
    d.SetBeta(KaiserBeta(KaiserAttenuation(d.taps, transition)));
    m_delay = m_taps / 2.0;

    if (m_l == 1 && m_m == 2)
        m_kind = Kind::kShifted;
    else if (m_l == 1 && m_m <= kMaxStreams)
        m_kind = Kind::kStrided;
    else if (m_l <= kMaxExactPhases && static_cast<uint64_t>(m_l) * m_taps <= kMaxTableFloats)
        m_kind = Kind::kExact;
    else
        m_kind = Kind::kInterpolated;
    m_phases = static_cast<uint32_t>(std::ceil(kPhasesPerCycle * d.cutoff));
    if (m_phases < kMinInterpolatedPhases) m_phases = kMinInterpolatedPhases;
    // Interpolated: rows for phases -1/P .. (P + 1)/P, the cubic's outer points included.
    const bool onePhase = m_kind == Kind::kStrided || m_kind == Kind::kShifted;
    m_rows = m_kind == Kind::kInterpolated ? m_phases + 3 : onePhase ? 1 : m_l;
    m_rowTaps = m_taps;
    m_table = Aligned64(m_tableStore, m_rows * m_taps);
    m_row = Aligned64(m_rowStore, m_taps);
    if (!m_table || !m_row) return false;

    std::unique_ptr<double[]> scratch(new (std::nothrow) double[3 * m_taps]);
    if (!scratch) return false;
    const kernels::Set k = kernels::Best();
    if (m_kind == Kind::kInterpolated) {
        // Row i is phase (i - 1) / P; its mirror is row P + 2 - i.
        const size_t last = m_rows - 1;
        for (size_t i = 0; i <= last / 2; ++i)
            EvaluateRow(d, (static_cast<double>(i) - 1.0) / m_phases, k, scratch.get(), m_table + i * m_taps);
        for (size_t i = last / 2 + 1; i <= last; ++i) Mirror(m_table + (last - i) * m_taps, m_taps, m_table + i * m_taps);
    } else {
        // Row r is phase r / L; its mirror is row L - r (row 0 has none).
        EvaluateRow(d, 0.0, k, scratch.get(), m_table);
        for (size_t r = 1; r < m_rows && r <= m_l / 2; ++r)
            EvaluateRow(d, static_cast<double>(r) / m_l, k, scratch.get(), m_table + r * m_taps);
        for (size_t r = m_l / 2 + 1; r < m_rows; ++r) Mirror(m_table + (m_l - r) * m_taps, m_taps, m_table + r * m_taps);
    }
    if (m_kind == Kind::kShifted) {
        std::unique_ptr<float[]> phase(new (std::nothrow) float[m_taps]);
        if (!phase) return false;
        std::memcpy(phase.get(), m_table, m_taps * sizeof(float));
        return SetShifted(phase.get(), m_taps);
    }
    if (m_kind == Kind::kStrided) {
        // Phase 0 is even about tap taps / 2 - 1 and its last tap is 0 (the
        // window's end): pairs of the taps that weigh alike, the outermost
        // first, the centre (its own pair, at half its weight) last.
        const size_t centre = m_taps / 2 - 1;
        const HRESULT made = GuardExceptions([&]() -> HRESULT {
            m_pairWeights.assign(centre + 1, 0.0f);
            m_pairFirstTap.assign(centre + 1, 0);
            m_pairSecondTap.assign(centre + 1, 0);
            return S_OK;
        });
        if (FAILED(made)) return false;
        for (size_t q = 0; q < centre; ++q) {
            m_pairWeights[q] = m_table[q];
            m_pairFirstTap[q] = q;
            m_pairSecondTap[q] = 2 * centre - q;
        }
        m_pairWeights[centre] = m_table[centre] / 2;
        m_pairFirstTap[centre] = m_pairSecondTap[centre] = centre;
    }
    return true;
}

bool FilterStage::InitHalfBandDown(uint32_t inRateHz, double passHz, double attenuationDb) noexcept {
    ClearPairs();
    const double transition = 0.5 - 2.0 * passHz / inRateHz;
    if (transition <= 0.0) return false;
    const size_t pairs = HalfBandPairs(transition, attenuationDb);
    m_kind = Kind::kStrided;
    m_l = 1;
    m_m = 2;
    m_taps = 4 * pairs - 1;
    const size_t centre = 2 * pairs - 1;
    // The window ends with the last tap that is not 0: output n reads input up to 2 n.
    m_delay = static_cast<double>(m_taps - 1 - centre);
    m_rows = 0;
    m_rowTaps = 0;
    std::unique_ptr<double[]> g(new (std::nothrow) double[pairs]);
    if (!g) return false;
    // The centre weighs 1/2 and the pairs the other 1/2.
    HalfBandWeights(pairs, transition, attenuationDb, 0.25, g.get());
    const HRESULT made = GuardExceptions([&]() -> HRESULT {
        m_pairWeights.assign(pairs + 1, 0.0f);
        m_pairFirstTap.assign(pairs + 1, 0);
        m_pairSecondTap.assign(pairs + 1, 0);
        return S_OK;
    });
    if (FAILED(made)) return false;
    for (size_t i = 0; i < pairs; ++i) {
        const size_t q = pairs - 1 - i;  // the outermost first
        m_pairWeights[i] = static_cast<float>(g[q]);
        m_pairFirstTap[i] = centre - (2 * q + 1);
        m_pairSecondTap[i] = centre + (2 * q + 1);
    }
    m_pairWeights[pairs] = 0.25f;  // (x + x) / 4: exactly half the centre's input
    m_pairFirstTap[pairs] = m_pairSecondTap[pairs] = centre;
    return true;
}

bool FilterStage::InitHalfBandUp(uint32_t inRateHz, double passHz, double attenuationDb) noexcept {
    ClearPairs();
    const double transition = 0.5 - passHz / inRateHz;  // at twice the input rate
    if (transition <= 0.0) return false;
    const size_t pairs = HalfBandPairs(transition, attenuationDb);
    m_kind = Kind::kHalfBandUp;
    m_l = 2;
    m_m = 1;
    // Output pair n: input frame n - P as it is, then the frame between it and
    // the next, from the P input frames on either side.
    m_taps = 2 * pairs;
    m_delay = static_cast<double>(pairs);
    m_rows = 0;
    m_rowTaps = 0;
    std::unique_ptr<double[]> g(new (std::nothrow) double[pairs]);
    if (!g) return false;
    HalfBandWeights(pairs, transition, attenuationDb, 0.5, g.get());
    const HRESULT made = GuardExceptions([&]() -> HRESULT {
        m_pairWeights.assign(pairs, 0.0f);
        m_pairFirst.assign(pairs, 0);
        m_pairSecond.assign(pairs, 0);
        return S_OK;
    });
    if (FAILED(made)) return false;
    // Tap j of the window weighs input frame n - 2 P + 1 + j; pair q the two
    // at distance 2 q + 1 from the frame between n - P and n - P + 1.
    for (size_t i = 0; i < pairs; ++i) {
        const size_t q = pairs - 1 - i;  // the outermost first
        m_pairWeights[i] = static_cast<float>(g[q]);
        m_pairFirst[i] = static_cast<ptrdiff_t>(pairs - 1 - q);
        m_pairSecond[i] = static_cast<ptrdiff_t>(pairs + q);
    }
    return true;
}

bool FilterStage::SetShifted(const float* phase, size_t length) noexcept {
    // Row s holds the phase from column s on: for a window that starts s
    // frames after a 16-frame boundary, read from the boundary.
    m_rows = 16;
    m_rowTaps = (length + 15 + 15) / 16 * 16;
    m_table = Aligned64(m_tableStore, m_rows * m_rowTaps);
    if (!m_table) return false;
    std::memset(m_table, 0, m_rows * m_rowTaps * sizeof(float));
    for (size_t r = 0; r < m_rows; ++r) std::memcpy(m_table + r * m_rowTaps + r, phase, length * sizeof(float));
    return true;
}

void FilterStage::ClearPairs() noexcept {
    m_pairWeights.clear();
    m_pairFirstTap.clear();
    m_pairSecondTap.clear();
    m_pairFirst.clear();
    m_pairSecond.clear();
}

size_t FilterStage::TableFloats() const noexcept { return m_rows * m_rowTaps + m_pairWeights.size(); }

bool FilterStage::Prepare(size_t channels, size_t callFrames, const kernels::Set& kernels) noexcept {
    // Until this succeeds the stage holds no history, so a failed Prepare
    // leaves one whose Reset, Push and Produce do nothing.
    m_history = nullptr;
    m_channels = 0;
    m_kernels = kernels;
    // Besides a call's input, the history keeps a window, the frames to the
    // next output, the input of outputs held back for the next call, up to
    // 15 frames before a 16-frame boundary, and the pad of 0.
    const size_t step = m_m / m_l + 1;
    const size_t keep = m_taps + 4 * step + 8 + 16;
    m_capacity = (keep + callFrames + kPadFrames + 15) / 16 * 16;
    m_historyStore.reset(new (std::nothrow) float[channels * m_capacity + 16]);
    if (!m_historyStore) return false;
    float* aligned = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(m_historyStore.get()) + 63) & ~uintptr_t{63});
    std::memset(aligned, 0, channels * m_capacity * sizeof(float));
    const HRESULT reserved = GuardExceptions([&]() -> HRESULT {
        m_streams.clear();
        m_run.clear();
        if (m_kind == Kind::kStrided) {
            m_streams.reserve(keep + callFrames + 2 * m_m);
            m_pairFirst.assign(m_pairWeights.size(), 0);
            m_pairSecond.assign(m_pairWeights.size(), 0);
        }
        if (m_kind == Kind::kStrided || m_kind == Kind::kHalfBandUp) m_run.reserve((keep + callFrames) / m_m + 4);
        return S_OK;
    });
    if (FAILED(reserved)) return false;
    m_history = aligned;
    m_channels = channels;
    Reset();
    return true;
}

void FilterStage::Reset() noexcept {
    // Silence before the first input: a window less one frame of 0, and the pad.
    m_size = m_history ? m_taps - 1 : 0;
    for (size_t c = 0; c < m_channels; ++c) std::memset(Channel(c), 0, (m_size + kPadFrames) * sizeof(float));
    m_k = 0;
    m_phase = 0;
    m_evenDone = false;
}

size_t FilterStage::MaxOutputs(size_t inFrames) const noexcept {
    return static_cast<size_t>(static_cast<uint64_t>(inFrames) * m_l / m_m + 2);
}

void FilterStage::Push(const float* const* in, size_t inStep, size_t frames) noexcept {
    for (size_t c = 0; c < m_channels; ++c) {
        float* to = Channel(c) + m_size;
        if (inStep == 1) {
            std::memcpy(to, in[c], frames * sizeof(float));
        } else {
            const float* x = in[c];
            for (size_t f = 0; f < frames; ++f) to[f] = x[f * inStep];
        }
        std::memset(to + frames, 0, kPadFrames * sizeof(float));
    }
    m_size += frames;
}

size_t FilterStage::Produce(size_t maxFrames, float* const* out, size_t outStep) noexcept {
    if (m_channels == 0) return 0;
    const size_t available = m_size;
    size_t produced = 0;
    switch (m_kind) {
        case Kind::kShifted:
            produced = ProduceShifted(available, maxFrames, out, outStep);
            break;
        case Kind::kStrided:
            produced = ProduceStrided(available, maxFrames, out, outStep);
            break;
        case Kind::kHalfBandUp:
            produced = ProduceHalfBandUp(available, maxFrames, out, outStep);
            break;
        default:
            produced = ProducePhases(available, maxFrames, out, outStep);
            break;
    }
    // Drop the input no later output needs, a multiple of 16 frames, so the
    // frames keep their place within the aligned blocks.
    const size_t drop = (m_k < m_size ? m_k : m_size) / 16 * 16;
    if (drop > 0) {
        for (size_t c = 0; c < m_channels; ++c) {
            float* h = Channel(c);
            std::memmove(h, h + drop, (m_size - drop) * sizeof(float));
            std::memset(h + m_size - drop, 0, kPadFrames * sizeof(float));
        }
        m_size -= drop;
        m_k -= drop;
    }
    return produced;
}

size_t FilterStage::ProduceShifted(size_t available, size_t maxFrames, float* const* out, size_t outStep) noexcept {
    if (m_k + m_taps > available || maxFrames == 0) return 0;
    size_t total = (available - m_taps - m_k) / m_m + 1;
    if (total > maxFrames) total = maxFrames;
    // One channel after the other: outputs of a channel share the rows'
    // loads (outputs 8 apart have the same row), which serves more outputs
    // than sharing them among channels.
    for (size_t c = 0; c < m_channels; ++c) m_kernels.twoToOne(m_table, m_rowTaps, m_k, total, Channel(c), out[c], outStep);
    m_k += total * m_m;
    return total;
}

size_t FilterStage::ProduceStrided(size_t available, size_t maxFrames, float* const* out, size_t outStep) noexcept {
    if (m_k + m_taps > available || maxFrames == 0) return 0;
    size_t count = (available - m_taps - m_k) / m_m + 1;
    if (count > maxFrames) count = maxFrames;
    // Stream r holds history[k + r + M n], `length` long; tap j reads stream
    // j mod M from n = j / M on.
    const size_t span = available - m_k;
    const size_t length = (span + m_m - 1) / m_m;
    const size_t pairs = m_pairWeights.size();
    for (size_t q = 0; q < pairs; ++q) {
        const size_t a = m_pairFirstTap[q], b = m_pairSecondTap[q];
        m_pairFirst[q] = static_cast<ptrdiff_t>((a % m_m) * length + a / m_m);
        m_pairSecond[q] = static_cast<ptrdiff_t>((b % m_m) * length + b / m_m);
    }
    m_streams.resize(m_m * length);  // within the reserve
    if (outStep != 1) m_run.resize(count);
    for (size_t c = 0; c < m_channels; ++c) {
        const float* h = Channel(c) + m_k;
        float* split = m_streams.data();
        for (uint32_t r = 0; r < m_m; ++r) {
            float* s = split + r * length;
            size_t n = 0;
            for (size_t at = r; at < span; at += m_m) s[n++] = h[at];
            for (; n < length; ++n) s[n] = 0.0f;  // past the input: read by no output
        }
        float* y = outStep == 1 ? out[c] : m_run.data();
        m_kernels.pairs(m_pairWeights.data(), pairs, split, m_pairFirst.data(), m_pairSecond.data(), count, y);
        if (outStep != 1) {
            float* o = out[c];
            for (size_t i = 0; i < count; ++i) o[i * outStep] = m_run[i];
        }
    }
    m_k += count * m_m;
    return count;
}

size_t FilterStage::ProduceHalfBandUp(size_t available, size_t maxFrames, float* const* out, size_t outStep) noexcept {
    const size_t half = m_taps / 2;
    // Output pairs whose window the input holds, from the one at m_k on.
    const size_t ready = m_k + m_taps <= available ? available - m_taps - m_k + 1 : 0;
    if (ready == 0 || maxFrames == 0) return 0;
    // The pair begun in the last call first, then whole pairs, then maybe the
    // first of one more.
    const size_t first = m_evenDone ? 1 : 0;
    size_t whole = (maxFrames - first) / 2;
    if (whole > ready - first) whole = ready - first;
    const bool lastEven = first + whole < ready && first + 2 * whole < maxFrames;
    const size_t odds = first + whole;
    m_run.resize(odds);  // within the reserve
    const size_t pairs = m_pairWeights.size();
    for (size_t c = 0; c < m_channels; ++c) {
        const float* h = Channel(c);
        m_kernels.pairs(m_pairWeights.data(), pairs, h + m_k, m_pairFirst.data(), m_pairSecond.data(), odds, m_run.data());
        const float* even = h + m_k + half - 1;
        float* o = out[c];
        size_t at = 0;
        if (first) o[(at++) * outStep] = m_run[0];
        for (size_t i = first; i < odds; ++i) {
            o[(at++) * outStep] = even[i];
            o[(at++) * outStep] = m_run[i];
        }
        if (lastEven) o[at * outStep] = even[odds];
    }
    m_k += odds;
    m_evenDone = lastEven;
    return first + 2 * whole + (lastEven ? 1 : 0);
}

size_t FilterStage::ProducePhases(size_t available, size_t maxFrames, float* const* out, size_t outStep) noexcept {
    size_t produced = 0;
    size_t k = m_k;
    // phase + M < 2^32 (both are below 2^31), and the step needs no division.
    uint32_t phase = m_phase;
    const uint32_t stepFrames = m_m / m_l, stepPhase = m_m % m_l;
    auto advance = [&] {
        k += stepFrames;
        phase += stepPhase;
        if (phase >= m_l) {
            phase -= m_l;
            ++k;
        }
    };
    if (m_kind == Kind::kExact) {
        // Every output this call completes: the last one's first tap is at
        // most available - taps (k + floor((phase + (n - 1) M) / L) for the n-th).
        if (k + m_taps > available || maxFrames == 0) return 0;
        const uint64_t room = available - m_taps - k;  // the last first tap's distance from k
        uint64_t total = ((room + 1) * m_l - phase - 1) / m_m + 1;
        if (total > maxFrames) total = maxFrames;
        constexpr size_t kRun = 64;
        size_t firsts[kRun];
        // Outputs r, r + L, r + 2L, ... have the same phase and first taps M
        // apart. Going through the phases in turn reads each row once per
        // call and channel rather than once per output, while the channel's
        // input of the call stays close to the processor (a piece is at most
        // kReservedCallFrames frames); one channel after the other, so that
        // only one channel's input needs to stay close.
        // Going up, neighbouring phases often start at the same input frame
        // (22050 -> 48000: two or three of them at each): such a group goes
        // together, each load of input serving all its rows.
        const uint64_t passes = total < m_l ? total : m_l;
        const float* rows[kernels::kMaxGroupRows];
        float* y[kernels::kMaxGroupRows];
        for (size_t c = 0; c < m_channels; ++c) {
            const float* x = Channel(c);
            size_t kr = k;
            uint32_t pr = phase;
            for (uint64_t r = 0; r < passes;) {
                size_t groups = 0;
                size_t kn = kr;
                uint32_t pn = pr;
                do {
                    rows[groups++] = m_table + static_cast<size_t>(pn) * m_taps;
                    kn += stepFrames;
                    pn += stepPhase;
                    if (pn >= m_l) {
                        pn -= m_l;
                        ++kn;
                    }
                } while (groups < kernels::kMaxGroupRows && r + groups < passes && kn == kr);
                // Phase r + g has `count` outputs, or one more (the first ones).
                const uint64_t count = (total - (r + groups - 1) + m_l - 1) / m_l;
                for (uint64_t t0 = 0; t0 < count; t0 += kRun) {
                    const size_t n = static_cast<size_t>(count - t0 < kRun ? count - t0 : kRun);
                    for (size_t i = 0; i < n; ++i) firsts[i] = static_cast<size_t>(kr + (t0 + i) * m_m);
                    for (size_t g = 0; g < groups; ++g) y[g] = out[c] + static_cast<size_t>(r + g + t0 * m_l) * outStep;
                    if (groups == 1)
                        m_kernels.rowRun(rows[0], m_taps, firsts, n, &x, 1, y, static_cast<size_t>(m_l) * outStep);
                    else
                        m_kernels.groupRun(rows, groups, m_taps, firsts, n, x, y, static_cast<size_t>(m_l) * outStep);
                }
                for (size_t g = 0; g < groups; ++g) {
                    if ((total - (r + g) + m_l - 1) / m_l == count) continue;
                    firsts[0] = static_cast<size_t>(kr + count * m_m);
                    y[0] = out[c] + static_cast<size_t>(r + g + count * m_l) * outStep;
                    m_kernels.rowRun(rows[g], m_taps, firsts, 1, &x, 1, y, outStep);
                }
                r += groups;
                kr = kn;
                pr = pn;
            }
        }
        // Where the output after the last one starts.
        const uint64_t steps = static_cast<uint64_t>(m_phase) + total * m_m;
        m_k = m_k + static_cast<size_t>(steps / m_l);
        m_phase = static_cast<uint32_t>(steps % m_l);
        return static_cast<size_t>(total);
    }
    constexpr size_t kGroup = kernels::kMaxRunChannels;
    const float* x[kGroup];
    float y[kGroup];
    while (k + m_taps <= available && produced < maxFrames) {
        // Position (row + mu) / P between rows, from the four around it.
        const uint64_t scaled = static_cast<uint64_t>(phase) * m_phases;
        const size_t row = static_cast<size_t>(scaled / m_l);
        const double mu = static_cast<double>(scaled % m_l) / m_l;
        const float w[4] = {static_cast<float>(-mu * (mu - 1.0) * (mu - 2.0) / 6.0),
                            static_cast<float>((mu + 1.0) * (mu - 1.0) * (mu - 2.0) / 2.0),
                            static_cast<float>(-(mu + 1.0) * mu * (mu - 2.0) / 2.0),
                            static_cast<float>((mu + 1.0) * mu * (mu - 1.0) / 6.0)};
        m_kernels.blend(m_table + row * m_taps, m_taps, w, m_row);
        for (size_t first = 0; first < m_channels; first += kGroup) {
            const size_t n = m_channels - first < kGroup ? m_channels - first : kGroup;
            for (size_t i = 0; i < n; ++i) x[i] = Channel(first + i) + k;
            m_kernels.dot(m_row, m_taps, x, n, y);
            for (size_t i = 0; i < n; ++i) out[first + i][produced * outStep] = y[i];
        }
        ++produced;
        advance();
    }
    m_k = k;
    m_phase = phase;
    return produced;
}

}  // namespace tavel::media
