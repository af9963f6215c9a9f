#include "kernels/reduced_kernel_set.h"

#include "kernels/decode_kernels.h"
#include "kernels/tile_walk.h"
#include "util/cpu_features.h"

#if VCLONE_X86_KERNELS
#include <immintrin.h>
#endif

#include <algorithm>
#include <type_traits>

// GCC 12's AVX-512 intrinsics pass an "undefined" vector as the unused
// merge source, which its flow analysis reports as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The project builds for baseline x86-64; these functions are compiled for
// wider sets and only called on a path the CPU check allowed.
#define TARGET_AVX512_BF16 __attribute__((target("avx512f,avx512bf16")))

namespace reduced {
namespace {

template <class RowsKernel>
void for_row_blocks(int64_t row_begin, int64_t row_end, const RowsKernel &kernel) {
  int64_t r = row_begin;
  for (; r + kRowBlock <= row_end; r += kRowBlock)
    kernel(std::integral_constant<int, kRowBlock>(), r);
  for (; r < row_end; r++) kernel(std::integral_constant<int, 1>(), r);
}

inline float finish(float sum, const float *bias, int64_t r) {
  return bias != nullptr ? sum + bias[r] : sum;
}

// Every widening path, the plain one included, is the float32 product of
// decode_kernels.cpp with bf16 rows (DecodeKernels::matvec_rows_bf16): the
// same sums, weights widened as they load.
template <KernelIsa kIsa>
void bf16_widen(const ReducedMatrix &m, const PreparedInput &in, const float *bias, float *y,
                int64_t row_begin, int64_t row_end) {
  const float *x = in.floats.data();
  decode_kernels(kIsa).matvec_rows_bf16(m.bf16.data(), bias, &x, &y, 1, m.stride, row_begin,
                                        row_end);
}

// Inputs are independent of each other: a few at a time, without allocating.
template <KernelIsa kIsa>
void bf16_widen_rows(const ReducedMatrix &m, const PreparedInput *const *x, float *const *y,
                     int count, const float *bias, int64_t row_begin, int64_t row_end) {
  constexpr int kChunk = 8;
  for (int first = 0; first < count; first += kChunk) {
    const int n = std::min(kChunk, count - first);
    const float *floats[kChunk];
    for (int t = 0; t < n; t++) floats[t] = x[first + t]->floats.data();
    decode_kernels(kIsa).matvec_rows_bf16(m.bf16.data(), bias, floats, y + first, n, m.stride,
                                          row_begin, row_end);
  }
}

#if VCLONE_X86_KERNELS
TARGET_AVX512_BF16 inline __m512bh load_bf16x32(const uint16_t *p) {
  return reinterpret_cast<__m512bh>(_mm512_loadu_si512(p));
}

// vdpbf16ps: each lane adds the products of two bf16 pairs. Rows [r, r + R)
// against inputs x[0, N), each weight vector loaded once for all of them.
// Each (row, input) pair has its own two accumulators, taking alternate
// 32-value halves (the odd tail into the first), so an input gets the same
// bits alone or beside others.
template <int R, int N>
TARGET_AVX512_BF16 inline void bf16_tile_dp(const ReducedMatrix &m, const PreparedInput *const *in,
                                            const float *bias, float *const *y, int64_t r) {
  const uint16_t *w = m.bf16.data() + r * m.stride;
  const uint16_t *x[N];
  for (int t = 0; t < N; t++) x[t] = in[t]->bf16.data();
  __m512 a[R][N], b[R][N];
  for (int i = 0; i < R; i++)
    for (int t = 0; t < N; t++) a[i][t] = b[i][t] = _mm512_setzero_ps();
  int64_t c = 0;
  for (; c + 64 <= m.stride; c += 64) {
    __m512bh wa[R], wb[R];
    for (int i = 0; i < R; i++) {
      prefetch(w + (i + kPrefetchRows) * m.stride + c);
      prefetch(w + (i + kPrefetchRows) * m.stride + c + 32);
      wa[i] = load_bf16x32(w + i * m.stride + c);
      wb[i] = load_bf16x32(w + i * m.stride + c + 32);
    }
    for (int t = 0; t < N; t++) {
      const __m512bh xa = load_bf16x32(x[t] + c), xb = load_bf16x32(x[t] + c + 32);
      for (int i = 0; i < R; i++) {
        a[i][t] = _mm512_dpbf16_ps(a[i][t], wa[i], xa);
        b[i][t] = _mm512_dpbf16_ps(b[i][t], wb[i], xb);
      }
    }
  }
  if (c < m.stride)
    for (int t = 0; t < N; t++) {
      const __m512bh xa = load_bf16x32(x[t] + c);
      for (int i = 0; i < R; i++)
        a[i][t] = _mm512_dpbf16_ps(a[i][t], load_bf16x32(w + i * m.stride + c), xa);
    }
  for (int t = 0; t < N; t++)
    for (int i = 0; i < R; i++)
      y[t][r + i] = finish(_mm512_reduce_add_ps(_mm512_add_ps(a[i][t], b[i][t])), bias, r + i);
}

// Inputs go in groups of up to four, over tiles of two rows; one input, four
// rows at a time.
TARGET_AVX512_BF16 void bf16_dp_rows(const ReducedMatrix &m, const PreparedInput *const *in,
                                     float *const *y, int count, const float *bias,
                                     int64_t row_begin, int64_t row_end) {
  walk_tiles<2, 4, 4>(count, row_begin, row_end, [&](auto rows, auto inputs, int64_t r, int first) {
    bf16_tile_dp<decltype(rows)::value, decltype(inputs)::value>(m, in + first, bias, y + first, r);
  });
}

TARGET_AVX512_BF16 void bf16_dp(const ReducedMatrix &m, const PreparedInput &in, const float *bias,
                                float *y, int64_t row_begin, int64_t row_end) {
  const PreparedInput *input = &in;
  bf16_dp_rows(m, &input, &y, 1, bias, row_begin, row_end);
}

// Four rows by four positions: each load of a weight vector serves four
// positions, so a block of rows is read from cache a quarter as often. This
// is what keeps the multi-position passes ahead of float32 sgemm.
constexpr int kPositionBlock = 4;

template <int R>
TARGET_AVX512_BF16 inline void bf16_rows_dp_positions(const ReducedMatrix &m,
                                                      const PreparedInput *in, const float *bias,
                                                      float *y, int64_t r) {
  const uint16_t *w = m.bf16.data() + r * m.stride;
  __m512 a[R][kPositionBlock];
  for (int i = 0; i < R; i++)
    for (int t = 0; t < kPositionBlock; t++) a[i][t] = _mm512_setzero_ps();
  for (int64_t c = 0; c < m.stride; c += 32) {
    __m512bh x[kPositionBlock];
    for (int t = 0; t < kPositionBlock; t++) x[t] = load_bf16x32(in[t].bf16.data() + c);
    for (int i = 0; i < R; i++) {
      const __m512bh wv = load_bf16x32(w + i * m.stride + c);
      for (int t = 0; t < kPositionBlock; t++) a[i][t] = _mm512_dpbf16_ps(a[i][t], wv, x[t]);
    }
  }
  for (int t = 0; t < kPositionBlock; t++)
    for (int i = 0; i < R; i++)
      y[t * m.rows + r + i] = finish(_mm512_reduce_add_ps(a[i][t]), bias, r + i);
}

// y[t * rows + r] for kPositionBlock positions starting at `in`.
TARGET_AVX512_BF16 void bf16_dp_positions(const ReducedMatrix &m, const PreparedInput *in,
                                          const float *bias, float *y, int64_t row_begin,
                                          int64_t row_end) {
  for_row_blocks(row_begin, row_end, [&](auto rows, int64_t r) {
    bf16_rows_dp_positions<decltype(rows)::value>(m, in, bias, y, r);
  });
}

// Rounds to nearest even like bf16_from_float; count is a multiple of 16.
TARGET_AVX512_BF16 void round_to_bf16_avx512(const float *x, uint16_t *out, int64_t count) {
  for (int64_t c = 0; c < count; c += 16) {
    const __m256bh rounded = _mm512_cvtneps_pbh(_mm512_loadu_ps(x + c));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + c), reinterpret_cast<__m256i>(rounded));
  }
}

#endif  // VCLONE_X86_KERNELS

}  // namespace

const std::vector<PathKernels> &bf16_kernels() {
  static const std::vector<PathKernels> kernels = {
    {ReducedPath::kScalar, {bf16_widen<KernelIsa::kScalar>, bf16_widen_rows<KernelIsa::kScalar>}},
#if VCLONE_X86_KERNELS
    {ReducedPath::kAvx512Bf16, {bf16_dp, bf16_dp_rows}},
    {ReducedPath::kAvx512, {bf16_widen<KernelIsa::kAvx512>, bf16_widen_rows<KernelIsa::kAvx512>}},
    {ReducedPath::kAvx2, {bf16_widen<KernelIsa::kAvx2>, bf16_widen_rows<KernelIsa::kAvx2>}},
#endif
  };
  return kernels;
}

void prepare_bf16_input(const ReducedMatrix &matrix, const float *x, PreparedInput &in) {
  const int64_t stride = matrix.stride;
  in.floats.resize(stride);
  std::copy_n(x, matrix.cols, in.floats.begin());
  std::fill(in.floats.begin() + matrix.cols, in.floats.end(), 0.0f);
#if VCLONE_X86_KERNELS
  if (matrix.path == ReducedPath::kAvx512Bf16) {
    in.bf16.resize(stride);
    round_to_bf16_avx512(in.floats.data(), in.bf16.data(), stride);
  }
#endif
}

int64_t bf16_position_blocks(const ReducedMatrix &matrix, const PreparedInput *inputs,
                             int64_t positions, const float *bias, float *y, int64_t row_begin,
                             int64_t row_end) {
  int64_t t = 0;
#if VCLONE_X86_KERNELS
  if (matrix.path == ReducedPath::kAvx512Bf16)
    for (; t + kPositionBlock <= positions; t += kPositionBlock)
      bf16_dp_positions(matrix, inputs + t, bias, y + t * matrix.rows, row_begin, row_end);
#else
  (void)matrix, (void)inputs, (void)positions, (void)bias, (void)y, (void)row_begin, (void)row_end;
#endif
  return t;
}

}  // namespace reduced
