// The resampler's inner loops, one set per instruction set: SSE2 (what every
// processor that runs this library has), AVX and AVX-512 (chosen at run time
// where the processor and the system have them). All sets give bit-identical
// results: each sum is defined below by its order of float additions, and no
// set fuses a multiply with its add.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tavel::media::kernels {

// y[ch] = sum over j < taps of c[j] * x[ch][j], for ch < channels. taps is a
// multiple of 16 and c is 16-byte aligned. The products go into 16 partial
// sums, sum l taking taps j = l (mod 16) in order; the partial sums s[0..15]
// are then combined as q[i] = (s[i] + s[i+8]) + (s[i+4] + s[i+12]) and
// y = (q[0] + q[1]) + (q[2] + q[3]).
using DotFn = void (*)(const float* c, size_t taps, const float* const* x, size_t channels, float* y);

// The same sum for two single-channel outputs: y[0] from c0 and x0, y[1]
// from c1 and x1 (each of them exactly what DotFn gives).
using DotPairFn = void (*)(const float* c0, const float* x0, const float* c1, const float* x1, size_t taps, float* y);

// The one-phase filter is even about its centre tap h (tap j weighs what tap
// 2h - j weighs, the last tap weighs 0), so it is applied as h + 1 pairs:
// y[i] = sum over q < pairs of d[q] * (s[a[q] + i] + s[b[q] + i]), for
// i < count, with d[q] the weight of taps q and 2h - q (half of it for the
// centre, whose pair is itself). The input is split into streams so that
// each tap's inputs for a run of outputs are consecutive (a[q], b[q]: where
// the pair's two taps start). pairs is a multiple of 8. Each output is
// summed on its own: the pairs' products in runs of 8, each run in order,
// and those runs' sums in order (short chains of additions keep the
// rounding error of thousands of taps far below the stopband).
using StridedFn = void (*)(const float* d, size_t pairs, const float* s, const size_t* a, const size_t* b, size_t count,
                           float* y);
// One such output, plainly: what both sets do for outputs that fill no vector.
float StridedReference(const float* d, size_t pairs, const float* s, const size_t* a, const size_t* b, size_t i) noexcept;

// A run of outputs of the table of phases, each summed exactly as DotFn
// sums it: output i weighs the row `rows[i]` of `table` (rows `taps` apart)
// against x[ch] + firsts[i], and goes to y[ch][i * outStep], for ch <
// channels (at most kMaxRunChannels) and i < count. One call for a run, so
// that the wide forms can keep several sums in flight and share each load of
// coefficients among the channels.
constexpr size_t kMaxRunChannels = 8;
using PhasesFn = void (*)(const float* table, size_t taps, const uint32_t* rows, const size_t* firsts, size_t count,
                          const float* const* x, size_t channels, float* const* y, size_t outStep);

// k[j] = ((w[0] * r0[j] + w[1] * r1[j]) + w[2] * r2[j]) + w[3] * r3[j] for
// j < taps (a multiple of 16); the rows r0..r3 are consecutive, `taps` apart,
// starting at r0 (16-byte aligned), and so is k.
using BlendFn = void (*)(const float* r0, size_t taps, const float* w, float* k);

struct Set {
    DotFn dot;
    DotPairFn dotPair;
    StridedFn strided;
    BlendFn blend;
    PhasesFn phases;
    const char* name;
};

Set Sse2() noexcept;
Set Avx() noexcept;
// The AVX set with AVX-512 loops for one phase and for runs of phases.
Set Avx512() noexcept;
// Whether the processor and the system (which must save the wide registers)
// run AVX, and AVX-512.
bool HaveAvx() noexcept;
bool HaveAvx512() noexcept;
// The fastest set this processor runs; TAVEL_RESAMPLER_KERNELS=sse2 or =avx
// in the environment forces that set (for comparing them).
Set Best() noexcept;

}  // namespace tavel::media::kernels
