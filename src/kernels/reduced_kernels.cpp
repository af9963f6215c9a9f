/*
 * Sends the reduced products to the kernels of a matrix's precision and path, and builds the
 * several-position product on top of them. kernel_set finds the pair in the precision's table, and
 * reduced_matvec and reduced_matvec_rows call through what it returns. reduced_matmul first
 * prepares every position's input once, then walks rows in blocks of about 64 KB of weights. In
 * each block it runs the bf16 position blocks, where a path has them, and then the remaining
 * positions in groups of eight. With a pool, the prepare phase finishes before the multiply phase
 * starts, because pool.run returns only when all its pieces are done.
 */
#include "kernels/reduced_kernels.h"

#include "kernels/reduced_kernel_set.h"
#include "kernels/step_threads.h"

#include <algorithm>
#include <vector>

namespace {

// The one table of the reduced kernels: a precision and path's products.
const reduced::KernelSet &kernel_set(const ReducedMatrix &m) {
  // Any precision other than kBF16 uses the int8 table.
  const std::vector<reduced::PathKernels> &paths =
      m.precision == DecoderPrecision::kBF16 ? reduced::bf16_kernels() : reduced::int8_kernels();
  for (const reduced::PathKernels &p : paths)
    if (p.path == m.path) return p.kernels;
  // A path absent from the table runs the first entry, which the tables keep as the plain kScalar
  // kernels.
  return paths.front().kernels;
}

}  // namespace

void PreparedInput::prepare(const ReducedMatrix &matrix, const float *x) {
  if (matrix.precision == DecoderPrecision::kInt8)
    reduced::prepare_int8_input(matrix, x, *this);
  else
    reduced::prepare_bf16_input(matrix, x, *this);
}

void reduced_matvec(const ReducedMatrix &matrix, const PreparedInput &x, const float *bias,
                    float *y, int64_t row_begin, int64_t row_end) {
  kernel_set(matrix).one(matrix, x, bias, y, row_begin, row_end);
}

void reduced_matvec_rows(const ReducedMatrix &matrix, const PreparedInput *const *x,
                         float *const *y, int count, const float *bias, int64_t row_begin,
                         int64_t row_end) {
  const reduced::KernelSet &kernels = kernel_set(matrix);
  // One input always takes the one-input kernel, so the rows kernels only ever see two or more
  // inputs.
  if (count == 1) return kernels.one(matrix, *x[0], bias, y[0], row_begin, row_end);
  kernels.rows(matrix, x, y, count, bias, row_begin, row_end);
}

void reduced_matmul(const ReducedMatrix &matrix, const float *x, int64_t positions,
                    const float *bias, float *y, int threads) {
  if (positions <= 0) return;
  std::vector<PreparedInput> inputs(positions);
  const bool bf16 = matrix.precision == DecoderPrecision::kBF16;
  const int64_t row_bytes = matrix.stride * (bf16 ? 2 : 1);
  // For example, an int8 stride of 4096 gives 4096-byte rows and 65536 / 4096 = 16 rows per block,
  // and a bf16 stride of 4096 gives 8. Rows wider than 16 KB give 0, which the max raises to 4.
  const int64_t rows_per_block = std::max<int64_t>(
      reduced::kRowBlock, 65536 / row_bytes / reduced::kRowBlock * reduced::kRowBlock);
  auto prepare = [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; t++) inputs[t].prepare(matrix, x + t * matrix.cols);
  };
  auto multiply = [&](int64_t begin, int64_t end) {
    for (int64_t block = begin; block < end; block += rows_per_block) {
      const int64_t block_end = std::min(end, block + rows_per_block);
      // The bf16 path returns the first position it left undone; int8 starts every block at
      // position 0.
      int64_t t = bf16 ? reduced::bf16_position_blocks(matrix, inputs.data(), positions, bias, y,
                                                       block, block_end)
                       : 0;
      // The rest in groups that share each weight load (the same bits as one
      // position at a time).
      constexpr int64_t kGroup = 8;
      for (; t < positions; t += kGroup) {
        // The last group may be short: 20 positions run as 8, 8 and 4.
        const int n = static_cast<int>(std::min(kGroup, positions - t));
        const PreparedInput *group[kGroup];
        float *outputs[kGroup];
        for (int i = 0; i < n; i++) {
          group[i] = &inputs[t + i];
          // y is [positions, rows], so position t's block of rows lies at y + t * rows plus the
          // row offset.
          outputs[i] = y + (t + i) * matrix.rows;
        }
        reduced_matvec_rows(matrix, group, outputs, n, bias, block, block_end);
      }
    }
  };
  if (threads <= 1) {
    prepare(0, positions);
    multiply(0, matrix.rows);
    return;
  }
  with_workers(threads, [&](StepThreads &pool) {
    pool.run(positions, 1, prepare);
    // The grain keeps each piece a whole number of row blocks, except the last, so the block
    // starts inside multiply match those of the one-thread case.
    pool.run(matrix.rows, rows_per_block, multiply);
  });
}
