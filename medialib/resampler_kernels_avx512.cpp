// The AVX-512 forms of the loops over rows and over pairs
// (resampler_kernels.h): only called where HaveAvx512() holds. Same sums, in
// the same order, as the SSE2 and AVX forms.
#include <immintrin.h>

#include "medialib/resampler_kernels.h"

namespace tavel::media::kernels {
namespace {

// Sums in flight: the 32-bit build has eight registers.
#if defined(__x86_64__)
constexpr size_t kPairVectors = 6;
constexpr int kSharedRow = 8;  // inputs that share each load of a row's coefficients
#else
constexpr size_t kPairVectors = 3;
constexpr int kSharedRow = 4;
#endif

// Keeps a loaded vector in a register: otherwise the compiler folds the load
// into each multiply that uses it and loads it again for every use.
inline void InRegister(__m512& v) noexcept { __asm__("" : "+v"(v)); }

// The combination of DotFn for four registers of 16 partial sums at once:
// the result of a in lane 0, of b in lane 4, of c in lane 8, of d in lane 12.
inline __m512 Combine4(__m512 a, __m512 b, __m512 c, __m512 d) noexcept {
    // Lanes 0-3: s[i] + s[i + 8]; lanes 4-7: s[i + 4] + s[i + 12] (of a; then of b).
    const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
    const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xEE));
    // q of a, b, c, d in turn.
    const __m512 q = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xDD));
    // (q[0] + q[1]) and (q[2] + q[3]), then their sum.
    const __m512 t = _mm512_add_ps(q, _mm512_permute_ps(q, 0xB1));
    return _mm512_add_ps(t, _mm512_permute_ps(t, 0x4E));
}

inline void Store4(__m512 r, float* const* out) noexcept {
    _mm_store_ss(out[0], _mm512_castps512_ps128(r));
    _mm_store_ss(out[1], _mm512_extractf32x4_ps(r, 1));
    _mm_store_ss(out[2], _mm512_extractf32x4_ps(r, 2));
    _mm_store_ss(out[3], _mm512_extractf32x4_ps(r, 3));
}

// Combines the N registers of partial sums and stores the results.
template <int N>
inline void CombineStore(const __m512* s, float* const* out) noexcept {
    constexpr int kWhole = N / 4 * 4;
#pragma GCC unroll 8
    for (int n = 0; n < kWhole; n += 4) Store4(Combine4(s[n], s[n + 1], s[n + 2], s[n + 3]), out + n);
    if constexpr (N % 4 != 0) {
        // The rest (fewer than four) combined beside copies of the first.
        constexpr int kB = N % 4 > 1 ? kWhole + 1 : kWhole;
        constexpr int kC = N % 4 > 2 ? kWhole + 2 : kWhole;
        float ignored[4];
        float* spare[4] = {out[kWhole], N % 4 > 1 ? out[kB] : &ignored[1], N % 4 > 2 ? out[kC] : &ignored[2],
                           &ignored[3]};
        Store4(Combine4(s[kWhole], s[kB], s[kC], s[kWhole]), spare);
    }
}

// N inputs of one row: *out[n] for the input at p[n], summed as DotFn says;
// then the next N, `groups` times. Not inlined: its loop needs every general
// register for the N inputs, and the callers' own variables would push them
// to the stack; the groups of a call share the function's entry and exit.
// (Loops over n are unrolled so that the sums stay in registers.)
template <int N>
__attribute__((noinline)) void Sums(const float* row, size_t taps, const float* const* p, float* const* out,
                                    size_t groups = 1) noexcept {
    const ptrdiff_t blocks = static_cast<ptrdiff_t>(taps / 16);
    for (size_t r = 0; r < groups; ++r, p += N, out += N) {
        __m512 s[N];
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) s[n] = _mm512_setzero_ps();
        // Blocks 0, B - 1, 1, B - 2, ...; with B odd, the middle one last.
        for (ptrdiff_t t = 0; t < blocks / 2; ++t) {
            const ptrdiff_t u = blocks - 1 - t;
            __m512 k = _mm512_load_ps(row + 16 * t);
            __m512 ku = _mm512_load_ps(row + 16 * u);
            if (N > 1) {
                InRegister(k);
                InRegister(ku);
            }
#pragma GCC unroll 8
            for (int n = 0; n < N; ++n) {
                s[n] = _mm512_add_ps(s[n], _mm512_mul_ps(k, _mm512_loadu_ps(p[n] + 16 * t)));
                s[n] = _mm512_add_ps(s[n], _mm512_mul_ps(ku, _mm512_loadu_ps(p[n] + 16 * u)));
            }
        }
        if (blocks % 2 != 0) {
            const ptrdiff_t t = blocks / 2;
            __m512 k = _mm512_load_ps(row + 16 * t);
            if (N > 1) InRegister(k);
#pragma GCC unroll 8
            for (int n = 0; n < N; ++n) s[n] = _mm512_add_ps(s[n], _mm512_mul_ps(k, _mm512_loadu_ps(p[n] + 16 * t)));
        }
        CombineStore<N>(s, out);
    }
}

// N outputs of rows of their own over one input, and, with Twice, N more
// over the input 16 frames on with the same rows (the shifted rows of a
// phase, resampler_stage.h, for 2:1: outputs 8 apart share their row):
// *out[n] for row c[n] against p[0] (then *out[N + n] against p[0] + 16),
// summed as DotFn says; each block of a row and of input loaded once for
// all. Then the next group (rows c + N, input p[1], out + kSums), `groups`
// times.
template <int N, bool Twice>
__attribute__((noinline)) void SumsShared(const float* const* c, size_t taps, const float* const* p, float* const* out,
                                          size_t groups) noexcept {
    constexpr int kSums = Twice ? 2 * N : N;
    const ptrdiff_t blocks = static_cast<ptrdiff_t>(taps / 16);
    for (size_t r = 0; r < groups; ++r, c += N, out += kSums) {
        const float* in = p[r];
        __m512 s[kSums];
#pragma GCC unroll 16
        for (int n = 0; n < kSums; ++n) s[n] = _mm512_setzero_ps();
        // One block of the input (two, with Twice) against block t of every row.
        auto block = [&](ptrdiff_t t) {
            __m512 x = _mm512_loadu_ps(in + 16 * t);
            InRegister(x);
            __m512 x2 = Twice ? _mm512_loadu_ps(in + 16 * t + 16) : x;
            if (Twice) InRegister(x2);
#pragma GCC unroll 8
            for (int n = 0; n < N; ++n) {
                __m512 k = _mm512_load_ps(c[n] + 16 * t);
                if (Twice) InRegister(k);
                s[n] = _mm512_add_ps(s[n], _mm512_mul_ps(k, x));
                if (Twice) s[N + n] = _mm512_add_ps(s[N + n], _mm512_mul_ps(k, x2));
            }
        };
        // Blocks 0, B - 1, 1, B - 2, ...; with B odd, the middle one last.
        for (ptrdiff_t t = 0; t < blocks / 2; ++t) {
            block(t);
            block(blocks - 1 - t);
        }
        if (blocks % 2 != 0) block(blocks / 2);
        CombineStore<kSums>(s, out);
    }
}

// G rows against T inputs: *out[g * T + t] for row c[g] against p[t],
// summed as DotFn says; each block of input loaded once for the G rows, each
// block of a row once for the T inputs. Then the next T inputs (p + T, out +
// G T), `groups` times.
template <int G, int T>
__attribute__((noinline)) void SumsGrid(const float* const* c, size_t taps, const float* const* p, float* const* out,
                                        size_t groups) noexcept {
    const ptrdiff_t blocks = static_cast<ptrdiff_t>(taps / 16);
    for (size_t r = 0; r < groups; ++r, p += T, out += G * T) {
        __m512 s[G * T];
#pragma GCC unroll 16
        for (int n = 0; n < G * T; ++n) s[n] = _mm512_setzero_ps();
        auto block = [&](ptrdiff_t b) {
            __m512 x[T];
#pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                x[t] = _mm512_loadu_ps(p[t] + 16 * b);
                InRegister(x[t]);
            }
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) {
                __m512 k = _mm512_load_ps(c[g] + 16 * b);
                InRegister(k);
#pragma GCC unroll 8
                for (int t = 0; t < T; ++t) s[g * T + t] = _mm512_add_ps(s[g * T + t], _mm512_mul_ps(k, x[t]));
            }
        };
        // Blocks 0, B - 1, 1, B - 2, ...; with B odd, the middle one last.
        for (ptrdiff_t b = 0; b < blocks / 2; ++b) {
            block(b);
            block(blocks - 1 - b);
        }
        if (blocks % 2 != 0) block(blocks / 2);
        CombineStore<G * T>(s, out);
    }
}

// `count` inputs of one row, in groups that share the row's loads.
inline void SumsOfRow(const float* row, size_t taps, const float* const* p, size_t count, float* const* out) noexcept {
    size_t n = count / kSharedRow * kSharedRow;
    if (n > 0) Sums<kSharedRow>(row, taps, p, out, n / kSharedRow);
    if (kSharedRow > 4 && count - n >= 4) {
        Sums<4>(row, taps, p + n, out + n);
        n += 4;
    }
    switch (count - n) {
        case 3:
            Sums<3>(row, taps, p + n, out + n);
            break;
        case 2:
            Sums<2>(row, taps, p + n, out + n);
            break;
        case 1:
            Sums<1>(row, taps, p + n, out + n);
            break;
        default:
            break;
    }
}

void DotAvx512(const float* c, size_t taps, const float* const* x, size_t channels, float* y) noexcept {
    float* to[kMaxRunChannels];
    for (size_t ch = 0; ch < channels; ++ch) to[ch] = y + ch;
    SumsOfRow(c, taps, x, channels, to);
}

void RowRunAvx512(const float* row, size_t taps, const size_t* firsts, size_t count, const float* const* x,
                  size_t channels, float* const* y, size_t outStep) noexcept {
    // Every output and channel of the run shares the row: groups of
    // kSharedRow inputs across outputs and channels.
    constexpr size_t kGroup = static_cast<size_t>(kSharedRow);
    const float* p[kGroup];
    float* to[kGroup];
    size_t n = 0;
    if (channels == 1) {
        // The whole run in one call (runs are at most 64 outputs).
        constexpr size_t kMost = 64;
        const float* px[kMost];
        float* py[kMost];
        for (size_t at = 0; at < count; at += kMost) {
            const size_t m = count - at < kMost ? count - at : kMost;
            for (size_t i = 0; i < m; ++i) {
                px[i] = x[0] + firsts[at + i];
                py[i] = y[0] + (at + i) * outStep;
            }
            SumsOfRow(row, taps, px, m, py);
        }
        return;
    }
    constexpr size_t kBatch = 4 * kMaxRunChannels;
    const float* pb[kBatch];
    float* tb[kBatch];
    for (size_t i = 0; i < count; ++i) {
        for (size_t ch = 0; ch < channels; ++ch) {
            pb[n] = x[ch] + firsts[i];
            tb[n++] = y[ch] + i * outStep;
        }
        if (n + channels > kBatch || i + 1 == count) {
            SumsOfRow(row, taps, pb, n, tb);
            n = 0;
        }
    }
}

// G rows against the T inputs from firsts[0] on, `groups` times.
template <int G, int T>
inline void GridOutputs(const float* const* rows, size_t taps, const size_t* firsts, size_t groups, const float* x,
                        float* const* y, size_t at, size_t outStep) noexcept {
    constexpr size_t kMost = 64;
    const float* p[kMost];
    float* to[kMaxGroupRows * kMost];
    for (size_t r = 0; r < groups; r += kMost / T) {
        const size_t n = groups - r < kMost / T ? groups - r : kMost / T;
        for (size_t q = 0; q < n; ++q)
            for (int t = 0; t < T; ++t) {
                const size_t i = (r + q) * T + t;
                p[q * T + t] = x + firsts[i];
                for (int g = 0; g < G; ++g) to[(q * G + g) * T + t] = y[g] + (at + i) * outStep;
            }
        SumsGrid<G, T>(rows, taps, p, to, n);
    }
}

template <int G>
void GroupRunOf(const float* const* rows, size_t taps, const size_t* firsts, size_t count, const float* x,
                float* const* y, size_t outStep) noexcept {
#if defined(__x86_64__)
    constexpr size_t kOutputs = 4;  // outputs of each row at a time: 8 or 12 sums
#else
    constexpr size_t kOutputs = 1;  // eight registers: the rows' sums, the input, a row and a product
#endif
    const size_t whole = count / kOutputs;
    if (whole > 0) GridOutputs<G, kOutputs>(rows, taps, firsts, whole, x, y, 0, outStep);
    const size_t i = whole * kOutputs;
    switch (count - i) {
        case 3:
            GridOutputs<G, 3>(rows, taps, firsts + i, 1, x, y, i, outStep);
            break;
        case 2:
            GridOutputs<G, 2>(rows, taps, firsts + i, 1, x, y, i, outStep);
            break;
        case 1:
            GridOutputs<G, 1>(rows, taps, firsts + i, 1, x, y, i, outStep);
            break;
        default:
            break;
    }
}

void GroupRunAvx512(const float* const* rows, size_t groups, size_t taps, const size_t* firsts, size_t count,
                    const float* x, float* const* y, size_t outStep) noexcept {
    if (groups == 2) {
        GroupRunOf<2>(rows, taps, firsts, count, x, y, outStep);
    } else if (groups == 3) {
        GroupRunOf<3>(rows, taps, firsts, count, x, y, outStep);
    } else {
        for (size_t g = 0; g < groups; ++g) RowRunAvx512(rows[g], taps, firsts, count, &x, 1, &y[g], outStep);
    }
}

void TwoToOneAvx512(const float* table, size_t taps, size_t start, size_t count, const float* x, float* y,
                    size_t outStep) noexcept {
    // From a 16-frame boundary on, outputs in eights read the same input
    // and the eight after them the same rows, 16 frames on: blocks of 16
    // outputs, a few to a call.
    constexpr size_t kBlocks = 4;
#if defined(__x86_64__)
    constexpr size_t kGroups = 1;  // groups of eight rows (twice) per block of 16
#else
    constexpr size_t kGroups = 4;  // eight registers: four rows, once, at a time
#endif
    constexpr size_t kRows = 16 / kGroups / (kGroups == 1 ? 2 : 1);
    const float* c[kBlocks * kGroups * kRows];
    const float* p[kBlocks * kGroups];
    float* out[kBlocks * 16];
    size_t i = 0;
    auto one = [&](size_t n) {
        const size_t at = start + 2 * n;
        const float* in = x + (at - at % 16);
        float* to = y + n * outStep;
        Sums<1>(table + (at % 16) * taps, taps, &in, &to);
    };
    for (; i < count && (start + 2 * i) % 16 != 0; ++i) one(i);
    while (i + 16 <= count) {
        size_t blocks = 0;
        for (; blocks < kBlocks && i + 16 <= count; ++blocks, i += 16) {
            const size_t at = start + 2 * i;
            for (size_t g = 0; g < kGroups; ++g) {
                // Group g: outputs 16 blocks .. of rows 2 (g kRows + r) mod 16, input 16 frames on past 8.
                const size_t first = (g * kRows) % 8;
                p[blocks * kGroups + g] = x + at + (g * kRows / 8) * 16;
                for (size_t r = 0; r < kRows; ++r) c[(blocks * kGroups + g) * kRows + r] = table + 2 * (first + r) * taps;
            }
            for (size_t o = 0; o < 16; ++o) out[blocks * 16 + o] = y + (i + o) * outStep;
        }
#if defined(__x86_64__)
        SumsShared<8, true>(c, taps, p, out, blocks);
#else
        SumsShared<kRows, false>(c, taps, p, out, blocks * kGroups);
#endif
    }
    for (; i < count; ++i) one(i);
}

void PolynomialAvx512(const double* poly, int terms, const double* v, size_t n, double* w) noexcept {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d x = _mm512_loadu_pd(v + i);
        __m512d y = _mm512_set1_pd(poly[terms - 1]);
        for (int k = terms - 2; k >= 0; --k) y = _mm512_add_pd(_mm512_mul_pd(y, x), _mm512_set1_pd(poly[k]));
        _mm512_storeu_pd(w + i, y);
    }
    for (; i < n; ++i) w[i] = PolynomialReference(poly, terms, v[i]);
}

void PairsAvx512(const float* d, size_t pairs, const float* s, const ptrdiff_t* a, const ptrdiff_t* b, size_t count,
                 float* y) noexcept {
    constexpr size_t kV = kPairVectors;
    size_t i = 0;
    for (; i + 16 * kV <= count; i += 16 * kV) {
        __m512 acc[kV];
#pragma GCC unroll 8
        for (size_t v = 0; v < kV; ++v) acc[v] = _mm512_setzero_ps();
        for (size_t q = 0; q < pairs; ++q) {
            const __m512 k = _mm512_set1_ps(d[q]);
            const float* u = s + a[q] + i;
            const float* w = s + b[q] + i;
#pragma GCC unroll 8
            for (size_t v = 0; v < kV; ++v)
                acc[v] = _mm512_add_ps(acc[v], _mm512_mul_ps(k, _mm512_add_ps(_mm512_loadu_ps(u + 16 * v),
                                                                               _mm512_loadu_ps(w + 16 * v))));
        }
#pragma GCC unroll 8
        for (size_t v = 0; v < kV; ++v) _mm512_storeu_ps(y + i + 16 * v, acc[v]);
    }
    // The rest sixteen at a time, the last ones under a mask: each lane's sum is the same.
    for (; i < count; i += 16) {
        const size_t left = count - i;
        const __mmask16 m = left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
        __m512 acc = _mm512_setzero_ps();
        for (size_t q = 0; q < pairs; ++q)
            acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(d[q]), _mm512_add_ps(_mm512_maskz_loadu_ps(m, s + a[q] + i),
                                                                                       _mm512_maskz_loadu_ps(m, s + b[q] + i))));
        _mm512_mask_storeu_ps(y + i, m, acc);
    }
}

}  // namespace

Set Avx512() noexcept {
    Set set = Avx();
    set.polynomial = PolynomialAvx512;
    set.dot = DotAvx512;
    set.rowRun = RowRunAvx512;
    set.groupRun = GroupRunAvx512;
    set.twoToOne = TwoToOneAvx512;
    set.pairs = PairsAvx512;
    set.name = "AVX-512";
    return set;
}

}  // namespace tavel::media::kernels
