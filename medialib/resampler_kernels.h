// The resampler's inner loops, one set per instruction set: SSE2 (what every
// processor that runs this library has), AVX and AVX-512 (chosen at run time
// where the processor and the system have them). All sets give bit-identical
// results: each sum is defined below by its order of float additions, and no
// set fuses a multiply with its add.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tavel::media::kernels {

// The sum of one output of a filter row: y = sum over j < taps of c[j] *
// x[j], taps a multiple of 16, c 64-byte aligned. The taps are taken in
// B = taps / 16 blocks of 16; lane l of block t is tap 16 t + l. Each of 16
// partial sums s[l] adds its lane's products to +0 block by block, taking
// the blocks from both ends toward the middle: 0, B - 1, 1, B - 2, 2, ...
// Then q[i] = (s[i] + s[i + 8]) + (s[i + 4] + s[i + 12]) and
// y = (q[0] + q[1]) + (q[2] + q[3]).
// The largest products, those of the taps nearest the filter's centre, come
// last, so the small ones are not added to a large running sum: its rounding
// noise is about 2 dB lower than adding the blocks in order.
//
// y[ch] for x[ch], ch < channels (at most kMaxRunChannels).
constexpr size_t kMaxRunChannels = 8;
using DotFn = void (*)(const float* c, size_t taps, const float* const* x, size_t channels, float* y);

// A run of outputs that share one row: output i weighs `row` against
// x[ch] + firsts[i] and goes to y[ch][i * outStep], each summed as DotFn
// sums it. One call for a run, so that the wide forms keep several sums in
// flight and load each block of coefficients once for all of them.
using RowRunFn = void (*)(const float* row, size_t taps, const size_t* firsts, size_t count, const float* const* x,
                          size_t channels, float* const* y, size_t outStep);

// Runs of `groups` rows over the same inputs (phases whose outputs start at
// the same input frame, going up): output i of row g weighs rows[g] against
// x + firsts[i] and goes to y[g][i * outStep], for one channel. Each block
// of input is loaded once for the rows, each block of a row once for a few
// outputs.
constexpr size_t kMaxGroupRows = 3;
using GroupRunFn = void (*)(const float* const* rows, size_t groups, size_t taps, const size_t* firsts, size_t count,
                            const float* x, float* const* y, size_t outStep);

// 2:1 over 16 shifted copies of one phase (resampler_stage.h, kShifted):
// output i reads the window that starts at frame start + 2 i of x (x on a
// 64-byte boundary), as row (start + 2 i) mod 16 of `table` (rows `taps`
// apart) against x from the 16-frame boundary at or before it, and goes to
// y[i * outStep]; summed as DotFn sums it.
using TwoToOneFn = void (*)(const float* table, size_t taps, size_t start, size_t count, const float* x, float* y,
                            size_t outStep);

// Pairs of taps that weigh alike (an even filter): y[i] = sum over q of
// d[q] * (s[a[q] + i] + s[b[q] + i]) for i < count, the pairs added in the
// order given, one after the other, to +0. The caller gives the outermost
// pairs (the smallest weights) first, for the reason above. The input of
// every pair of a run of outputs is consecutive, so the wide forms compute
// 16 outputs in one register.
using PairsFn = void (*)(const float* d, size_t pairs, const float* s, const ptrdiff_t* a, const ptrdiff_t* b,
                         size_t count, float* y);
// One such output, plainly: what every set does for outputs that fill no vector.
float PairsReference(const float* d, size_t pairs, const float* s, const ptrdiff_t* a, const ptrdiff_t* b,
                     size_t i) noexcept;

// k[j] = ((w[0] * r0[j] + w[1] * r1[j]) + w[2] * r2[j]) + w[3] * r3[j] for
// j < taps (a multiple of 16); the rows r0..r3 are consecutive, `taps` apart,
// starting at r0 (64-byte aligned), and so is k.
using BlendFn = void (*)(const float* r0, size_t taps, const float* w, float* k);

// w[i] = the polynomial sum over k < terms of poly[k] v[i]^k, by Horner's
// rule from the highest term (in double): a filter's window at n places.
using PolynomialFn = void (*)(const double* poly, int terms, const double* v, size_t n, double* w);
// One such value, plainly: what every set does for values that fill no vector.
double PolynomialReference(const double* poly, int terms, double v) noexcept;

struct Set {
    PolynomialFn polynomial;
    DotFn dot;
    RowRunFn rowRun;
    GroupRunFn groupRun;
    TwoToOneFn twoToOne;
    PairsFn pairs;
    BlendFn blend;
    const char* name;
};

Set Sse2() noexcept;
Set Avx() noexcept;
// The AVX set with AVX-512 loops for rows and pairs.
Set Avx512() noexcept;
// Whether the processor and the system (which must save the wide registers)
// run AVX, and AVX-512.
bool HaveAvx() noexcept;
bool HaveAvx512() noexcept;
// The fastest set this processor runs; TAVEL_RESAMPLER_KERNELS=sse2 or =avx
// in the environment forces that set (for comparing them).
Set Best() noexcept;

}  // namespace tavel::media::kernels
