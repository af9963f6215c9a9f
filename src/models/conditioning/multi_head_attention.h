// Scaled dot-product attention split into heads, as both conditioning
// networks run it: the encoder's blocks over their frames, the perceiver's
// latents over themselves and the context. Each module derived from it
// projects its own queries, keys and values.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/nn/module.h>

class MultiHeadAttention : public torch::nn::Module {
 public:
  // softmax(q k^T / sqrt(head_dim)) v, for q [B, heads, N, head_dim] and k,
  // v [B, heads, M, head_dim]: [B, heads, N, head_dim].
  at::Tensor attend(const at::Tensor &q, const at::Tensor &k, const at::Tensor &v) const;

  int heads;
  int head_dim;
  float scale;  // 1 / sqrt(head_dim)

 protected:
  MultiHeadAttention(int head_count, int head_width);
};
