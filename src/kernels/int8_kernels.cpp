#include "kernels/reduced_kernel_set.h"

#include "kernels/tile_walk.h"
#include "kernels/vector_lanes.h"
#include "util/cpu_features.h"

#if VCLONE_X86_KERNELS
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>

// GCC 12's AVX-512 intrinsics pass an "undefined" vector as the unused
// merge source, which its flow analysis reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The project builds for baseline x86-64; these functions are compiled for
// wider sets and only called on a path the CPU check allowed.
#define TARGET_AVX2 __attribute__((target("avx2,fma")))

// y[r] = scale[r] * sum over blocks b of block_scale[b] * (integer dot of
// the block). The integer products take |x| as the unsigned operand and give
// w the sign of x: with both in [-127, 127] no pair sum can saturate.

namespace reduced {
namespace {

// The row scale and bias, as one fused multiply-add written out: left to the
// compiler, whether it contracts the two depends on the code around them, and
// a row would then differ between kernels.
inline float finish_scaled(float sum, float scale, const float *bias, int64_t r) {
  return bias != nullptr ? std::fma(sum, scale, bias[r]) : sum * scale;
}

void int8_scalar(const ReducedMatrix &m, const PreparedInput &in, const float *bias, float *y,
                 int64_t row_begin, int64_t row_end) {
  const int8_t *x = in.int8.data();
  for (int64_t r = row_begin; r < row_end; r++) {
    const int8_t *row = m.int8.data() + r * m.stride;
    float sum = 0.0f;
    for (int64_t b = 0; b < m.stride / kInt8Block; b++) {
      int32_t dot = 0;
      for (int64_t c = b * kInt8Block; c < (b + 1) * kInt8Block; c++)
        dot += static_cast<int32_t>(row[c]) * static_cast<int32_t>(x[c]);
      sum += in.block_scales[b] * static_cast<float>(dot);
    }
    y[r] = finish_scaled(sum, m.scales[r], bias, r);
  }
}

#if VCLONE_X86_KERNELS
// AVX2: a block is two 32-byte halves; maddubs takes |x| as the unsigned
// operand and w with the sign of x.
VCLONE_TARGET_BEGIN("avx2,fma")
namespace int8_avx2 {
struct Lanes : Avx2Lanes {
  using I = __m256i;
  struct X {
    __m256i magnitude[2], value[2];
  };
  struct Block {
    __m256i half[2];
  };
  static X input(const int8_t *p) {
    X x;
    for (int h = 0; h < 2; h++) {
      x.value[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * h));
      x.magnitude[h] = _mm256_abs_epi8(x.value[h]);
    }
    return x;
  }
  static Block load(const int8_t *p) {
    return {{_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)),
             _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32))}};
  }
  static I dot(const Block &w, const X &x) {
    const __m256i ones = _mm256_set1_epi16(1);
    I d[2];
    for (int h = 0; h < 2; h++)
      d[h] = _mm256_madd_epi16(
          _mm256_maddubs_epi16(x.magnitude[h], _mm256_sign_epi8(w.half[h], x.value[h])), ones);
    return _mm256_add_epi32(d[0], d[1]);
  }
  static V to_float(I v) { return _mm256_cvtepi32_ps(v); }
};
// 16 registers: two rows by two inputs.
constexpr int kTileRows = 2, kTileInputs = 2;
#include "kernels/int8_matvec_family.inc"
}  // namespace int8_avx2
VCLONE_TARGET_END

// AVX512-VNNI: a block is one 64-byte vector; vpdpbusd takes |x| and w with
// the sign of x, negated under a mask.
VCLONE_TARGET_BEGIN("avx512f,avx512bw,avx512vnni")
namespace int8_vnni {
struct Lanes : Avx512Lanes {
  using I = __m512i;
  struct X {
    __m512i magnitude;
    __mmask64 negative;
  };
  using Block = __m512i;
  static X input(const int8_t *p) {
    const __m512i value = _mm512_loadu_si512(p);
    return {_mm512_abs_epi8(value), _mm512_movepi8_mask(value)};
  }
  static Block load(const int8_t *p) { return _mm512_loadu_si512(p); }
  static I dot(const Block &w, const X &x) {
    const __m512i zero = _mm512_setzero_si512();
    return _mm512_dpbusd_epi32(zero, x.magnitude, _mm512_mask_sub_epi8(w, x.negative, zero, w));
  }
  static V to_float(I v) { return _mm512_cvtepi32_ps(v); }
};
// 32 registers: two rows by four inputs.
constexpr int kTileRows = 2, kTileInputs = 4;
#include "kernels/int8_matvec_family.inc"
}  // namespace int8_vnni
VCLONE_TARGET_END
#endif  // VCLONE_X86_KERNELS

// Quantises x[0, count) padded with zeros to `stride` values, with one scale
// per `block` values (block divides stride; a multiple of kInt8Block).
void quantize_activations(const float *x, int64_t count, int64_t stride, int64_t block, int8_t *q,
                          float *block_scales) {
  for (int64_t begin = 0; begin < stride; begin += block) {
    const int64_t end = std::min(begin + block, count);
    float largest = 0.0f;
    bool finite = true;
    for (int64_t c = begin; c < end; c++) {
      finite = finite && std::isfinite(x[c]);
      largest = std::max(largest, std::fabs(x[c]));
    }
    const float scale = finite ? largest / 127.0f : std::numeric_limits<float>::quiet_NaN();
    const float inverse = 127.0f / largest;
    const bool exact_inverse = std::isfinite(inverse);
    for (int64_t c = begin; c < begin + block; c++) {
      if (c >= end || !(scale > 0.0f))
        q[c] = 0;
      else
        q[c] = round_to_int8(exact_inverse ? x[c] * inverse : x[c] / scale);
    }
    for (int64_t b = begin / kInt8Block; b < (begin + block) / kInt8Block; b++)
      block_scales[b] = scale;
  }
}

#if VCLONE_X86_KERNELS
// One block of kInt8Block values, all of them real, as quantize_activations
// does it (the same products and roundings, so the same bytes), eight at a
// time: it runs on the calling thread between parallel phases of the step.
TARGET_AVX2 void quantize_block_avx2(const float *x, int8_t *q, float *block_scale) {
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 v[8];
  __m256 largest = _mm256_setzero_ps();
  __m256 nonfinite = _mm256_setzero_ps();
  for (int i = 0; i < 8; i++) {
    v[i] = _mm256_loadu_ps(x + 8 * i);
    const __m256 magnitude = _mm256_andnot_ps(sign_bit, v[i]);
    nonfinite = _mm256_or_ps(nonfinite, _mm256_cmp_ps(magnitude, infinity, _CMP_NLT_UQ));
    largest = _mm256_max_ps(largest, magnitude);
  }
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  const float top = _mm_cvtss_f32(m);
  const float inverse = 127.0f / top;
  if (_mm256_movemask_ps(nonfinite) != 0 || !(top > 0.0f) || !std::isfinite(inverse)) {
    quantize_activations(x, kInt8Block, kInt8Block, kInt8Block, q, block_scale);
    return;
  }
  *block_scale = top / 127.0f;
  const __m256 scale = _mm256_set1_ps(inverse);
  const __m256 half = _mm256_set1_ps(0.5f);
  __m256i words[8];
  for (int i = 0; i < 8; i++) {
    const __m256 scaled = _mm256_mul_ps(v[i], scale);
    const __m256 away = _mm256_or_ps(_mm256_and_ps(scaled, sign_bit), half);
    words[i] = _mm256_cvttps_epi32(_mm256_add_ps(scaled, away));
  }
  // The packs interleave 128-bit lanes; the permutation puts them in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int i = 0; i < 8; i += 4) {
    const __m256i shorts_a = _mm256_packs_epi32(words[i], words[i + 1]);
    const __m256i shorts_b = _mm256_packs_epi32(words[i + 2], words[i + 3]);
    const __m256i bytes = _mm256_packs_epi16(shorts_a, shorts_b);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + 8 * i),
                        _mm256_permutevar8x32_epi32(bytes, order));
  }
}
#endif  // VCLONE_X86_KERNELS

}  // namespace

const std::vector<PathKernels> &int8_kernels() {
  static const std::vector<PathKernels> kernels = {
    {ReducedPath::kScalar, {int8_scalar, one_input_at_a_time<int8_scalar>}},
#if VCLONE_X86_KERNELS
    {ReducedPath::kAvx512Vnni, {int8_vnni::int8_matvec, int8_vnni::int8_rows}},
    {ReducedPath::kAvx2, {int8_avx2::int8_matvec, int8_avx2::int8_rows}},
#endif
  };
  return kernels;
}

void prepare_int8_input(const ReducedMatrix &matrix, const float *x, PreparedInput &in) {
  const int64_t stride = matrix.stride;
  in.int8.resize(stride);
  in.block_scales.resize(stride / kInt8Block);
  if (matrix.activation_scale == ActivationScale::kPerRow) {
    quantize_activations(x, matrix.cols, stride, stride, in.int8.data(), in.block_scales.data());
    return;
  }
  int64_t begin = 0;
#if VCLONE_X86_KERNELS
  if (matrix.path != ReducedPath::kScalar)
    for (; begin + kInt8Block <= matrix.cols; begin += kInt8Block)
      quantize_block_avx2(x + begin, in.int8.data() + begin,
                          in.block_scales.data() + begin / kInt8Block);
#endif
  if (begin < stride)
    quantize_activations(x + begin, matrix.cols - begin, stride - begin, kInt8Block,
                         in.int8.data() + begin, in.block_scales.data() + begin / kInt8Block);
}

}  // namespace reduced
