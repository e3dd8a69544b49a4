// The AVX forms of the resampler's loops (resampler_kernels.h): only called
// where HaveAvx() holds. Same sums, in the same order, as the SSE2 forms.
#include <immintrin.h>

#include "medialib/resampler_kernels.h"

namespace tavel::media::kernels {

namespace {

// Keeps a loaded vector in a register: otherwise the compiler folds the load
// into each multiply that uses it and loads it again for every use.
inline void InRegister(__m256& v) noexcept { __asm__("" : "+x"(v)); }

void DotAvx(const float* c, size_t taps, const float* const* x, size_t channels, float* y) noexcept {
    size_t ch = 0;
    // Two channels at a time share the coefficients' loads.
    for (; ch + 2 <= channels; ch += 2) {
        const float* p = x[ch];
        const float* q = x[ch + 1];
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
        for (size_t j = 0; j < taps; j += 16) {
            // Each coefficient vector loaded once for both channels.
            __m256 k = _mm256_loadu_ps(c + j);
            InRegister(k);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(k, _mm256_loadu_ps(p + j)));
            b0 = _mm256_add_ps(b0, _mm256_mul_ps(k, _mm256_loadu_ps(q + j)));
            k = _mm256_loadu_ps(c + j + 8);
            InRegister(k);
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(k, _mm256_loadu_ps(p + j + 8)));
            b1 = _mm256_add_ps(b1, _mm256_mul_ps(k, _mm256_loadu_ps(q + j + 8)));
        }
        const __m256 sa = _mm256_add_ps(a0, a1), sb = _mm256_add_ps(b0, b1);
        float qa[4], qb[4];
        _mm_storeu_ps(qa, _mm_add_ps(_mm256_castps256_ps128(sa), _mm256_extractf128_ps(sa, 1)));
        _mm_storeu_ps(qb, _mm_add_ps(_mm256_castps256_ps128(sb), _mm256_extractf128_ps(sb, 1)));
        y[ch] = (qa[0] + qa[1]) + (qa[2] + qa[3]);
        y[ch + 1] = (qb[0] + qb[1]) + (qb[2] + qb[3]);
    }
    for (; ch < channels; ++ch) {
        const float* p = x[ch];
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (size_t j = 0; j < taps; j += 16) {
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(c + j), _mm256_loadu_ps(p + j)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(c + j + 8), _mm256_loadu_ps(p + j + 8)));
        }
        const __m256 sa = _mm256_add_ps(a0, a1);
        float qa[4];
        _mm_storeu_ps(qa, _mm_add_ps(_mm256_castps256_ps128(sa), _mm256_extractf128_ps(sa, 1)));
        y[ch] = (qa[0] + qa[1]) + (qa[2] + qa[3]);
    }
}

void DotPairAvx(const float* c0, const float* x0, const float* c1, const float* x1, size_t taps, float* y) noexcept {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
    for (size_t j = 0; j < taps; j += 16) {
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(c0 + j), _mm256_loadu_ps(x0 + j)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(c0 + j + 8), _mm256_loadu_ps(x0 + j + 8)));
        b0 = _mm256_add_ps(b0, _mm256_mul_ps(_mm256_loadu_ps(c1 + j), _mm256_loadu_ps(x1 + j)));
        b1 = _mm256_add_ps(b1, _mm256_mul_ps(_mm256_loadu_ps(c1 + j + 8), _mm256_loadu_ps(x1 + j + 8)));
    }
    const __m256 sa = _mm256_add_ps(a0, a1), sb = _mm256_add_ps(b0, b1);
    float qa[4], qb[4];
    _mm_storeu_ps(qa, _mm_add_ps(_mm256_castps256_ps128(sa), _mm256_extractf128_ps(sa, 1)));
    _mm_storeu_ps(qb, _mm_add_ps(_mm256_castps256_ps128(sb), _mm256_extractf128_ps(sb, 1)));
    y[0] = (qa[0] + qa[1]) + (qa[2] + qa[3]);
    y[1] = (qb[0] + qb[1]) + (qb[2] + qb[3]);
}

void StridedAvx(const float* d, size_t pairs, const float* s, const size_t* a, const size_t* b, size_t count,
                float* y) noexcept {
    size_t i = 0;
    // Six runs of eight outputs: enough independent sums to hide the adds'
    // latency, and with the weight and one sum in flight all eight
    // registers; the totals wait in y.
    for (; i + 48 <= count; i += 48) {
        float* out = y + i;
        for (size_t v = 0; v < 48; v += 8) _mm256_storeu_ps(out + v, _mm256_setzero_ps());
        const float* base = s + i;
        for (size_t q0 = 0; q0 < pairs; q0 += 8) {
            __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
                   a3 = _mm256_setzero_ps(), a4 = _mm256_setzero_ps(), a5 = _mm256_setzero_ps();
            for (size_t q = q0; q < q0 + 8; ++q) {
                const __m256 k = _mm256_broadcast_ss(d + q);
                const float* u = base + a[q];
                const float* v = base + b[q];
                a0 = _mm256_add_ps(a0, _mm256_mul_ps(k, _mm256_add_ps(_mm256_loadu_ps(u), _mm256_loadu_ps(v))));
                a1 = _mm256_add_ps(a1, _mm256_mul_ps(k, _mm256_add_ps(_mm256_loadu_ps(u + 8), _mm256_loadu_ps(v + 8))));
                a2 = _mm256_add_ps(a2, _mm256_mul_ps(k, _mm256_add_ps(_mm256_loadu_ps(u + 16), _mm256_loadu_ps(v + 16))));
                a3 = _mm256_add_ps(a3, _mm256_mul_ps(k, _mm256_add_ps(_mm256_loadu_ps(u + 24), _mm256_loadu_ps(v + 24))));
                a4 = _mm256_add_ps(a4, _mm256_mul_ps(k, _mm256_add_ps(_mm256_loadu_ps(u + 32), _mm256_loadu_ps(v + 32))));
                a5 = _mm256_add_ps(a5, _mm256_mul_ps(k, _mm256_add_ps(_mm256_loadu_ps(u + 40), _mm256_loadu_ps(v + 40))));
            }
            _mm256_storeu_ps(out, _mm256_add_ps(_mm256_loadu_ps(out), a0));
            _mm256_storeu_ps(out + 8, _mm256_add_ps(_mm256_loadu_ps(out + 8), a1));
            _mm256_storeu_ps(out + 16, _mm256_add_ps(_mm256_loadu_ps(out + 16), a2));
            _mm256_storeu_ps(out + 24, _mm256_add_ps(_mm256_loadu_ps(out + 24), a3));
            _mm256_storeu_ps(out + 32, _mm256_add_ps(_mm256_loadu_ps(out + 32), a4));
            _mm256_storeu_ps(out + 40, _mm256_add_ps(_mm256_loadu_ps(out + 40), a5));
        }
    }
    for (; i + 8 <= count; i += 8) {
        __m256 total = _mm256_setzero_ps();
        const float* base = s + i;
        for (size_t q0 = 0; q0 < pairs; q0 += 8) {
            __m256 a0 = _mm256_setzero_ps();
            for (size_t q = q0; q < q0 + 8; ++q)
                a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_broadcast_ss(d + q),
                                                     _mm256_add_ps(_mm256_loadu_ps(base + a[q]), _mm256_loadu_ps(base + b[q]))));
            total = _mm256_add_ps(total, a0);
        }
        _mm256_storeu_ps(y + i, total);
    }
    for (; i < count; ++i) y[i] = StridedReference(d, pairs, s, a, b, i);
}

void BlendAvx(const float* r0, size_t taps, const float* w, float* k) noexcept {
    const __m256 w0 = _mm256_broadcast_ss(w), w1 = _mm256_broadcast_ss(w + 1), w2 = _mm256_broadcast_ss(w + 2),
                 w3 = _mm256_broadcast_ss(w + 3);
    const float* r1 = r0 + taps;
    const float* r2 = r1 + taps;
    const float* r3 = r2 + taps;
    for (size_t j = 0; j < taps; j += 8) {
        __m256 v = _mm256_add_ps(_mm256_mul_ps(w0, _mm256_loadu_ps(r0 + j)), _mm256_mul_ps(w1, _mm256_loadu_ps(r1 + j)));
        v = _mm256_add_ps(v, _mm256_mul_ps(w2, _mm256_loadu_ps(r2 + j)));
        v = _mm256_add_ps(v, _mm256_mul_ps(w3, _mm256_loadu_ps(r3 + j)));
        _mm256_storeu_ps(k + j, v);
    }
}

void PhasesAvx(const float* table, size_t taps, const uint32_t* rows, const size_t* firsts, size_t count,
               const float* const* x, size_t channels, float* const* y, size_t outStep) noexcept {
    size_t i = 0;
    if (channels == 1) {
        // One channel: two outputs at a time keep more sums in flight.
        const float* x0 = x[0];
        float* y0 = y[0];
        float pair[2];
        for (; i + 2 <= count; i += 2) {
            DotPairAvx(table + static_cast<size_t>(rows[i]) * taps, x0 + firsts[i],
                       table + static_cast<size_t>(rows[i + 1]) * taps, x0 + firsts[i + 1], taps, pair);
            y0[i * outStep] = pair[0];
            y0[(i + 1) * outStep] = pair[1];
        }
    }
    const float* at[kMaxRunChannels];
    float sums[kMaxRunChannels];
    for (; i < count; ++i) {
        for (size_t ch = 0; ch < channels; ++ch) at[ch] = x[ch] + firsts[i];
        DotAvx(table + static_cast<size_t>(rows[i]) * taps, taps, at, channels, sums);
        for (size_t ch = 0; ch < channels; ++ch) y[ch][i * outStep] = sums[ch];
    }
}

}  // namespace

Set Avx() noexcept { return {DotAvx, DotPairAvx, StridedAvx, BlendAvx, PhasesAvx, "AVX"}; }

}  // namespace tavel::media::kernels
