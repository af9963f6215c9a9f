// What the reduced products (reduced_kernels.cpp) run for a matrix: each
// precision's file (bf16_kernels.cpp, int8_kernels.cpp) gives its kernels
// for every path and makes an input in the form they read.
#pragma once

#include "kernels/reduced_kernels.h"

#include <cstdint>
#include <vector>

namespace reduced {

// Every kernel works on four rows at once, so that each load of x serves
// four rows, and finishes the last rows of a range one at a time.
constexpr int kRowBlock = 4;
// The rows of a reduced block are short (1 KB of int8, 2 KB of bf16 for the
// width), and the hardware prefetcher, which stops at page boundaries, barely
// starts on each before it ends. The kernels therefore prefetch the same
// columns of the next block of rows while they read this one; this took one
// thread from 17 to 32 GB/s on int8.
constexpr int kPrefetchRows = kRowBlock;

inline void prefetch(const void *p) { __builtin_prefetch(p, 0, 3); }

using MatvecFn = void (*)(const ReducedMatrix &, const PreparedInput &, const float *, float *,
                          int64_t, int64_t);
using RowsFn = void (*)(const ReducedMatrix &, const PreparedInput *const *, float *const *, int,
                        const float *, int64_t, int64_t);

// What a (precision, path) multiplies with: one input, and several inputs
// sharing each weight load (the same bits as one at a time).
struct KernelSet {
  MatvecFn one;
  RowsFn rows;
};

struct PathKernels {
  ReducedPath path;
  KernelSet kernels;
};

// The plain paths read the rows' weights from cache for each input after the
// first.
template <MatvecFn kOne>
void one_input_at_a_time(const ReducedMatrix &m, const PreparedInput *const *x, float *const *y,
                         int count, const float *bias, int64_t row_begin, int64_t row_end) {
  for (int t = 0; t < count; t++) kOne(m, *x[t], bias, y[t], row_begin, row_end);
}

// Each precision's kernels by path, its plain ones (kScalar) first: a path
// that is not listed runs them.

// bf16_kernels.cpp
const std::vector<PathKernels> &bf16_kernels();
// in.floats (and in.bf16 on the kAvx512Bf16 path) from x.
void prepare_bf16_input(const ReducedMatrix &matrix, const float *x, PreparedInput &in);
// Rows [row_begin, row_end) of y [positions, rows] for the positions from 0
// on that a path multiplies several at a time (kAvx512Bf16: blocks of four);
// returns the first position left for the products of one input or several.
int64_t bf16_position_blocks(const ReducedMatrix &matrix, const PreparedInput *inputs,
                             int64_t positions, const float *bias, float *y, int64_t row_begin,
                             int64_t row_end);

// int8_kernels.cpp
const std::vector<PathKernels> &int8_kernels();
// in.int8 and in.block_scales from x, per block or per row as the matrix says.
void prepare_int8_input(const ReducedMatrix &matrix, const float *x, PreparedInput &in);

}  // namespace reduced
