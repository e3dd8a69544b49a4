/*
 * Holds the SSE2 form of each inner loop and picks, at run time, the set of loops a resampler will
 * use. Best reads the environment and the processor's features and returns a Set of function
 * pointers, which Resampler::Init keeps and hands to its stages. The row loops (dot, row run,
 * group run, 2:1) all end in DotOne and so share one order of additions. The pairs and polynomial
 * loops finish in scalar code that repeats the vector arithmetic step for step. That order is what
 * keeps the sets bit-identical, so a change to it here has to be made in the wider sets too.
 */
#include "medialib/resampler_kernels.h"

#include <windows.h>

#include <cpuid.h>
#include <emmintrin.h>

#include <cstring>

namespace tavel::media::kernels {
namespace {

// Sums in flight in the pairs loop: the 32-bit build has eight registers.
#if defined(__x86_64__)
constexpr size_t kPairVectors = 6;
#else
// The main pairs loop yields four outputs per sum in flight: 12 a pass here, 24 with six sums.
constexpr size_t kPairVectors = 3;
#endif

// The two inputs are added before the multiply, as in the vector loops; distributing d[q] over
// them would round differently.
inline float PairsOne(const float* d, size_t pairs, const float* s, const ptrdiff_t* a, const ptrdiff_t* b,
                      size_t i) noexcept {
    float total = 0.0f;
    for (size_t q = 0; q < pairs; ++q) total = total + d[q] * (s[a[q] + i] + s[b[q] + i]);
    return total;
}

// The 16 partial sums as four registers (lanes 0-3, 4-7, 8-11, 12-15),
// combined as DotFn says.
inline float DotOne(const float* c, size_t taps, const float* p) noexcept {
    // Taps beyond a multiple of 16 would be dropped. With 80 taps there are 5 blocks, taken in the
    // order 0, 4, 1, 3, 2.
    const size_t blocks = taps / 16;
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
    for (size_t n = 0; n < blocks; ++n) {
        // Blocks 0, B - 1, 1, B - 2, ...
        const size_t t = n % 2 == 0 ? n / 2 : blocks - 1 - n / 2;
        const float* k = c + 16 * t;
        const float* x = p + 16 * t;
        // The coefficients are loaded aligned, so a row off a 16-byte boundary would fault; the
        // input window may start at any frame and is loaded unaligned.
        a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(k), _mm_loadu_ps(x)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(k + 4), _mm_loadu_ps(x + 4)));
        a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_load_ps(k + 8), _mm_loadu_ps(x + 8)));
        a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_load_ps(k + 12), _mm_loadu_ps(x + 12)));
    }
    // q[i] = (s[i] + s[i + 8]) + (s[i + 4] + s[i + 12]).
    float q[4];
    _mm_storeu_ps(q, _mm_add_ps(_mm_add_ps(a0, a2), _mm_add_ps(a1, a3)));
    return (q[0] + q[1]) + (q[2] + q[3]);
}

void DotSse2(const float* c, size_t taps, const float* const* x, size_t channels, float* y) noexcept {
    for (size_t ch = 0; ch < channels; ++ch) y[ch] = DotOne(c, taps, x[ch]);
}

void RowRunSse2(const float* row, size_t taps, const size_t* firsts, size_t count, const float* const* x,
                size_t channels, float* const* y, size_t outStep) noexcept {
    for (size_t i = 0; i < count; ++i)
        for (size_t ch = 0; ch < channels; ++ch) y[ch][i * outStep] = DotOne(row, taps, x[ch] + firsts[i]);
}

void GroupRunSse2(const float* const* rows, size_t groups, size_t taps, const size_t* firsts, size_t count,
                  const float* x, float* const* y, size_t outStep) noexcept {
    // Each output has its own sum, so taking the rows one after the other gives the same bits as
    // interleaving them.
    for (size_t g = 0; g < groups; ++g) RowRunSse2(rows[g], taps, firsts, count, &x, 1, &y[g], outStep);
}

void TwoToOneSse2(const float* table, size_t taps, size_t start, size_t count, const float* x, float* y,
                  size_t outStep) noexcept {
    for (size_t i = 0; i < count; ++i) {
        // For start 5 and i 6, at is 17: row 1 is weighed against x + 16. Since at moves by 2, one
        // call uses only the rows of the same parity as start.
        const size_t at = start + 2 * i;
        y[i * outStep] = DotOne(table + (at % 16) * taps, taps, x + (at - at % 16));
    }
}

void PairsSse2(const float* d, size_t pairs, const float* s, const ptrdiff_t* a, const ptrdiff_t* b, size_t count,
               float* y) noexcept {
    constexpr size_t kV = kPairVectors;
    size_t i = 0;
    // With six sums and count 31, this loop makes 24 outputs, the next one 4, and PairsOne the
    // last 3.
    for (; i + 4 * kV <= count; i += 4 * kV) {
        __m128 acc[kV];
#pragma GCC unroll 8
        for (size_t v = 0; v < kV; ++v) acc[v] = _mm_setzero_ps();
        for (size_t q = 0; q < pairs; ++q) {
            const __m128 k = _mm_set1_ps(d[q]);
            const float* u = s + a[q] + i;
            const float* w = s + b[q] + i;
#pragma GCC unroll 8
            for (size_t v = 0; v < kV; ++v)
                acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(k, _mm_add_ps(_mm_loadu_ps(u + 4 * v), _mm_loadu_ps(w + 4 * v))));
        }
#pragma GCC unroll 8
        for (size_t v = 0; v < kV; ++v) _mm_storeu_ps(y + i + 4 * v, acc[v]);
    }
    for (; i + 4 <= count; i += 4) {
        __m128 acc = _mm_setzero_ps();
        for (size_t q = 0; q < pairs; ++q)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(d[q]),
                                             _mm_add_ps(_mm_loadu_ps(s + a[q] + i), _mm_loadu_ps(s + b[q] + i))));
        _mm_storeu_ps(y + i, acc);
    }
    for (; i < count; ++i) y[i] = PairsOne(d, pairs, s, a, b, i);
}

// Needs terms of at least 1, as the highest coefficient seeds the sum. For coefficients 1, 2, 3
// and v = 2 it goes 3, 3 * 2 + 2 = 8, 8 * 2 + 1 = 17.
void PolynomialSse2(const double* poly, int terms, const double* v, size_t n, double* w) noexcept {
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(v + i);
        __m128d y = _mm_set1_pd(poly[terms - 1]);
        for (int k = terms - 2; k >= 0; --k) y = _mm_add_pd(_mm_mul_pd(y, x), _mm_set1_pd(poly[k]));
        _mm_storeu_pd(w + i, y);
    }
    for (; i < n; ++i) {
        double y = poly[terms - 1];
        for (int k = terms - 2; k >= 0; --k) y = y * v[i] + poly[k];
        w[i] = y;
    }
}

// Rows r1 to r3 are aligned only because r0 is and taps is a multiple of 16.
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

}  // namespace

// Lets the sets in other files finish their leftover outputs with the very arithmetic used here.
float PairsReference(const float* d, size_t pairs, const float* s, const ptrdiff_t* a, const ptrdiff_t* b,
                     size_t i) noexcept {
    return PairsOne(d, pairs, s, a, b, i);
}

// The same steps as the scalar tail of PolynomialSse2; the two must stay alike.
double PolynomialReference(const double* poly, int terms, double v) noexcept {
    double y = poly[terms - 1];
    for (int k = terms - 2; k >= 0; --k) y = y * v + poly[k];
    return y;
}

// The initialisers go by position, so they must follow the order of the members of Set.
Set Sse2() noexcept { return {PolynomialSse2, DotSse2, RowRunSse2, GroupRunSse2, TwoToOneSse2, PairsSse2, BlendSse2, "SSE2"}; }

namespace {

// xgetbv faults unless the system has enabled it, so callers must have seen the OSXSAVE bit first.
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
    // Also guarantees that reading the state mask below is allowed.
    if (!HaveAvx()) return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    if ((b & (1u << 16)) == 0) return false;     // AVX-512 F
    return (SavedStateMask() & 0xE6u) == 0xE6u;  // and the mask and wide register state saved
}

Set Best() noexcept {
    char choice[16] = {};
    // The call returns 0 when the variable is missing and the size needed when it does not fit,
    // hence both bounds on n before choice is compared.
    const DWORD n = ::GetEnvironmentVariableA("TAVEL_RESAMPLER_KERNELS", choice, sizeof choice);
    if (n > 0 && n < sizeof choice && std::strcmp(choice, "sse2") == 0) return Sse2();
    // Comes before the "avx" choice, so forcing AVX on a processor without it still gives SSE2.
    // Any other value of the variable is ignored.
    if (!HaveAvx()) return Sse2();
    if (n > 0 && n < sizeof choice && std::strcmp(choice, "avx") == 0) return Avx();
    return HaveAvx512() ? Avx512() : Avx();
}

}  // namespace tavel::media::kernels
