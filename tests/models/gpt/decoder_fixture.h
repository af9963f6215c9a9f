// One full-size decoder per test program: it holds ~1.5 GB and takes seconds
// to build, so every check that needs it shares this instance; checks that do
// not depend on the width share a narrow one. Its two final
// layer norms get random affine parameters, since with the default ones a
// second normalisation would change almost nothing and a missing one would
// go unseen.
#pragma once

#include "models/gpt/gpt_decoder.h"

#include <ATen/Parallel.h>
#include <c10/core/GradMode.h>
#include <torch/types.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace fixture {

inline GPTDecoder make_decoder(const GptShape &shape) {
  // As the engine does at load: pass 1 and 2 then use every core.
  at::set_num_threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  torch::manual_seed(20240611);
  GPTDecoder d(shape);
  c10::NoGradGuard no_grad;
  for (const LayerNorm &ln : {d->gpt_ln_f, d->final_norm}) {
    ln->weight.uniform_(0.5, 1.5);
    ln->bias.uniform_(-0.5, 0.5);
  }
  d->eval();
  return d;
}

// The specified shape, on fewer layers where VCLONE_TEST_DECODER_LAYERS says:
// the sanitizer phase runs every kernel at the real widths and heads on a
// few layers of the same shapes (nothing in a layer depends on how many
// there are), at a fraction of the time.
inline GptShape full_size_shape() {
  GptShape shape;
  const char *layers = std::getenv("VCLONE_TEST_DECODER_LAYERS");
  if (layers && std::atoi(layers) > 0) shape.layers = std::min<int64_t>(std::atoi(layers), 30);
  return shape;
}

inline GPTDecoderImpl &shared_decoder() {
  static GPTDecoder decoder = make_decoder(full_size_shape());
  return *decoder;
}

// The specified vocabularies, positions and conditioning latents on 2 layers,
// 64 wide with 4 heads: for checks of drawing, caching and the code budget,
// which depend on the positions and not on the width.
inline GPTDecoderImpl &narrow_decoder() {
  static GPTDecoder decoder = [] {
    GptShape shape;
    shape.layers = 2;
    shape.width = 64;
    shape.heads = 4;
    shape.inner_width = 256;
    return make_decoder(shape);
  }();
  return *decoder;
}

// Replaces mel_head while alive, so a test decides which codes are drawn:
// with a zero weight the logits are the bias whatever the hidden state.
class MelHeadOverride {
 public:
  MelHeadOverride(GPTDecoderImpl &decoder, at::Tensor bias, bool zero_weight = true)
      : head_(decoder.mel_head),
        weight_(head_->weight.detach().clone()),
        bias_(head_->bias.detach().clone()) {
    c10::NoGradGuard no_grad;
    if (zero_weight) head_->weight.zero_();
    head_->bias.copy_(bias);
  }
  ~MelHeadOverride() {
    c10::NoGradGuard no_grad;
    head_->weight.copy_(weight_);
    head_->bias.copy_(bias_);
  }

 private:
  Dense head_;
  at::Tensor weight_;
  at::Tensor bias_;
};

// A bias under which the stop token is never drawn.
inline at::Tensor bias_without_stop(const GPTDecoderImpl &decoder) {
  at::Tensor bias = decoder.mel_head->bias.detach().clone();
  bias[decoder.shape.audio_stop()] = -1e4;
  return bias;
}

}  // namespace fixture
