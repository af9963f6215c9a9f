/*
 * Lifts a mel spectrogram [B, mel_bands, T] to width channels with a 1x1 convolution, then runs it
 * through a chain of attention blocks that keep T unchanged. Each block group-normalises, projects
 * to queries, keys and values with another 1x1 convolution, attends through the MultiHeadAttention
 * base, and adds its output projection to the normalised input. The encoder holds each block in a
 * registered ModuleList for parameter names and in a typed vector that forward walks.
 */
#include "models/conditioning/conditioning_encoder.h"
#include "util/log.h"

#include <cstdio>

namespace {

constexpr int kNormGroups = 32;

}  // namespace

AttentionBlockImpl::AttentionBlockImpl(int channels, int head_count, InitialValues init)
    : MultiHeadAttention(head_count, channels / head_count) {
  norm = register_module("norm", GroupNorm(kNormGroups, channels, init));
  qkv = register_module("qkv", Conv1d(channels, 3 * channels, 1, init));
  proj_out = register_module("proj_out", Conv1d(channels, channels, 1, init));
}

at::Tensor AttentionBlockImpl::forward(at::Tensor x) {
  const int B = static_cast<int>(x.size(0));
  const int C = static_cast<int>(x.size(1));
  const int T = static_cast<int>(x.size(2));

  x = norm(x);
  // The 3C channels split as [part][head][head_dim], so channel part * C + head * head_dim + d
  // feeds that part of that head.
  at::Tensor parts = qkv(x).reshape({B, 3, heads, head_dim, T});
  // Each of q, k, v becomes [B, heads, T, head_dim], the layout attend expects.
  at::Tensor q = parts.select(1, 0).permute({0, 1, 3, 2});
  at::Tensor k = parts.select(1, 1).permute({0, 1, 3, 2});
  at::Tensor v = parts.select(1, 2).permute({0, 1, 3, 2});

  // Undoes the layout of the reshape: back to [B, heads, head_dim, T], then heads merge into C.
  at::Tensor h = attend(q, k, v).permute({0, 1, 3, 2}).reshape({B, C, T});
  return x + proj_out(h);
}

ConditioningEncoderImpl::ConditioningEncoderImpl(int mel_bands, int width, int heads, int blocks,
                                                 InitialValues values) {
  init = register_module("init", Conv1d(mel_bands, width, 1, values));
  attn = register_module("attn", torch::nn::ModuleList());
  for (int i = 0; i < blocks; ++i) {
    // The holder is shared, so the module listed in attn and the one in blocks_ are the same
    // instance.
    AttentionBlock block(width, heads, values);
    attn->push_back(block);
    blocks_.push_back(block);
  }
}

at::Tensor ConditioningEncoderImpl::forward(at::Tensor mel) {
  at::Tensor x = init(mel);
  for (auto &block : blocks_) x = block(x);
  log_line(kLogDebug, "[conditioning] CondEncoder output: [%ld, %ld, %ld]\n",
           static_cast<long>(x.size(0)), static_cast<long>(x.size(1)),
           static_cast<long>(x.size(2)));
  return x;
}
