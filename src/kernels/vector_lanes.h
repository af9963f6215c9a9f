// The two vector instruction sets the decode kernels are written for, behind
// one interface, so that each kernel body (matvec_family.inc, row_kernels.inc)
// is written once over the vector width: AvxLanes (AVX2 + FMA, 8 floats) and Avx512Lanes
// (AVX-512F, 16 floats). Each is compiled for its set only; callers check the
// CPU first (decode_kernels.h, reduced_kernels.h).
#pragma once

#include "kernels/target_isa.h"
#include "util/cpu_features.h"

#if VCLONE_X86_KERNELS
#include <immintrin.h>

#include <cstdint>

// exp as range reduction to r in [-ln2/2, ln2/2] and a degree-6 polynomial,
// within 2 ulp of the true value over the float range.
namespace exp_terms {
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = -2.12194440e-4f;
constexpr float kPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                            4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
}  // namespace exp_terms

// The operations both sets spell alike but for the prefix of their
// intrinsics (_mm256, _mm512), inside the struct of a set whose vector is V.
// max returns its second operand when either is NaN.
#define VCLONE_LANES_ALIKE(prefix)                                                                 \
  static V zero() { return prefix##_setzero_ps(); }                                                \
  static V load(const float *p) { return prefix##_loadu_ps(p); }                                   \
  static V fmadd(V a, V b, V c) { return prefix##_fmadd_ps(a, b, c); }                             \
  static float sum(V a, V b) { return sum(prefix##_add_ps(a, b)); }                                \
  static void prefetch(const void *p) { _mm_prefetch(static_cast<const char *>(p), _MM_HINT_T0); } \
  static V set1(float v) { return prefix##_set1_ps(v); }                                           \
  static V add(V a, V b) { return prefix##_add_ps(a, b); }                                         \
  static V sub(V a, V b) { return prefix##_sub_ps(a, b); }                                         \
  static V mul(V a, V b) { return prefix##_mul_ps(a, b); }                                         \
  static V div(V a, V b) { return prefix##_div_ps(a, b); }                                         \
  static V max(V a, V b) { return prefix##_max_ps(a, b); }                                         \
  static void store(float *p, V v) { prefix##_storeu_ps(p, v); }                                   \
  /* The first n (< kWidth) bf16 values widened, zeros after them. */                              \
  static V load_first(const uint16_t *p, int64_t n) {                                              \
    uint16_t part[kWidth] = {};                                                                    \
    for (int64_t i = 0; i < n; i++) part[i] = p[i];                                                \
    return load(part);                                                                             \
  }                                                                                                \
  /* exp's polynomial: e^r for r = x - n ln2. */                                                   \
  static V exp_remainder(V x, V n) {                                                               \
    using namespace exp_terms;                                                                     \
    V r = prefix##_fnmadd_ps(n, set1(kLn2Hi), x);                                                  \
    r = prefix##_fnmadd_ps(n, set1(kLn2Lo), r);                                                    \
    V p = set1(kPoly[0]);                                                                          \
    for (int i = 1; i < 6; i++) p = fmadd(p, r, set1(kPoly[i]));                                   \
    return fmadd(p, mul(r, r), add(r, set1(1.0f)));                                                \
  }

VCLONE_TARGET_BEGIN("avx2,fma")
struct Avx2Lanes {
  using V = __m256;
  static constexpr int64_t kWidth = 8;
  VCLONE_LANES_ALIKE(_mm256)
  // bf16 is the top half of a float32: widening is a shift.
  static V load(const uint16_t *p) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
  }
  // The mask of the first n (<= kWidth) lanes, for tails.
  static __m256i first_mask(int64_t n) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lanes);
  }
  // The first n (< kWidth) values, zeros after them.
  static V load_first(const float *p, int64_t n) { return _mm256_maskload_ps(p, first_mask(n)); }
  // The lanes summed: halves, then quarters, then pairs.
  static float sum(V v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  static void store_first(float *p, int64_t n, V v) { _mm256_maskstore_ps(p, first_mask(n), v); }
  // a, with max(a, b) in the first n lanes.
  static V max_first(V a, V b, int64_t n) {
    return _mm256_blendv_ps(a, _mm256_max_ps(a, b), _mm256_castsi256_ps(first_mask(n)));
  }
  // The lanes of a and the first n of b, all summed: a's, then b's.
  static float sum_with_first(V a, V b, int64_t n) {
    return sum(a) + sum(_mm256_and_ps(b, _mm256_castsi256_ps(first_mask(n))));
  }
  static float max_of(V v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  // Inputs are clamped so that 2^n stays a normal float: below about -87.3
  // the result is ~1e-38 rather than 0, which no sum it enters can notice.
  // x goes second in the clamp, so a NaN passes through as NaN, as in
  // libtorch, rather than turning into a clamp bound.
  static V exp(V x) {
    using namespace exp_terms;
    x = _mm256_min_ps(set1(88.3f), _mm256_max_ps(set1(-87.3f), x));
    const V n =
        _mm256_round_ps(mul(x, set1(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i bits =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return mul(exp_remainder(x, n), _mm256_castsi256_ps(bits));
  }
};
VCLONE_TARGET_END

VCLONE_TARGET_BEGIN("avx512f")
struct Avx512Lanes {
  using V = __m512;
  static constexpr int64_t kWidth = 16;
  VCLONE_LANES_ALIKE(_mm512)
  static V load(const uint16_t *p) {
    const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
  }
  static __mmask16 first_mask(int64_t n) { return static_cast<__mmask16>((1u << n) - 1); }
  static V load_first(const float *p, int64_t n) { return _mm512_maskz_loadu_ps(first_mask(n), p); }
  static float sum(V v) { return _mm512_reduce_add_ps(v); }
  static void store_first(float *p, int64_t n, V v) { _mm512_mask_storeu_ps(p, first_mask(n), v); }
  static V max_first(V a, V b, int64_t n) { return _mm512_mask_max_ps(a, first_mask(n), a, b); }
  // The first n lanes of b added into a's, then all summed.
  static float sum_with_first(V a, V b, int64_t n) {
    return sum(_mm512_mask_add_ps(a, first_mask(n), a, b));
  }
  static float max_of(V v) { return _mm512_reduce_max_ps(v); }
  // scalef builds 2^n without overflow or a clamp to normal floats, so tiny
  // results go to 0 as they should. x goes second in the clamp, so a NaN
  // stays NaN.
  static V exp(V x) {
    using namespace exp_terms;
    x = _mm512_min_ps(set1(88.7f), _mm512_max_ps(set1(-104.0f), x));
    const V n =
        _mm512_roundscale_ps(mul(x, set1(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm512_scalef_ps(exp_remainder(x, n), n);
  }
};
VCLONE_TARGET_END

#undef VCLONE_LANES_ALIKE

#endif  // VCLONE_X86_KERNELS
