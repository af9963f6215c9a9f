#include "kernels/decode_kernels.h"

#include "kernels/tile_walk.h"
#include "kernels/vector_lanes.h"
#include "util/cpu_features.h"

#if VCLONE_X86_KERNELS
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

// GCC 12's AVX-512 intrinsics pass an "undefined" vector as the unused
// merge source, which its flow analysis reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The project builds for baseline x86-64; the vector sets' kernels are
// compiled for wider sets (target_isa.h) and only called after the CPU check
// below.

namespace {

constexpr float kGeluScale = 0.7978845608028654f;  // sqrt(2 / pi)
constexpr float kGeluCubic = 0.044715f;

// ---------------------------------------------------------------- scalar

// A weight as float32: itself, or bf16 bits widened.
inline float widened(float w) { return w; }
inline float widened(uint16_t bits) {
  const uint32_t word = static_cast<uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

template <class W>
void matvec_scalar(const W *w, const float *bias, const float *x, float *y, int64_t cols,
                   int64_t row_begin, int64_t row_end) {
  for (int64_t r = row_begin; r < row_end; r++) {
    const W *row = w + r * cols;
    // Eight partial sums break the dependency chain of one running sum.
    float part[8] = {};
    int64_t c = 0;
    for (; c + 8 <= cols; c += 8)
      for (int j = 0; j < 8; j++) part[j] += widened(row[c + j]) * x[c + j];
    for (; c < cols; c++) part[0] += widened(row[c]) * x[c];
    float sum =
        ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
    y[r] = bias != nullptr ? sum + bias[r] : sum;
  }
}

template <class W>
void matvec_rows_scalar(const W *w, const float *bias, const float *const *x, float *const *y,
                        int count, int64_t cols, int64_t row_begin, int64_t row_end) {
  for (int t = 0; t < count; t++) matvec_scalar(w, bias, x[t], y[t], cols, row_begin, row_end);
}

template <class M>
void weighted_row_sum_scalar(const M *m, const float *p, float *y, int64_t rows, int64_t cols) {
  for (int64_t c = 0; c < cols; c++) y[c] = 0.0f;
  for (int64_t r = 0; r < rows; r++) {
    const M *row = m + r * cols;
    const float pr = p[r];
    for (int64_t c = 0; c < cols; c++) y[c] += pr * widened(row[c]);
  }
}

void softmax_scalar(float *s, int64_t n) {
  if (n <= 0) return;
  float max = s[0];
  for (int64_t i = 1; i < n; i++) max = s[i] > max ? s[i] : max;
  float sum = 0.0f;
  for (int64_t i = 0; i < n; i++) {
    s[i] = std::exp(s[i] - max);
    sum += s[i];
  }
  for (int64_t i = 0; i < n; i++) s[i] /= sum;
}

void gelu_tanh_scalar(float *h, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    const float v = h[i];
    h[i] = 0.5f * v * (1.0f + std::tanh(kGeluScale * (v + kGeluCubic * v * v * v)));
  }
}

#if VCLONE_X86_KERNELS
// ---------------------------------------------------------------- vector sets

// 16 registers: two rows by two inputs, two accumulators each.
VCLONE_TARGET_BEGIN("avx2,fma")
namespace avx2 {
using Lanes = Avx2Lanes;
constexpr int kTileRows = 2, kTileInputs = 2;
#include "kernels/decode_family.inc"
}  // namespace avx2
VCLONE_TARGET_END

// 32 registers: four rows by two inputs, two accumulators each. Of the
// shapes that fit, this one kept 4 inputs closest to the time of 1 (1.5x
// rather than 1.6-1.75x): it streams four rows from memory at once.
VCLONE_TARGET_BEGIN("avx512f")
namespace avx512 {
using Lanes = Avx512Lanes;
constexpr int kTileRows = 4, kTileInputs = 2;
#include "kernels/decode_family.inc"
}  // namespace avx512
VCLONE_TARGET_END

#endif  // VCLONE_X86_KERNELS

constexpr DecodeKernels kScalarKernels{matvec_scalar<float>,
                                       matvec_rows_scalar<float>,
                                       matvec_rows_scalar<uint16_t>,
                                       weighted_row_sum_scalar<float>,
                                       weighted_row_sum_scalar<uint16_t>,
                                       softmax_scalar,
                                       gelu_tanh_scalar};

}  // namespace

bool kernel_isa_supported(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::kAvx512:
      return cpu_features().avx512f;
    case KernelIsa::kAvx2:
      return cpu_features().avx2_fma;
    case KernelIsa::kScalar:
      return true;
  }
  return false;
}

KernelIsa best_kernel_isa() {
  static const KernelIsa best = kernel_isa_supported(KernelIsa::kAvx512) ? KernelIsa::kAvx512
                                : kernel_isa_supported(KernelIsa::kAvx2) ? KernelIsa::kAvx2
                                                                         : KernelIsa::kScalar;
  return best;
}

const DecodeKernels &decode_kernels(KernelIsa isa) {
#if VCLONE_X86_KERNELS
  switch (isa) {
    case KernelIsa::kAvx512:
      return avx512::kKernels;
    case KernelIsa::kAvx2:
      return avx2::kKernels;
    case KernelIsa::kScalar:
      break;
  }
#else
  (void)isa;
#endif
  return kScalarKernels;
}

const DecodeKernels &decode_kernels() { return decode_kernels(best_kernel_isa()); }
