#include "decoder_fixture.h"
#include "kernels/reduced_matrix.h"
#include "models/gpt/decoder_precision.h"
#include "models/gpt/fused_decode_step.h"
#include "models/gpt/gpt_decoder.h"
#include "quality/precision_quality.h"

#include <gtest/gtest.h>
#include <torch/types.h>

#include <string>
#include <vector>

namespace {

// Sets a precision on the shared decoder, keeping its float32 weights, and
// puts float32 back when done, so the other tests see the decoder unchanged.
class PrecisionScope {
 public:
  PrecisionScope(GPTDecoderImpl &decoder, DecoderPrecision precision) : decoder_(decoder) {
    set_decoder_precision(decoder, precision, Float32Weights::kKeep);
  }
  ~PrecisionScope() { set_decoder_precision(decoder_, DecoderPrecision::kF32); }
  PrecisionScope(const PrecisionScope &) = delete;
  PrecisionScope &operator=(const PrecisionScope &) = delete;

 private:
  GPTDecoderImpl &decoder_;
};

at::Tensor random_prefix(GPTDecoderImpl &decoder, int text_tokens) {
  at::Tensor cond_latents = torch::randn({1, 1024, 32});
  at::Tensor text = torch::randint(0, GptShape().text_vocab, {1, text_tokens}, torch::kInt64);
  return torch::cat({decoder.embed_prefix(cond_latents, text),
                     decoder.embed_audio_token(GptShape().audio_start(), 0)},
                    1);
}

std::vector<int64_t> random_codes(int count) {
  at::Tensor codes = torch::randint(0, 1024, {count}, torch::kInt64);
  return std::vector<int64_t>(codes.data_ptr<int64_t>(), codes.data_ptr<int64_t>() + count);
}

}  // namespace

// 200 teacher-forced steps of the full-size decoder in each reduced precision
// against float32, at the engine's sampling settings. The bounds are loose
// (bench_gpt prints the figures); a wrong scale, a lost block or a broken
// kernel path lands far outside them.
TEST(DecoderPrecision, TeacherForcedLogitsStayCloseToFloat32) {
  GPTDecoderImpl &decoder = fixture::shared_decoder();
  c10::NoGradGuard no_grad;
  torch::manual_seed(180);
  const at::Tensor prefix = random_prefix(decoder, 20);
  const std::vector<int64_t> codes = random_codes(199);
  const at::Tensor reference = teacher_forced_logits(decoder, prefix, codes, 2);
  ASSERT_TRUE(reference.isfinite().all().item<bool>());

  struct Case {
    const char *name;
    DecoderPrecision precision;
    double min_top1, max_relative_error, max_mean_kl;
  };
  const Case cases[] = {
      // Measured on this fixture with a float32 cache: bf16 top-1 0.99,
      // error 0.0023, KL 0.040; int8 0.98, 0.0099, 0.149. With the bf16
      // cache: bf16 0.99, 0.0024, 0.039; int8 0.97, 0.0084, 0.145. The KL is
      // mostly codes that top-p keeps on one side only (see compare_logits).
      {"bf16", DecoderPrecision::kBF16, 0.9, 0.05, 0.15},
      {"int8", DecoderPrecision::kInt8, 0.8, 0.1, 0.5},
  };
  // Records the figures as test properties and holds them to the case's
  // bounds. Never identical either: the reduced values were read.
  auto check = [&](const Case &c, const std::string &what, const at::Tensor &from,
                   const at::Tensor &to) {
    const LogitAgreement a = compare_logits(from, to, 0.75f, 50, 0.85f);
    RecordProperty(what + "_top1", std::to_string(a.top1_agreement));
    RecordProperty(what + "_error", std::to_string(a.max_relative_error));
    RecordProperty(what + "_kl", std::to_string(a.mean_kl));
    EXPECT_GE(a.top1_agreement, c.min_top1) << what;
    EXPECT_LE(a.max_relative_error, c.max_relative_error) << what;
    EXPECT_LE(a.mean_kl, c.max_mean_kl) << what;
    EXPECT_GT(a.max_relative_error, 0.0) << what;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PrecisionScope scope(decoder, c.precision);
    const at::Tensor reduced = teacher_forced_logits(decoder, prefix, codes, 2);
    check(c, c.name, reference, reduced);
    // The bf16 cache's own share, held to the same bounds: the same reduced
    // weights with a float32 cache against the bf16 one the figures above
    // include. Measured: bf16 top-1 0.99, error 0.0021, KL 0.023; int8 0.99,
    // 0.0095, 0.161 (int8's activation rounding flips on small changes).
    decoder.float32_cache = true;
    const at::Tensor float32_cache = teacher_forced_logits(decoder, prefix, codes, 2);
    decoder.float32_cache = false;
    check(c, std::string(c.name) + "_cache", float32_cache, reduced);
  }
}

// In a reduced precision the fused step and the libtorch layers (the path
// of the prefix and of any fallback) read the same reduced weights, so they
// agree as closely as in float32, on every kernel path.
TEST(DecoderPrecision, FusedStepMatchesTheLayersOnEveryPath) {
  GPTDecoderImpl &decoder = fixture::shared_decoder();
  c10::NoGradGuard no_grad;
  torch::manual_seed(181);
  const at::Tensor prefix = torch::randn({1, 9, 1024});
  const at::Tensor step = torch::randn({1, 1, 1024});
  struct Case {
    DecoderPrecision precision;
    ReducedPath path;
    const char *name;
  };
  // int8 quantises each activation vector and vdpbf16ps rounds it to bf16:
  // float rounding differences between the two paths flip some of those
  // roundings, each worth half a step.
  auto tolerance = [](const Case &c) {
    if (c.precision == DecoderPrecision::kInt8) return 0.05;
    return c.path == ReducedPath::kAvx512Bf16 ? 0.02 : 1e-3;
  };
  const Case cases[] = {
      {DecoderPrecision::kBF16, ReducedPath::kAvx512Bf16, "bf16 AVX512-BF16"},
      {DecoderPrecision::kBF16, ReducedPath::kAvx512, "bf16 AVX-512F"},
      {DecoderPrecision::kBF16, ReducedPath::kAvx2, "bf16 AVX2"},
      {DecoderPrecision::kBF16, ReducedPath::kScalar, "bf16 scalar"},
      {DecoderPrecision::kInt8, ReducedPath::kAvx512Vnni, "int8 AVX512-VNNI"},
      {DecoderPrecision::kInt8, ReducedPath::kAvx2, "int8 AVX2"},
      {DecoderPrecision::kInt8, ReducedPath::kScalar, "int8 scalar"},
  };
  for (DecoderPrecision precision : {DecoderPrecision::kBF16, DecoderPrecision::kInt8}) {
    PrecisionScope scope(decoder, precision);
    for (const Case &c : cases) {
      if (c.precision != precision || !set_decoder_reduced_path(decoder, c.path)) continue;
      SCOPED_TRACE(c.name);
      // The cache in bf16, as a reduced decoder's generations keep it.
      KvCache layers_cache;
      layers_cache.capacity = 10;
      layers_cache.stored = kv_cache_type(decoder);
      ASSERT_EQ(layers_cache.stored, at::kBFloat16);
      decoder.run_layers(prefix, &layers_cache);
      KvCache fused_cache;
      fused_cache.capacity = 10;
      fused_cache.stored = layers_cache.stored;
      decoder.run_layers(prefix, &fused_cache);

      const at::Tensor h = decoder.run_layers(step, &layers_cache);
      const at::Tensor expected = decoder.next_code_logits(h);
      FusedDecodeStep fused(decoder, 2);
      ASSERT_TRUE(fused.accepts(fused_cache));
      const at::Tensor got = fused.step(step, fused_cache);
      const double tol = tolerance(c);
      EXPECT_TRUE(torch::allclose(got, expected, tol, tol)) << (got - expected).abs().max();
      // The state pass-1 latents are taken from follows the same path.
      const at::Tensor state = torch::from_blob(const_cast<float *>(fused.final_state()), {1024});
      const at::Tensor expected_state = decoder.final_norm(h.select(1, -1)).reshape({1024});
      EXPECT_TRUE(torch::allclose(state, expected_state, tol, tol))
          << (state - expected_state).abs().max();
    }
  }
}

// Both paths attend over the same rounded keys and values; the new
// position's key and value, computed by each path's own products, may round
// to neighbouring bf16 values.
constexpr double kBf16CacheTolerance = 2e-3;

// The decoder's sizes come from the model file, so the fused step must take
// any width: the vector paths' tails where a width is no multiple of their
// lanes, and head widths other than 64 (whose attention scale is then no
// power of two). Float32 on every kernel set, and each reduced precision on
// the CPU's best path, against the layers.
TEST(DecoderPrecision, FusedStepMatchesTheLayersAtAnyWidth) {
  struct Shape {
    int64_t width, heads;
  } shapes[] = {{64, 4}, {36, 3}, {40, 5}, {24, 1}};
  for (const Shape &s : shapes) {
    SCOPED_TRACE("width " + std::to_string(s.width) + ", heads " + std::to_string(s.heads));
    GptShape shape;
    shape.layers = 2;
    shape.width = s.width;
    shape.heads = s.heads;
    shape.inner_width = 4 * s.width;
    torch::manual_seed(183);
    GPTDecoder decoder(shape);
    c10::NoGradGuard no_grad;
    const at::Tensor prefix = torch::randn({1, 7, s.width});
    const at::Tensor step = torch::randn({1, 1, s.width});
    auto check = [&](const DecodeKernels &kernels, double tol, at::ScalarType stored) {
      KvCache layers_cache, fused_cache;
      layers_cache.capacity = fused_cache.capacity = 8;
      layers_cache.stored = fused_cache.stored = stored;
      decoder->run_layers(prefix, &layers_cache);
      decoder->run_layers(prefix, &fused_cache);
      const at::Tensor h = decoder->run_layers(step, &layers_cache);
      const at::Tensor expected = decoder->next_code_logits(h);
      FusedDecodeStep fused(*decoder, 2, kernels);
      ASSERT_TRUE(fused.accepts(fused_cache));
      const at::Tensor got = fused.step(step, fused_cache);
      EXPECT_TRUE(torch::allclose(got, expected, tol, tol)) << (got - expected).abs().max();
      const at::Tensor state = torch::from_blob(const_cast<float *>(fused.final_state()), {s.width});
      const at::Tensor expected_state = decoder->final_norm(h.select(1, -1)).reshape({s.width});
      EXPECT_TRUE(torch::allclose(state, expected_state, tol, tol))
          << (state - expected_state).abs().max();
    };
    // Float32 weights with either cache: head widths of 16, 12, 8 and 24
    // meet every vector set's tails in the bf16 attention kernels too.
    for (KernelIsa isa : {KernelIsa::kScalar, KernelIsa::kAvx2, KernelIsa::kAvx512}) {
      if (!kernel_isa_supported(isa)) continue;
      SCOPED_TRACE("float32 kernels " + std::to_string(static_cast<int>(isa)));
      check(decode_kernels(isa), 1e-4, at::kFloat);
      SCOPED_TRACE("bf16 cache");
      check(decode_kernels(isa), kBf16CacheTolerance, at::kBFloat16);
    }
    for (DecoderPrecision precision : {DecoderPrecision::kBF16, DecoderPrecision::kInt8}) {
      SCOPED_TRACE(precision == DecoderPrecision::kBF16 ? "bf16" : "int8");
      PrecisionScope scope(*decoder, precision);
      check(decode_kernels(), precision == DecoderPrecision::kInt8 ? 0.05 : 0.02,
            kv_cache_type(*decoder));
    }
  }
}

// Releasing the float32 weights is what lowers the peak memory; float32 can
// be restored from the reduced values.
TEST(DecoderPrecision, ReleasesFloat32WeightsAndRestoresThem) {
  torch::manual_seed(182);
  // The specified widths (a row's int8 scale is then a negligible share of
  // it), on 8 layers rather than 30: what is released does not depend on depth.
  GptShape shape;
  shape.layers = 8;
  GPTDecoder decoder(shape, InitialValues::kNone);
  GPT2LayerImpl &layer = *decoder->gpt[7]->as<GPT2LayerImpl>();
  {
    c10::NoGradGuard no_grad;
    for (at::Tensor &parameter : decoder->parameters()) parameter.zero_();
    layer.c_fc->weight[5][9] = 3.0f;  // exact in bf16 and in int8 (the row's largest)
  }
  const int64_t f32_bytes = decode_step_weight_bytes(*decoder);
  struct Case {
    const char *name;
    DecoderPrecision precision;
    double bytes_ratio;
  };
  const Case cases[] = {{"bf16", DecoderPrecision::kBF16, 0.5},
                        {"int8", DecoderPrecision::kInt8, 0.25}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set_decoder_precision(*decoder, c.precision);
    EXPECT_EQ(decoder_precision(*decoder), c.precision);
    EXPECT_EQ(layer.c_fc->weight.numel(), 0);
    EXPECT_EQ(decoder->mel_head->weight.numel(), 0);
    ASSERT_TRUE(layer.c_fc->reduced);
    EXPECT_EQ(layer.c_fc->reduced->rows, 4096);
    // Norms and biases stay float32; the projections shrink to their share.
    EXPECT_NEAR(static_cast<double>(decode_step_weight_bytes(*decoder)) / f32_bytes, c.bytes_ratio,
                0.01);

    set_decoder_precision(*decoder, DecoderPrecision::kF32);
    EXPECT_EQ(decoder_precision(*decoder), DecoderPrecision::kF32);
    EXPECT_FALSE(layer.c_fc->reduced);
    ASSERT_EQ(layer.c_fc->weight.sizes(), (std::vector<int64_t>{4096, 1024}));
    EXPECT_EQ(layer.c_fc->weight[5][9].item<float>(), 3.0f);
    EXPECT_EQ(layer.c_fc->weight.abs().sum().item<float>(), 3.0f);
    EXPECT_EQ(decode_step_weight_bytes(*decoder), f32_bytes);
  }
  // A path the precision has no kernel for is refused.
  set_decoder_precision(*decoder, DecoderPrecision::kInt8);
  EXPECT_FALSE(set_decoder_reduced_path(*decoder, ReducedPath::kAvx512Bf16));
  EXPECT_TRUE(set_decoder_reduced_path(*decoder, ReducedPath::kScalar));
  EXPECT_EQ(layer.c_attn->reduced->path, ReducedPath::kScalar);
}
