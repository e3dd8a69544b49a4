// The AVX forms of the resampler's loops (resampler_kernels.h): only called
// where HaveAvx() holds. Same sums, in the same order, as the SSE2 forms.
#include <immintrin.h>

#include "medialib/resampler_kernels.h"

namespace tavel::media::kernels {

namespace {

// Sums in flight: the 32-bit build has eight registers.
#if defined(__x86_64__)
constexpr size_t kPairVectors = 6;
constexpr int kSharedRow = 2;  // inputs that share each load of a row's coefficients
#else
constexpr size_t kPairVectors = 3;
constexpr int kSharedRow = 1;
#endif

// Keeps a loaded vector in a register: otherwise the compiler folds the load
// into each multiply that uses it and loads it again for every use.
inline void InRegister(__m256& v) noexcept { __asm__("" : "+x"(v)); }

// N outputs of one row: out[n] for the input at p[n], summed as DotFn says.
// Lanes 0-7 of the 16 partial sums in one register, 8-15 in another.
template <int N>
__attribute__((noinline)) void Sums(const float* row, size_t taps, const float* const* p, float* out) noexcept {
    const size_t blocks = taps / 16;
    __m256 a0[N], a1[N];
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n) a0[n] = a1[n] = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b) {
        // Blocks 0, B - 1, 1, B - 2, ...
        const size_t t = b % 2 == 0 ? b / 2 : blocks - 1 - b / 2;
        __m256 k0 = _mm256_load_ps(row + 16 * t), k1 = _mm256_load_ps(row + 16 * t + 8);
        if (N > 1) {
            InRegister(k0);
            InRegister(k1);
        }
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) {
            a0[n] = _mm256_add_ps(a0[n], _mm256_mul_ps(k0, _mm256_loadu_ps(p[n] + 16 * t)));
            a1[n] = _mm256_add_ps(a1[n], _mm256_mul_ps(k1, _mm256_loadu_ps(p[n] + 16 * t + 8)));
        }
    }
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n) {
        // (s[i] + s[i + 8]) for i < 8, then q[i] = that + that of i + 4.
        const __m256 r = _mm256_add_ps(a0[n], a1[n]);
        float q[4];
        _mm_storeu_ps(q, _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1)));
        out[n] = (q[0] + q[1]) + (q[2] + q[3]);
    }
}

// `count` inputs of one row, in groups that share the row's loads.
inline void SumsOfRow(const float* row, size_t taps, const float* const* p, size_t count, float* out) noexcept {
    size_t n = 0;
    for (; n + kSharedRow <= count; n += kSharedRow) Sums<kSharedRow>(row, taps, p + n, out + n);
    for (; n < count; ++n) Sums<1>(row, taps, p + n, out + n);
}

void DotAvx(const float* c, size_t taps, const float* const* x, size_t channels, float* y) noexcept {
    SumsOfRow(c, taps, x, channels, y);
}

void RowRunAvx(const float* row, size_t taps, const size_t* firsts, size_t count, const float* const* x,
               size_t channels, float* const* y, size_t outStep) noexcept {
    // Every output and channel of the run shares the row: in groups across outputs too.
    constexpr size_t kBatch = 4 * kMaxRunChannels;
    const float* p[kBatch];
    float* to[kBatch];
    float sums[kBatch];
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        for (size_t ch = 0; ch < channels; ++ch) {
            p[n] = x[ch] + firsts[i];
            to[n++] = y[ch] + i * outStep;
        }
        if (n + channels > kBatch || i + 1 == count) {
            SumsOfRow(row, taps, p, n, sums);
            for (size_t m = 0; m < n; ++m) *to[m] = sums[m];
            n = 0;
        }
    }
}

void GroupRunAvx(const float* const* rows, size_t groups, size_t taps, const size_t* firsts, size_t count,
                 const float* x, float* const* y, size_t outStep) noexcept {
    for (size_t g = 0; g < groups; ++g) RowRunAvx(rows[g], taps, firsts, count, &x, 1, &y[g], outStep);
}

void TwoToOneAvx(const float* table, size_t taps, size_t start, size_t count, const float* x, float* y,
                 size_t outStep) noexcept {
    for (size_t i = 0; i < count; ++i) {
        const size_t at = start + 2 * i;
        const float* p = x + (at - at % 16);
        Sums<1>(table + (at % 16) * taps, taps, &p, y + i * outStep);
    }
}

void PairsAvx(const float* d, size_t pairs, const float* s, const ptrdiff_t* a, const ptrdiff_t* b, size_t count,
              float* y) noexcept {
    constexpr size_t kV = kPairVectors;
    size_t i = 0;
    for (; i + 8 * kV <= count; i += 8 * kV) {
        __m256 acc[kV];
#pragma GCC unroll 8
        for (size_t v = 0; v < kV; ++v) acc[v] = _mm256_setzero_ps();
        for (size_t q = 0; q < pairs; ++q) {
            const __m256 k = _mm256_broadcast_ss(d + q);
            const float* u = s + a[q] + i;
            const float* w = s + b[q] + i;
#pragma GCC unroll 8
            for (size_t v = 0; v < kV; ++v)
                acc[v] = _mm256_add_ps(acc[v],
                                       _mm256_mul_ps(k, _mm256_add_ps(_mm256_loadu_ps(u + 8 * v), _mm256_loadu_ps(w + 8 * v))));
        }
#pragma GCC unroll 8
        for (size_t v = 0; v < kV; ++v) _mm256_storeu_ps(y + i + 8 * v, acc[v]);
    }
    for (; i + 8 <= count; i += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (size_t q = 0; q < pairs; ++q)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_broadcast_ss(d + q), _mm256_add_ps(_mm256_loadu_ps(s + a[q] + i),
                                                                                               _mm256_loadu_ps(s + b[q] + i))));
        _mm256_storeu_ps(y + i, acc);
    }
    for (; i < count; ++i) y[i] = PairsReference(d, pairs, s, a, b, i);
}

void PolynomialAvx(const double* poly, int terms, const double* v, size_t n, double* w) noexcept {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_loadu_pd(v + i);
        __m256d y = _mm256_broadcast_sd(poly + terms - 1);
        for (int k = terms - 2; k >= 0; --k) y = _mm256_add_pd(_mm256_mul_pd(y, x), _mm256_broadcast_sd(poly + k));
        _mm256_storeu_pd(w + i, y);
    }
    for (; i < n; ++i) w[i] = PolynomialReference(poly, terms, v[i]);
}

// The four products are added strictly left to right, as the definition of BlendFn sets out;
// summing them as two pairs would round differently. Stepping by 8 needs no remainder loop since
// taps is a multiple of 16.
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

}  // namespace

Set Avx() noexcept { return {PolynomialAvx, DotAvx, RowRunAvx, GroupRunAvx, TwoToOneAvx, PairsAvx, BlendAvx, "AVX"}; }

}  // namespace tavel::media::kernels
