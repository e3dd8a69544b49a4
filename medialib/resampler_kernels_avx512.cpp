// The AVX-512 forms of the one-phase loop and of the runs of phases
// (resampler_kernels.h): only called where HaveAvx512() holds. Same sums, in
// the same order, as the SSE2 and AVX forms; one-phase outputs that fill no
// run of 96 go to the AVX form.
#include <immintrin.h>

#include "medialib/resampler_kernels.h"

namespace tavel::media::kernels {
namespace {

void StridedAvx512(const float* d, size_t pairs, const float* s, const size_t* a, const size_t* b, size_t count,
                   float* y) noexcept {
    size_t i = 0;
    // Six runs of sixteen outputs; the totals wait in y.
    for (; i + 96 <= count; i += 96) {
        float* out = y + i;
        for (size_t v = 0; v < 96; v += 16) _mm512_storeu_ps(out + v, _mm512_setzero_ps());
        const float* base = s + i;
        for (size_t q0 = 0; q0 < pairs; q0 += 8) {
            __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(),
                   a3 = _mm512_setzero_ps(), a4 = _mm512_setzero_ps(), a5 = _mm512_setzero_ps();
            for (size_t q = q0; q < q0 + 8; ++q) {
                const __m512 k = _mm512_set1_ps(d[q]);
                const float* u = base + a[q];
                const float* v = base + b[q];
                a0 = _mm512_add_ps(a0, _mm512_mul_ps(k, _mm512_add_ps(_mm512_loadu_ps(u), _mm512_loadu_ps(v))));
                a1 = _mm512_add_ps(a1, _mm512_mul_ps(k, _mm512_add_ps(_mm512_loadu_ps(u + 16), _mm512_loadu_ps(v + 16))));
                a2 = _mm512_add_ps(a2, _mm512_mul_ps(k, _mm512_add_ps(_mm512_loadu_ps(u + 32), _mm512_loadu_ps(v + 32))));
                a3 = _mm512_add_ps(a3, _mm512_mul_ps(k, _mm512_add_ps(_mm512_loadu_ps(u + 48), _mm512_loadu_ps(v + 48))));
                a4 = _mm512_add_ps(a4, _mm512_mul_ps(k, _mm512_add_ps(_mm512_loadu_ps(u + 64), _mm512_loadu_ps(v + 64))));
                a5 = _mm512_add_ps(a5, _mm512_mul_ps(k, _mm512_add_ps(_mm512_loadu_ps(u + 80), _mm512_loadu_ps(v + 80))));
            }
            _mm512_storeu_ps(out, _mm512_add_ps(_mm512_loadu_ps(out), a0));
            _mm512_storeu_ps(out + 16, _mm512_add_ps(_mm512_loadu_ps(out + 16), a1));
            _mm512_storeu_ps(out + 32, _mm512_add_ps(_mm512_loadu_ps(out + 32), a2));
            _mm512_storeu_ps(out + 48, _mm512_add_ps(_mm512_loadu_ps(out + 48), a3));
            _mm512_storeu_ps(out + 64, _mm512_add_ps(_mm512_loadu_ps(out + 64), a4));
            _mm512_storeu_ps(out + 80, _mm512_add_ps(_mm512_loadu_ps(out + 80), a5));
        }
    }
    if (i < count) Avx().strided(d, pairs, s + i, a, b, count - i, y + i);
}

// Keeps a loaded vector in a register: otherwise the compiler folds the load
// into each multiply that uses it and loads it again for every use.
inline void InRegister(__m512& v) noexcept { __asm__("" : "+v"(v)); }

// The sixteen partial sums s[0..15] of one register combined as DotFn says:
// q[i] = (s[i] + s[i+8]) + (s[i+4] + s[i+12]), y = (q[0] + q[1]) + (q[2] + q[3]).
inline float Combine(__m512 s) noexcept {
    const __m256 low = _mm512_castps512_ps256(s);
    const __m256 high = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(s), 1));
    const __m256 t = _mm256_add_ps(low, high);
    float q[4];
    _mm_storeu_ps(q, _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)));
    return (q[0] + q[1]) + (q[2] + q[3]);
}

// O outputs of G channels each: rows c[0..O-1], inputs p[o * G + g]. O x G
// sums in flight; each coefficient vector loaded once for its G channels.
template <int O, int G>
inline void Sums(const float* const* c, const float* const* p, size_t taps, float* y) noexcept {
    __m512 a[O * G];
    for (int t = 0; t < O * G; ++t) a[t] = _mm512_setzero_ps();
    for (size_t j = 0; j < taps; j += 16) {
        for (int o = 0; o < O; ++o) {
            __m512 k = _mm512_load_ps(c[o] + j);
            if (G > 1) InRegister(k);
            for (int g = 0; g < G; ++g)
                a[o * G + g] = _mm512_add_ps(a[o * G + g], _mm512_mul_ps(k, _mm512_loadu_ps(p[o * G + g] + j)));
        }
    }
    for (int t = 0; t < O * G; ++t) y[t] = Combine(a[t]);
}

// One output's channels ch.. in groups of up to four.
inline void OutputChannels(const float* c, size_t first, const float* const* x, size_t channels, size_t taps,
                           float* y) noexcept {
    const float* p[4];
    size_t ch = 0;
    for (; ch + 4 <= channels; ch += 4) {
        for (int g = 0; g < 4; ++g) p[g] = x[ch + g] + first;
        Sums<1, 4>(&c, p, taps, y + ch);
    }
    const size_t rest = channels - ch;
    for (size_t g = 0; g < rest; ++g) p[g] = x[ch + g] + first;
    if (rest == 3) Sums<1, 3>(&c, p, taps, y + ch);
    if (rest == 2) Sums<1, 2>(&c, p, taps, y + ch);
    if (rest == 1) Sums<1, 1>(&c, p, taps, y + ch);
}

void PhasesAvx512(const float* table, size_t taps, const uint32_t* rows, const size_t* firsts, size_t count,
                  const float* const* x, size_t channels, float* const* y, size_t outStep) noexcept {
    size_t i = 0;
    float sums[kMaxRunChannels * 4];
    const float* c[4];
    const float* p[4];
    if (channels == 1) {
        // Four outputs at a time: four sums in flight.
        for (; i + 4 <= count; i += 4) {
            for (int o = 0; o < 4; ++o) {
                c[o] = table + static_cast<size_t>(rows[i + o]) * taps;
                p[o] = x[0] + firsts[i + o];
            }
            Sums<4, 1>(c, p, taps, sums);
            for (int o = 0; o < 4; ++o) y[0][(i + o) * outStep] = sums[o];
        }
    } else if (channels == 2) {
        // Two outputs of two channels.
        for (; i + 2 <= count; i += 2) {
            for (int o = 0; o < 2; ++o) {
                c[o] = table + static_cast<size_t>(rows[i + o]) * taps;
                p[2 * o] = x[0] + firsts[i + o];
                p[2 * o + 1] = x[1] + firsts[i + o];
            }
            Sums<2, 2>(c, p, taps, sums);
            for (int o = 0; o < 2; ++o) {
                y[0][(i + o) * outStep] = sums[2 * o];
                y[1][(i + o) * outStep] = sums[2 * o + 1];
            }
        }
    }
    for (; i < count; ++i) {
        OutputChannels(table + static_cast<size_t>(rows[i]) * taps, firsts[i], x, channels, taps, sums);
        for (size_t ch = 0; ch < channels; ++ch) y[ch][i * outStep] = sums[ch];
    }
}

}  // namespace

Set Avx512() noexcept {
    Set set = Avx();
    set.strided = StridedAvx512;
    set.phases = PhasesAvx512;
    set.name = "AVX-512";
    return set;
}

}  // namespace tavel::media::kernels
