/*
 * Produces per-position logits from a decoder under teacher forcing and scores a reduced-precision
 * set of logits against a reference one. Rows are compared one by one for the same top code, for
 * the largest error relative to the reference row's range, and for the KL divergence between the
 * sampling distributions.
 */
#include "quality/precision_quality.h"

#include "models/gpt/decoder_precision.h"
#include "models/gpt/fused_decode_step.h"
#include "models/gpt/sampling.h"

#include <c10/core/GradMode.h>
#include <torch/types.h>

#include <algorithm>
#include <cmath>

at::Tensor teacher_forced_logits(GPTDecoderImpl &decoder, const at::Tensor &prefix,
                                 const std::vector<int64_t> &codes, int threads) {
  c10::NoGradGuard no_grad;
  KvCache cache;
  // The capacity is sized for the prefix plus one position per code, so the cache never has to
  // grow during the loop.
  cache.capacity = prefix.size(1) + static_cast<int64_t>(codes.size());
  cache.stored = kv_cache_type(decoder);
  std::vector<at::Tensor> rows{decoder.next_code_logits(decoder.run_layers(prefix, &cache))};
  FusedDecodeStep fused(decoder, threads);
  for (size_t i = 0; i < codes.size(); i++) {
    const at::Tensor x = decoder.embed_audio_token(codes[i], static_cast<int>(i + 1));
    // The fused step is used only when it accepts this cache; otherwise the same position goes
    // through run_layers. Either way the row fills the same slot.
    rows.push_back(fused.accepts(cache) ? fused.step(x, cache).clone()
                                        : decoder.next_code_logits(decoder.run_layers(x, &cache)));
  }
  return torch::stack(rows);
}

namespace {

at::Tensor sampling_distribution(const at::Tensor &logits, float temperature, int top_k,
                                 float top_p) {
  constexpr double kUniformShare = 1e-6;
  const at::Tensor p =
      torch::softmax(process_logits(logits, temperature, top_k, top_p, 1.0f, {}), -1)
          .to(torch::kFloat64);
  // With 1026 codes, each code keeps at least 1e-6 / 1026 ≈ 9.7e-10 of the probability, so log q
  // stays finite even where top-k or top-p cut it.
  return p * (1 - kUniformShare) + kUniformShare / static_cast<double>(logits.size(-1));
}

}  // namespace

LogitAgreement compare_logits(const at::Tensor &reference, const at::Tensor &reduced,
                              float temperature, int top_k, float top_p) {
  LogitAgreement a;
  const int64_t rows = reference.size(0);
  double kl_sum = 0;
  int64_t same_top = 0;
  for (int64_t r = 0; r < rows; r++) {
    const at::Tensor ref = reference[r].to(torch::kFloat64);
    const at::Tensor red = reduced[r].to(torch::kFloat64);
    // The comparison gives 0 or 1, counted toward the agreement share.
    same_top += ref.argmax().item<int64_t>() == red.argmax().item<int64_t>();
    const double spread = (ref.max() - ref.min()).item<double>();
    // A NaN must not hide behind the comparison.
    const double error = (red - ref).abs().max().item<double>() / spread;
    // Once a NaN is stored it stays, because any later comparison with it is false.
    if (std::isnan(error) || error > a.max_relative_error) a.max_relative_error = error;
    const at::Tensor p = sampling_distribution(reference[r], temperature, top_k, top_p);
    const at::Tensor q = sampling_distribution(reduced[r], temperature, top_k, top_p);
    // Because both distributions are mixed with the uniform one, this sum is finite and
    // non-negative.
    kl_sum += (p * (p.log() - q.log())).sum().item<double>();
  }
  a.top1_agreement = static_cast<double>(same_top) / static_cast<double>(rows);
  a.mean_kl = kl_sum / static_cast<double>(rows);
  return a;
}
