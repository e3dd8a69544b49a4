#include "medialib/resampler.h"

#include <cmath>
#include <cstring>
#include <new>

#include "com/result.h"


namespace tavel::media {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAttenuationDb = 130.0;
constexpr double kPassFraction = 0.915;  // of the lower Nyquist frequency

uint32_t Gcd(uint32_t a, uint32_t b) noexcept {
    while (b != 0) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The zeroth-order modified Bessel function of the first kind, by its series
// (for the window's arguments, up to 13.4, it has converged well before 64 terms).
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
// weighs input (k + j) for an output at k + taps / 2 - 1 + phase.
void EvaluateRow(const Design& d, double phase, double* scratch, float* row) noexcept {
    const double half = d.taps / 2.0;
    double sum = 0.0;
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
        double v = 0.0;
        if (std::fabs(u) < 1.0) {
            const double x = 2.0 * d.cutoff * t;
            const double sinc = std::fabs(x) < 1e-12 ? 1.0 : sine / (kPi * x);
            v = 2.0 * d.cutoff * sinc * d.Window(1.0 - u * u);
        }
        scratch[j] = v;
        sum += v;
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

}  // namespace

size_t Resampler::TapsFor(uint32_t inRateHz, uint32_t outRateHz) noexcept {
    // The transition band in cycles per input sample, and the Kaiser length for it.
    const double lowNyquist = (inRateHz < outRateHz ? inRateHz : outRateHz) / 2.0;
    const double passEdge = kPassFraction * lowNyquist / inRateHz;
    const double stopEdge = lowNyquist / inRateHz;
    const double transition = stopEdge - passEdge;
    const double length = (kAttenuationDb - 7.95) / (2.285 * 2.0 * kPi * transition) + 1.0;
    return (static_cast<size_t>(std::ceil(length)) + 15) / 16 * 16;
}

bool Resampler::Init(uint32_t inRateHz, uint32_t outRateHz, size_t channels) noexcept {
    // Until Init succeeds the resampler holds no history, so a failed Init
    // leaves one whose Reset and Process do nothing (neither allocates).
    m_history.clear();
    if (inRateHz == 0 || outRateHz == 0 || channels == 0) return false;
    const uint32_t g = Gcd(inRateHz, outRateHz);
    m_l = outRateHz / g;
    m_m = inRateHz / g;
    m_channels = channels;
    m_kernels = kernels::Best();

    // Band edges in cycles per input sample.
    const double lowNyquist = (inRateHz < outRateHz ? inRateHz : outRateHz) / 2.0;
    const double passEdge = kPassFraction * lowNyquist / inRateHz;
    const double stopEdge = lowNyquist / inRateHz;
    Design d;
    d.cutoff = (passEdge + stopEdge) / 2.0;
    d.SetBeta(0.1102 * (kAttenuationDb - 8.7));
    d.taps = m_taps = TapsFor(inRateHz, outRateHz);

    if (m_l == 1 && m_m <= kMaxStreams)
        m_mode = Mode::kStrided;
    else if (m_l <= kMaxExactPhases && static_cast<uint64_t>(m_l) * m_taps <= kMaxTableFloats)
        m_mode = Mode::kExact;
    else
        m_mode = Mode::kInterpolated;
    m_phases = static_cast<uint32_t>(std::ceil(kPhasesPerCycle * d.cutoff));
    if (m_phases < kMinInterpolatedPhases) m_phases = kMinInterpolatedPhases;
    // Interpolated: rows for phases -1/P .. (P + 1)/P, the cubic's outer points included.
    m_rows = m_mode == Mode::kInterpolated ? m_phases + 3 : m_l;
    m_table = Aligned64(m_tableStore, m_rows * m_taps);
    m_row = Aligned64(m_rowStore, m_taps);
    if (!m_table || !m_row) return false;
    if (m_mode == Mode::kStrided) {
        const size_t pairs = m_taps / 2;
        m_pairWeights.reset(new (std::nothrow) float[pairs]);
        m_pairFirst.reset(new (std::nothrow) size_t[pairs]);
        m_pairSecond.reset(new (std::nothrow) size_t[pairs]);
        if (!m_pairWeights || !m_pairFirst || !m_pairSecond) return false;
    }

    std::unique_ptr<double[]> scratch(new (std::nothrow) double[m_taps]);
    if (!scratch) return false;
    if (m_mode == Mode::kInterpolated) {
        // Row i is phase (i - 1) / P; its mirror is row P + 2 - i.
        const size_t last = m_rows - 1;
        for (size_t i = 0; i <= last / 2; ++i)
            EvaluateRow(d, (static_cast<double>(i) - 1.0) / m_phases, scratch.get(), m_table + i * m_taps);
        for (size_t i = last / 2 + 1; i <= last; ++i) Mirror(m_table + (last - i) * m_taps, m_taps, m_table + i * m_taps);
    } else {
        // Row r is phase r / L; its mirror is row L - r (row 0 has none).
        EvaluateRow(d, 0.0, scratch.get(), m_table);
        for (size_t r = 1; r <= m_l / 2; ++r)
            EvaluateRow(d, static_cast<double>(r) / m_l, scratch.get(), m_table + r * m_taps);
        for (size_t r = m_l / 2 + 1; r < m_l; ++r) Mirror(m_table + (m_l - r) * m_taps, m_taps, m_table + r * m_taps);
    }
    if (m_mode == Mode::kStrided) {
        // Phase 0 is even about tap taps / 2 - 1 and its last tap is 0 (the
        // window's end): the weights of the pairs of taps that weigh alike.
        const size_t centre = m_taps / 2 - 1;
        for (size_t q = 0; q < centre; ++q) m_pairWeights[q] = m_table[q];
        m_pairWeights[centre] = m_table[centre] / 2;
        for (size_t q = 0; q < centre; ++q) m_table[2 * centre - q] = m_table[q];
        m_table[m_taps - 1] = 0.0f;
    }

    const HRESULT reserved = GuardExceptions([&]() -> HRESULT {
        m_history.assign(channels, std::vector<float>());
        for (auto& h : m_history) h.reserve(m_taps + kReservedCallFrames);
        m_streams.clear();
        m_run.clear();
        if (m_mode == Mode::kStrided) {
            m_streams.reserve(m_taps + kReservedCallFrames + 2 * kMaxStreams);
            m_run.reserve((m_taps + kReservedCallFrames) / m_m + 2);
        }
        return S_OK;
    });
    if (FAILED(reserved)) {
        m_history.clear();
        return false;
    }
    Reset();
    return true;
}

void Resampler::Reset() noexcept {
    for (auto& h : m_history) h.assign(m_taps - 1, 0.0f);  // within the reserved capacity
    m_k = 0;
    m_phase = 0;
}

uint64_t Resampler::Bound(uint64_t heldFrames, uint64_t inFrames, uint32_t l, uint32_t m) noexcept {
    // Saturates instead of wrapping: the answer only ever grows with the input.
    if (inFrames > UINT64_MAX - heldFrames) return UINT64_MAX;
    const uint64_t available = heldFrames + inFrames;
    if (available > (UINT64_MAX - 2) / l) return UINT64_MAX;
    return available * l / m + 2;
}

uint64_t Resampler::MaxOutputFrames(uint64_t inFrames) const noexcept {
    return Bound(m_history.empty() ? 0 : m_history[0].size(), inFrames, m_l, m_m);
}

uint64_t Resampler::MaxOutputFramesFresh(uint32_t inRateHz, uint32_t outRateHz, uint64_t inFrames) noexcept {
    if (inRateHz == 0 || outRateHz == 0) return 0;
    const uint32_t g = Gcd(inRateHz, outRateHz);
    return Bound(TapsFor(inRateHz, outRateHz) - 1, inFrames, outRateHz / g, inRateHz / g);
}

size_t Resampler::ProduceStrided(size_t available, float* const* out, size_t outStep) noexcept {
    if (m_k + m_taps > available) return 0;
    const size_t count = (available - m_taps - m_k) / m_m + 1;
    // Stream r holds history[k + r + M n], `length` long; tap j reads stream
    // j mod M from n = j / M on.
    const size_t span = available - m_k;
    const size_t length = (span + m_m - 1) / m_m;
    const size_t centre = m_taps / 2 - 1;
    for (size_t q = 0; q <= centre; ++q) {
        const size_t mirror = 2 * centre - q;
        m_pairFirst[q] = (q % m_m) * length + q / m_m;
        m_pairSecond[q] = (mirror % m_m) * length + mirror / m_m;
    }
    for (size_t c = 0; c < m_channels; ++c) {
        const float* h = m_history[c].data() + m_k;
        float* split = m_streams.data();
        for (uint32_t r = 0; r < m_m; ++r) {
            float* s = split + r * length;
            size_t n = 0;
            for (size_t at = r; at < span; at += m_m) s[n++] = h[at];
        }
        if (outStep == 1) {
            m_kernels.strided(m_pairWeights.get(), m_taps / 2, split, m_pairFirst.get(), m_pairSecond.get(), count, out[c]);
        } else {
            m_kernels.strided(m_pairWeights.get(), m_taps / 2, split, m_pairFirst.get(), m_pairSecond.get(), count,
                              m_run.data());
            float* o = out[c];
            for (size_t i = 0; i < count; ++i) o[i * outStep] = m_run[i];
        }
    }
    m_k += count * m_m;
    return count;
}

size_t Resampler::ProducePhases(size_t available, float* const* out, size_t outStep) noexcept {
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
    if (m_mode == Mode::kExact) {
        // Every output this call completes: the last one's first tap is at
        // most available - taps (k + floor((phase + (n - 1) M) / L) for the n-th).
        if (k + m_taps > available) return 0;
        const uint64_t room = available - m_taps - k;  // the last first tap's distance from k
        const uint64_t total = ((room + 1) * m_l - phase - 1) / m_m + 1;
        const float* x[kernels::kMaxRunChannels];
        float* y[kernels::kMaxRunChannels];
        constexpr size_t kRun = 64;
        uint32_t rows[kRun];
        size_t firsts[kRun];
        // Runs of outputs that share a row of the table: outputs r, r + L,
        // r + 2L, ... have the same phase and first taps M apart. Going
        // through the phases in turn reads each row once per call rather than
        // once per output, while the input stays close; with many channels the
        // input no longer fits near the processor, and consecutive outputs
        // (which share it) go together instead.
        const bool byPhase = m_channels * available * sizeof(float) <= kPhaseMajorBytes;
        const uint64_t outStride = byPhase ? m_l : 1;  // between the outputs of one run
        const uint64_t passes = byPhase ? (total < m_l ? total : m_l) : 1;
        for (uint64_t r = 0; r < passes; ++r) {
            const uint64_t count = byPhase ? (total - r + m_l - 1) / m_l : total;
            for (uint64_t t0 = 0; t0 < count; t0 += kRun) {
                const size_t n = static_cast<size_t>(count - t0 < kRun ? count - t0 : kRun);
                if (byPhase) {
                    for (size_t i = 0; i < n; ++i) {
                        rows[i] = phase;
                        firsts[i] = static_cast<size_t>(k + (t0 + i) * m_m);
                    }
                } else {
                    for (size_t i = 0; i < n; ++i) {
                        rows[i] = phase;
                        firsts[i] = k;
                        advance();
                    }
                }
                const size_t at = static_cast<size_t>(produced + r + t0 * outStride);
                for (size_t first = 0; first < m_channels; first += kernels::kMaxRunChannels) {
                    const size_t group = m_channels - first < kernels::kMaxRunChannels ? m_channels - first
                                                                                         : kernels::kMaxRunChannels;
                    for (size_t i = 0; i < group; ++i) {
                        x[i] = m_history[first + i].data();
                        y[i] = out[first + i] + at * outStep;
                    }
                    m_kernels.phases(m_table, m_taps, rows, firsts, n, x, group, y,
                                     static_cast<size_t>(outStride) * outStep);
                }
            }
            if (byPhase) advance();
        }
        // Where the output after the last one starts.
        const uint64_t steps = static_cast<uint64_t>(m_phase) + total * m_m;
        m_k = m_k + static_cast<size_t>(steps / m_l);
        m_phase = static_cast<uint32_t>(steps % m_l);
        return static_cast<size_t>(total);
    }
    constexpr size_t kGroup = 8;
    const float* x[kGroup];
    float y[kGroup];
    while (k + m_taps <= available) {
        const float* c = m_table + static_cast<size_t>(phase) * m_taps;
        if (m_mode == Mode::kInterpolated) {
            // Position (row + mu) / P between rows, from the four around it.
            const uint64_t scaled = static_cast<uint64_t>(phase) * m_phases;
            const size_t row = static_cast<size_t>(scaled / m_l);
            const double mu = static_cast<double>(scaled % m_l) / m_l;
            const float w[4] = {static_cast<float>(-mu * (mu - 1.0) * (mu - 2.0) / 6.0),
                                static_cast<float>((mu + 1.0) * (mu - 1.0) * (mu - 2.0) / 2.0),
                                static_cast<float>(-(mu + 1.0) * mu * (mu - 2.0) / 2.0),
                                static_cast<float>((mu + 1.0) * mu * (mu - 1.0) / 6.0)};
            m_kernels.blend(m_table + row * m_taps, m_taps, w, m_row);
            c = m_row;
        }
        for (size_t first = 0; first < m_channels; first += kGroup) {
            const size_t n = m_channels - first < kGroup ? m_channels - first : kGroup;
            for (size_t i = 0; i < n; ++i) x[i] = m_history[first + i].data() + k;
            m_kernels.dot(c, m_taps, x, n, y);
            for (size_t i = 0; i < n; ++i) out[first + i][produced * outStep] = y[i];
        }
        ++produced;
        advance();
    }
    m_k = k;
    m_phase = phase;
    return produced;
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
    if (m_history.empty()) return 0;
    const size_t before = m_history[0].size();
    const HRESULT grown = GuardExceptions([&]() -> HRESULT {
        for (size_t c = 0; c < m_channels; ++c) {
            std::vector<float>& h = m_history[c];
            if (inStep == 1) {
                h.insert(h.end(), in[c], in[c] + inFrames);
            } else {
                h.resize(before + inFrames);
                const float* x = in[c];
                float* to = h.data() + before;
                for (size_t f = 0; f < inFrames; ++f) to[f] = x[f * inStep];
            }
        }
        // The split input: every stream rounded up, and the run of outputs;
        // within the reserve for calls up to kReservedCallFrames.
        if (m_mode == Mode::kStrided) {
            m_streams.resize(before + inFrames + 2 * m_m);
            if (outStep != 1) m_run.resize((before + inFrames) / m_m + 2);
        }
        return S_OK;
    });
    if (FAILED(grown)) {
        for (auto& h : m_history) h.resize(before);
        return SIZE_MAX;
    }
    const size_t available = m_history[0].size();
    const size_t produced =
        m_mode == Mode::kStrided ? ProduceStrided(available, out, outStep) : ProducePhases(available, out, outStep);
    // Drop the input no later output needs; what stays starts at the next first tap.
    const size_t drop = m_k < available ? m_k : available;
    for (auto& h : m_history) h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(drop));
    m_k -= drop;
    return produced;
}

}  // namespace tavel::media
