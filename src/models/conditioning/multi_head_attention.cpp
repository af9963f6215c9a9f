/*
 * Holds the head count, head width and the 1/sqrt(head_width) factor, and computes softmax
 * attention for derived modules that supply queries, keys and values already split into heads.
 */
#include "models/conditioning/multi_head_attention.h"

#include <ATen/ops/matmul.h>
#include <ATen/ops/softmax.h>

#include <cmath>

MultiHeadAttention::MultiHeadAttention(int head_count, int head_width)
    : heads(head_count),
      head_dim(head_width),
      scale(1.0f / std::sqrt(static_cast<float>(head_width))) {}

at::Tensor MultiHeadAttention::attend(const at::Tensor &q, const at::Tensor &k,
                                      const at::Tensor &v) const {
  return at::matmul(at::softmax(at::matmul(q, k.transpose(-2, -1)) * scale, -1), v);
}
