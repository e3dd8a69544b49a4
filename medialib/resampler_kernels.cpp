#include "medialib/resampler_kernels.h"

#include <windows.h>

#include <cpuid.h>
#include <emmintrin.h>

#include <cstring>

namespace tavel::media::kernels {
namespace {

// The scalar form of one strided output: the reference every vector form matches.
inline float StridedOne(const float* d, size_t pairs, const float* s, const size_t* a, const size_t* b,
                        size_t i) noexcept {
    float total = 0.0f;
    for (size_t q0 = 0; q0 < pairs; q0 += 8) {
        float run = 0.0f;
        for (size_t q = q0; q < q0 + 8; ++q) run = run + d[q] * (s[a[q] + i] + s[b[q] + i]);
        total = total + run;
    }
    return total;
}

void DotSse2(const float* c, size_t taps, const float* const* x, size_t channels, float* y) noexcept {
    for (size_t ch = 0; ch < channels; ++ch) {
        const float* p = x[ch];
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
        for (size_t j = 0; j < taps; j += 16) {
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(c + j), _mm_loadu_ps(p + j)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(c + j + 4), _mm_loadu_ps(p + j + 4)));
            a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_load_ps(c + j + 8), _mm_loadu_ps(p + j + 8)));
            a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_load_ps(c + j + 12), _mm_loadu_ps(p + j + 12)));
        }
        float q[4];
        _mm_storeu_ps(q, _mm_add_ps(_mm_add_ps(a0, a2), _mm_add_ps(a1, a3)));
        y[ch] = (q[0] + q[1]) + (q[2] + q[3]);
    }
}

void DotPairSse2(const float* c0, const float* x0, const float* c1, const float* x1, size_t taps, float* y) noexcept {
    // Eight sums would need every register: one output after the other instead.
    DotSse2(c0, taps, &x0, 1, y);
    DotSse2(c1, taps, &x1, 1, y + 1);
}

void StridedSse2(const float* d, size_t pairs, const float* s, const size_t* a, const size_t* b, size_t count,
                 float* y) noexcept {
    size_t i = 0;
    // Six runs of four outputs: with the weight and one sum in flight, all
    // eight registers; the totals wait in y.
    for (; i + 24 <= count; i += 24) {
        float* out = y + i;
        for (size_t v = 0; v < 24; v += 4) _mm_storeu_ps(out + v, _mm_setzero_ps());
        const float* base = s + i;
        for (size_t q0 = 0; q0 < pairs; q0 += 8) {
            __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps(),
                   a4 = _mm_setzero_ps(), a5 = _mm_setzero_ps();
            for (size_t q = q0; q < q0 + 8; ++q) {
                const __m128 k = _mm_set1_ps(d[q]);
                const float* u = base + a[q];
                const float* v = base + b[q];
                a0 = _mm_add_ps(a0, _mm_mul_ps(k, _mm_add_ps(_mm_loadu_ps(u), _mm_loadu_ps(v))));
                a1 = _mm_add_ps(a1, _mm_mul_ps(k, _mm_add_ps(_mm_loadu_ps(u + 4), _mm_loadu_ps(v + 4))));
                a2 = _mm_add_ps(a2, _mm_mul_ps(k, _mm_add_ps(_mm_loadu_ps(u + 8), _mm_loadu_ps(v + 8))));
                a3 = _mm_add_ps(a3, _mm_mul_ps(k, _mm_add_ps(_mm_loadu_ps(u + 12), _mm_loadu_ps(v + 12))));
                a4 = _mm_add_ps(a4, _mm_mul_ps(k, _mm_add_ps(_mm_loadu_ps(u + 16), _mm_loadu_ps(v + 16))));
                a5 = _mm_add_ps(a5, _mm_mul_ps(k, _mm_add_ps(_mm_loadu_ps(u + 20), _mm_loadu_ps(v + 20))));
            }
            _mm_storeu_ps(out, _mm_add_ps(_mm_loadu_ps(out), a0));
            _mm_storeu_ps(out + 4, _mm_add_ps(_mm_loadu_ps(out + 4), a1));
            _mm_storeu_ps(out + 8, _mm_add_ps(_mm_loadu_ps(out + 8), a2));
            _mm_storeu_ps(out + 12, _mm_add_ps(_mm_loadu_ps(out + 12), a3));
            _mm_storeu_ps(out + 16, _mm_add_ps(_mm_loadu_ps(out + 16), a4));
            _mm_storeu_ps(out + 20, _mm_add_ps(_mm_loadu_ps(out + 20), a5));
        }
    }
    for (; i < count; ++i) y[i] = StridedOne(d, pairs, s, a, b, i);
}

void BlendSse2(const float* r0, size_t taps, const float* w, float* k) noexcept {
    const __m128 w0 = _mm_set1_ps(w[0]), w1 = _mm_set1_ps(w[1]), w2 = _mm_set1_ps(w[2]), w3 = _mm_set1_ps(w[3]);
    const float* r1 = r0 + taps;
    const float* r2 = r1 + taps;
    const float* r3 = r2 + taps;
    for (size_t j = 0; j < taps; j += 4) {
        __m128 v = _mm_add_ps(_mm_mul_ps(w0, _mm_load_ps(r0 + j)), _mm_mul_ps(w1, _mm_load_ps(r1 + j)));
        v = _mm_add_ps(v, _mm_mul_ps(w2, _mm_load_ps(r2 + j)));
        v = _mm_add_ps(v, _mm_mul_ps(w3, _mm_load_ps(r3 + j)));
        _mm_store_ps(k + j, v);
    }
}

void PhasesSse2(const float* table, size_t taps, const uint32_t* rows, const size_t* firsts, size_t count,
                const float* const* x, size_t channels, float* const* y, size_t outStep) noexcept {
    const float* at[kMaxRunChannels];
    float sums[kMaxRunChannels];
    for (size_t i = 0; i < count; ++i) {
        for (size_t ch = 0; ch < channels; ++ch) at[ch] = x[ch] + firsts[i];
        DotSse2(table + static_cast<size_t>(rows[i]) * taps, taps, at, channels, sums);
        for (size_t ch = 0; ch < channels; ++ch) y[ch][i * outStep] = sums[ch];
    }
}

}  // namespace

float StridedReference(const float* d, size_t pairs, const float* s, const size_t* a, const size_t* b, size_t i) noexcept {
    return StridedOne(d, pairs, s, a, b, i);
}

Set Sse2() noexcept { return {DotSse2, DotPairSse2, StridedSse2, BlendSse2, PhasesSse2, "SSE2"}; }

namespace {

unsigned SavedStateMask() noexcept {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

}  // namespace

bool HaveAvx() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osxsave = (c & (1u << 27)) != 0, avx = (c & (1u << 28)) != 0;
    if (!osxsave || !avx) return false;
    return (SavedStateMask() & 6u) == 6u;  // the system saves the SSE and AVX register state
}

bool HaveAvx512() noexcept {
    if (!HaveAvx()) return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    if ((b & (1u << 16)) == 0) return false;     // AVX-512 F
    return (SavedStateMask() & 0xE6u) == 0xE6u;  // and the mask and wide register state saved
}

Set Best() noexcept {
    char choice[16] = {};
    const DWORD n = ::GetEnvironmentVariableA("TAVEL_RESAMPLER_KERNELS", choice, sizeof choice);
    if (n > 0 && n < sizeof choice && std::strcmp(choice, "sse2") == 0) return Sse2();
    if (!HaveAvx()) return Sse2();
    if (n > 0 && n < sizeof choice && std::strcmp(choice, "avx") == 0) return Avx();
    return HaveAvx512() ? Avx512() : Avx();
}

}  // namespace tavel::media::kernels
