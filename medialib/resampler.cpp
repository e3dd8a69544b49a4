#include "medialib/resampler.h"

#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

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

// The zeroth-order modified Bessel function of the first kind, by its series.
double BesselI0(double x) noexcept {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

}  // namespace

size_t Resampler::TapsFor(uint32_t inRateHz, uint32_t outRateHz) noexcept {
    // The transition band in cycles per input sample, and the Kaiser length for it.
    const double lowNyquist = (inRateHz < outRateHz ? inRateHz : outRateHz) / 2.0;
    const double passEdge = kPassFraction * lowNyquist / inRateHz;
    const double stopEdge = lowNyquist / inRateHz;
    const double transition = stopEdge - passEdge;
    const double length = (kAttenuationDb - 7.95) / (2.285 * 2.0 * kPi * transition) + 1.0;
    return (static_cast<size_t>(std::ceil(length)) + 7) / 8 * 8;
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

    // Band edges in cycles per input sample.
    const double lowNyquist = (inRateHz < outRateHz ? inRateHz : outRateHz) / 2.0;
    const double passEdge = kPassFraction * lowNyquist / inRateHz;
    const double stopEdge = lowNyquist / inRateHz;
    const double cutoff = (passEdge + stopEdge) / 2.0;
    const double beta = 0.1102 * (kAttenuationDb - 8.7);
    m_taps = TapsFor(inRateHz, outRateHz);

    m_interpolated = m_l > kMaxExactPhases || static_cast<uint64_t>(m_l) * m_taps > kMaxTableFloats;
    const double down = inRateHz > outRateHz ? static_cast<double>(inRateHz) / outRateHz : 1.0;
    m_phases = static_cast<uint32_t>(std::ceil(kInterpolatedPhases / down));
    if (m_phases < kMinInterpolatedPhases) m_phases = kMinInterpolatedPhases;
    m_rows = m_interpolated ? m_phases + 1 : m_l;
    const double phaseStep = 1.0 / (m_interpolated ? m_phases : m_l);
    m_tableStore.reset(new (std::nothrow) float[m_rows * m_taps + 4]);
    if (!m_tableStore) return false;
    m_table = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(m_tableStore.get()) + 15) & ~uintptr_t{15});

    const double half = m_taps / 2.0;
    const double i0Beta = BesselI0(beta);
    std::vector<double> row;
    try {
        row.resize(m_taps);
    } catch (...) {
        return false;
    }
    for (size_t r = 0; r < m_rows; ++r) {
        // Tap j of phase r weighs input (k + j) for an output at k + half - 1 + phase.
        const double phase = r * phaseStep;
        double sum = 0.0;
        for (size_t j = 0; j < m_taps; ++j) {
            const double t = phase + half - 1.0 - static_cast<double>(j);
            const double x = 2.0 * cutoff * t;
            const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            const double u = t / half;
            const double window = std::fabs(u) >= 1.0 ? 0.0 : BesselI0(beta * std::sqrt(1.0 - u * u)) / i0Beta;
            row[j] = 2.0 * cutoff * sinc * window;
            sum += row[j];
        }
        for (size_t j = 0; j < m_taps; ++j) m_table[r * m_taps + j] = static_cast<float>(row[j] / sum);
    }

    try {
        m_history.assign(channels, std::vector<float>());
        for (auto& h : m_history) h.reserve(m_taps * 4 + 8192);
    } catch (...) {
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

float Resampler::Dot(const float* x, uint32_t phase, uint32_t fracNumerator) const noexcept {
    const size_t taps = m_taps;
    const float* c = m_table + static_cast<size_t>(phase) * taps;
#if defined(__SSE__)
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
    if (!m_interpolated) {
        for (size_t j = 0; j < taps; j += 8) {
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(c + j), _mm_loadu_ps(x + j)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(c + j + 4), _mm_loadu_ps(x + j + 4)));
        }
    } else {
        const float* d = c + taps;
        const __m128 f = _mm_set1_ps(static_cast<float>(static_cast<double>(fracNumerator) / m_l));
        for (size_t j = 0; j < taps; j += 8) {
            const __m128 c0 = _mm_load_ps(c + j), c1 = _mm_load_ps(c + j + 4);
            const __m128 k0 = _mm_add_ps(c0, _mm_mul_ps(f, _mm_sub_ps(_mm_load_ps(d + j), c0)));
            const __m128 k1 = _mm_add_ps(c1, _mm_mul_ps(f, _mm_sub_ps(_mm_load_ps(d + j + 4), c1)));
            a0 = _mm_add_ps(a0, _mm_mul_ps(k0, _mm_loadu_ps(x + j)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(k1, _mm_loadu_ps(x + j + 4)));
        }
    }
    float lanes[4];
    _mm_storeu_ps(lanes, _mm_add_ps(a0, a1));
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#else
    float a[8] = {};
    if (!m_interpolated) {
        for (size_t j = 0; j < taps; j += 8)
            for (int i = 0; i < 8; ++i) a[i] += c[j + i] * x[j + i];
    } else {
        const float* d = c + taps;
        const float f = static_cast<float>(static_cast<double>(fracNumerator) / m_l);
        for (size_t j = 0; j < taps; j += 8)
            for (int i = 0; i < 8; ++i) a[i] += (c[j + i] + f * (d[j + i] - c[j + i])) * x[j + i];
    }
    return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
#endif
}

size_t Resampler::Process(const float* const* in, size_t inFrames, float* const* out) noexcept {
    if (m_history.empty()) return 0;
    const size_t before = m_history[0].size();
    try {
        for (size_t c = 0; c < m_channels; ++c) m_history[c].insert(m_history[c].end(), in[c], in[c] + inFrames);
    } catch (...) {
        for (auto& h : m_history) h.resize(before);
        return SIZE_MAX;
    }
    const size_t available = m_history[0].size();
    size_t produced = 0;
    uint64_t k = m_k;
    uint64_t phase = m_phase;
    while (k + m_taps <= available) {
        uint32_t row = static_cast<uint32_t>(phase), frac = 0;
        if (m_interpolated) {
            const uint64_t scaled = phase * m_phases;
            row = static_cast<uint32_t>(scaled / m_l);
            frac = static_cast<uint32_t>(scaled % m_l);
        }
        for (size_t c = 0; c < m_channels; ++c) out[c][produced] = Dot(m_history[c].data() + k, row, frac);
        ++produced;
        phase += m_m;
        k += phase / m_l;
        phase %= m_l;
    }
    // Drop the input no later output needs; what stays starts at the next first tap.
    const size_t drop = static_cast<size_t>(k < available ? k : available);
    for (auto& h : m_history) h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(drop));
    m_k = static_cast<size_t>(k - drop);
    m_phase = static_cast<uint32_t>(phase);
    return produced;
}

}  // namespace tavel::media
