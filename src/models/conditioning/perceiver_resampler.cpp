/*
 * Resamples a context sequence [B, T, W] to a fixed number of learned latents. In each of depth
 * layers the latents attend to themselves concatenated with the context and add the result, then
 * pass through a gated GELU feed-forward with its own residual. A final RMS norm and permute give
 * [B, W, num_latents]. Parameters sit in nested ModuleLists for their names, while forward uses
 * the typed vectors filled alongside them.
 */
#include "models/conditioning/perceiver_resampler.h"
#include "util/log.h"

#include <ATen/ops/cat.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/randn.h>
#include <torch/nn/functional/normalization.h>

#include <cmath>
#include <cstdio>

RMSNormImpl::RMSNormImpl(int width, InitialValues init)
    : scale(std::sqrt(static_cast<float>(width))) {
  // With kDrawn gamma starts at ones; otherwise the storage is left uninitialised.
  gamma =
      register_parameter("gamma", init == InitialValues::kDrawn ? at::ones({width}, at::kFloat)
                                                                : at::empty({width}, at::kFloat));
}

at::Tensor RMSNormImpl::forward(at::Tensor x) {
  namespace F = torch::nn::functional;
  // normalize divides by max(L2 norm, 1e-12); times sqrt(width) this makes the root mean square 1:
  // width 4, x = (1,1,1,1) has norm 2, normalises to 0.5 each, then times 2 gives 1 each.
  return F::normalize(x, F::NormalizeFuncOptions().p(2).dim(-1).eps(1e-12)) * scale * gamma;
}

PerceiverAttentionImpl::PerceiverAttentionImpl(int width, int head_width, int head_count,
                                               InitialValues init)
    : MultiHeadAttention(head_count, head_width) {
  const int inner = head_dim * heads;
  to_q = register_module("to_q", Linear(width, inner, init, /*with_bias=*/false));
  to_kv = register_module("to_kv", Linear(width, 2 * inner, init, /*with_bias=*/false));
  to_out = register_module("to_out", Linear(inner, width, init, /*with_bias=*/false));
}

at::Tensor PerceiverAttentionImpl::forward(at::Tensor x, at::Tensor context) {
  // Keys and values come from the latents and the context concatenated along the sequence, so M =
  // N + T; queries come only from the latents, so the output keeps N rows.
  at::Tensor kv_input = at::cat({x, context}, 1);
  const int B = static_cast<int>(x.size(0));
  const int N = static_cast<int>(x.size(1));
  const int M = static_cast<int>(kv_input.size(1));

  at::Tensor q = to_q(x).reshape({B, N, heads, head_dim}).permute({0, 2, 1, 3});
  // The last axis splits in half: keys first, values second, each inner wide.
  auto kv = to_kv(kv_input).chunk(2, -1);
  at::Tensor k = kv[0].reshape({B, M, heads, head_dim}).permute({0, 2, 1, 3});
  at::Tensor v = kv[1].reshape({B, M, heads, head_dim}).permute({0, 2, 1, 3});

  // Inverts the query layout back to [B, N, heads, head_dim] and merges the heads into inner
  // features before the output projection.
  at::Tensor out = attend(q, k, v).permute({0, 2, 1, 3}).reshape({B, N, head_dim * heads});
  return to_out(out);
}

PerceiverResamplerImpl::PerceiverResamplerImpl(int width, int depth, int head_dim, int heads,
                                               int num_latents, int ff_mult, InitialValues init) {
  // Truncated, so the gated projection is 5460 wide for width 1024, not 5461.
  const int ff_inner = static_cast<int>(static_cast<double>(width) * ff_mult * 2 / 3);

  latents = register_parameter("latents", init == InitialValues::kDrawn
                                              ? at::randn({num_latents, width}, at::kFloat)
                                              : at::empty({num_latents, width}, at::kFloat));
  layers = register_module("layers", torch::nn::ModuleList());
  for (int i = 0; i < depth; ++i) {
    PerceiverAttention attention(width, head_dim, heads, init);
    Linear ff_in(width, 2 * ff_inner, init);
    Linear ff_out(ff_inner, width, init);
    torch::nn::ModuleList ff;
    ff->push_back(ff_in);
    ff->push_back(Linear(1, 1, init));
    ff->push_back(ff_out);
    torch::nn::ModuleList layer;
    layer->push_back(attention);
    layer->push_back(ff);
    // Each layer entry is [attention, [ff_in, placeholder, ff_out]], so parameter names read
    // layers.i.0, layers.i.1.0 and layers.i.1.2.
    layers->push_back(layer);

    attention_.push_back(attention);
    ff_in_.push_back(ff_in);
    ff_out_.push_back(ff_out);
  }
  norm = register_module("norm", RMSNorm(width, init));
}

at::Tensor PerceiverResamplerImpl::forward(at::Tensor context) {
  const int B = static_cast<int>(context.size(0));
  // expand gives every batch item the same latents as a view, without copying.
  at::Tensor lat = latents.unsqueeze(0).expand({B, -1, -1});
  for (size_t i = 0; i < attention_.size(); ++i) {
    lat = lat + attention_[i](lat, context);
    // The first half is the value, the second the gate passed through GELU; each half is ff_inner
    // wide.
    auto halves = ff_in_[i](lat).chunk(2, -1);
    at::Tensor gated = halves[0] * at::gelu(halves[1]);
    lat = lat + ff_out_[i](gated);
  }
  // Swaps to [B, W, num_latents].
  lat = norm(lat).permute({0, 2, 1});
  log_line(kLogDebug, "[conditioning] PerceiverResampler output: [%ld, %ld, %ld]\n",
           static_cast<long>(lat.size(0)), static_cast<long>(lat.size(1)),
           static_cast<long>(lat.size(2)));
  return lat;
}
