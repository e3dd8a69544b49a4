// The most common conversion of a resampled stream, float to 16-bit, four
// samples at a time with SSE2. Exactly the rule of sample_convert.h: times
// 32768, rounded to nearest with ties away from zero, clipped; NaN gives 0.
#include <emmintrin.h>

#include "medialib/sample_convert.h"

namespace tavel::media {

void FloatToInt16Sse2(const float* in, int16_t* out, size_t samples) noexcept {
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
    const __m128 half = _mm_set1_ps(0.5f), minusHalf = _mm_set1_ps(-0.5f);
    size_t i = 0;
    for (; i + 8 <= samples; i += 8) {
        __m128i r[2];
        for (int h = 0; h < 2; ++h) {
            __m128 v = _mm_mul_ps(_mm_loadu_ps(in + i + 4 * h), scale);  // exact: a power of two
            v = _mm_and_ps(v, _mm_cmpord_ps(v, v));                      // NaN to 0
            // Clipping first gives the same as rounding first: the codes at
            // full scale are whole numbers.
            v = _mm_min_ps(_mm_max_ps(v, lo), hi);
            const __m128i t = _mm_cvttps_epi32(v);  // toward zero
            // The part cut off is exact in float; a half or more rounds away from zero.
            const __m128 cut = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
            const __m128i up = _mm_castps_si128(_mm_cmpge_ps(cut, half));       // -1 where so
            const __m128i down = _mm_castps_si128(_mm_cmple_ps(cut, minusHalf));
            r[h] = _mm_add_epi32(_mm_sub_epi32(t, up), down);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(r[0], r[1]));
    }
    for (; i < samples; ++i) out[i] = static_cast<int16_t>(FloatToInt(in[i], 16));
}

}  // namespace tavel::media
