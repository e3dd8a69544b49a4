// The AVX-512 form of the one-phase loop (resampler_kernels.h): only called
// where HaveAvx512() holds. Same sums, in the same order, as the SSE2 and AVX
// forms; outputs that fill no run of 96 go to the AVX form.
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

}  // namespace

Set Avx512() noexcept {
    Set set = Avx();
    set.strided = StridedAvx512;
    set.name = "AVX-512";
    return set;
}

}  // namespace tavel::media::kernels
