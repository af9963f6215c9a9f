/*
 * Turns float32 weights into the reduced bf16 or int8 form, or wraps values that are already
 * converted where they lie, and holds the scalar conversions both ways. The tensor constructor
 * zero-pads each row to stride and converts rows in parallel. An int8 row gets one scale, max |w|
 * / 127, and its values are divided by it and rounded. The wrapping constructor keeps keep_alive
 * in each ReducedValues it wraps. dequantized and bytes read either form back.
 */
#include "kernels/reduced_matrix.h"

#include <ATen/Parallel.h>
#include <torch/types.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

uint16_t bf16_from_float(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Without this, rounding could carry a NaN's payload into an infinity.
  if (std::isnan(value)) return static_cast<uint16_t>((bits >> 16) | 0x0040);
  // Adding 0x7fff plus the lowest kept bit rounds to nearest even. A low half of exactly 0x8000
  // carries up only when the kept bit is 1. A carry out of the largest finite value makes an
  // infinity.
  const uint32_t rounding = 0x7fff + ((bits >> 16) & 1);
  return static_cast<uint16_t>((bits + rounding) >> 16);
}

float float_from_bf16(uint16_t bits) {
  // The bf16 bits become the top half of a float with zero low bits, so widening is exact.
  const uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &wide, sizeof value);
  return value;
}

float int8_row_scale(const float *row, int64_t count) {
  float largest = 0.0f;
  for (int64_t c = 0; c < count; c++) {
    // A NaN or infinite weight makes the whole row NaN rather than a guess.
    if (!std::isfinite(row[c])) return std::numeric_limits<float>::quiet_NaN();
    largest = std::max(largest, std::fabs(row[c]));
  }
  // For example, a largest |w| of 2.54 gives a scale of 0.02, which maps 2.54 to 127. Because
  // largest starts at 0, an all-zero row gives 0.
  return largest / 127.0f;
}

int8_t round_to_int8(float value) {
  // Adding half and then truncating in the int cast rounds half away from zero: 2.5 becomes 3,
  // -2.5 becomes -3 and -2.4 becomes -2.
  const float rounded = value + (value >= 0.0f ? 0.5f : -0.5f);
  // The clamp keeps -128 out, so the range stays symmetric.
  return static_cast<int8_t>(std::clamp(static_cast<int>(rounded), -127, 127));
}

namespace {

// For example, round_up(100, 64) is 128.
int64_t round_up(int64_t value, int64_t block) { return (value + block - 1) / block * block; }

// Rows in parallel: a layer's c_fc alone is four million values.
template <class F>
void for_rows(int64_t rows, const F &convert_row) {
  at::parallel_for(0, rows, 64, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; r++) convert_row(r);
  });
}

}  // namespace

ReducedMatrix::ReducedMatrix(const at::Tensor &weight, DecoderPrecision reduced_precision)
    : precision(reduced_precision),
      rows(weight.size(0)),
      cols(weight.size(1)),
      stride(padded_cols(reduced_precision, cols)),
      path(best_reduced_path(reduced_precision)) {
  // A contiguous float copy lets each weight be read at r * cols + c.
  const at::Tensor w = weight.detach().to(torch::kFloat).contiguous();
  const float *values = w.data_ptr<float>();
  if (precision == DecoderPrecision::kBF16) {
    // The zero fill leaves the padding columns [cols, stride) at zero.
    bf16.assign(rows * stride, 0);
    for_rows(rows, [&](int64_t r) {
      for (int64_t c = 0; c < cols; c++)
        bf16[r * stride + c] = bf16_from_float(values[r * cols + c]);
    });
    return;
  }
  int8.assign(rows * stride, 0);
  scales.assign(rows, 0.0f);
  for_rows(rows, [&](int64_t r) {
    const float *row = values + r * cols;
    const float scale = int8_row_scale(row, cols);
    scales[r] = scale;
    // Both a zero and a NaN scale fail this test, so such a row keeps its zeros. A NaN scale still
    // makes the row dequantize to NaN, since 0 * NaN is NaN.
    if (!(scale > 0.0f)) return;
    // A division rather than a product with 1 / scale, which overflows for
    // rows of subnormal values.
    for (int64_t c = 0; c < cols; c++) int8[r * stride + c] = round_to_int8(row[c] / scale);
  });
}

ReducedMatrix::ReducedMatrix(DecoderPrecision reduced_precision, int64_t row_count,
                             int64_t col_count, const void *values, const float *scales_in,
                             std::shared_ptr<const void> keep_alive)
    : precision(reduced_precision),
      rows(row_count),
      cols(col_count),
      stride(padded_cols(reduced_precision, col_count)),
      path(best_reduced_path(reduced_precision)) {
  const size_t count = static_cast<size_t>(rows * stride);
  if (precision == DecoderPrecision::kBF16) {
    bf16.wrap(static_cast<const uint16_t *>(values), count, std::move(keep_alive));
    return;
  }
  // keep_alive is copied here because the scales wrapped next need it too.
  int8.wrap(static_cast<const int8_t *>(values), count, keep_alive);
  scales.wrap(scales_in, static_cast<size_t>(rows), std::move(keep_alive));
}

int64_t ReducedMatrix::padded_cols(DecoderPrecision of, int64_t width) {
  // For example, cols 770 pad to 832 in int8 and to 800 in bf16.
  return round_up(width, of == DecoderPrecision::kInt8 ? kInt8Block : kBf16Block);
}

at::Tensor ReducedMatrix::dequantized() const {
  at::Tensor out = torch::empty({rows, cols});
  float *values = out.data_ptr<float>();
  // Only the first cols columns are read back, so the padding is dropped.
  for (int64_t r = 0; r < rows; r++)
    for (int64_t c = 0; c < cols; c++)
      values[r * cols + c] = precision == DecoderPrecision::kBF16
                                 ? float_from_bf16(bf16[r * stride + c])
                                 : static_cast<float>(int8[r * stride + c]) * scales[r];
  return out;
}

int64_t ReducedMatrix::bytes() const {
  // The form this matrix does not use was never assigned and so has size 0.
  return static_cast<int64_t>(bf16.size() * sizeof(uint16_t) + int8.size() +
                              scales.size() * sizeof(float));
}
