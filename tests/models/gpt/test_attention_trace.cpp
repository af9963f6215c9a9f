#include "decoder_fixture.h"
#include "models/gpt/fused_decode_step.h"
#include "models/gpt/gpt_decoder.h"

#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Inputs {
  at::Tensor cond_latents;
  at::Tensor text_tokens;
};

Inputs random_inputs(const GPTDecoderImpl &decoder, int n, uint64_t seed) {
  torch::manual_seed(seed);
  return {torch::randn({1, decoder.shape.width, decoder.shape.cond_latents}),
          torch::randint(0, decoder.shape.text_vocab, {1, n}, torch::kInt64)};
}

// The attention of every code row on the text ids, worked out apart from the
// decoder's passes: the whole sequence (conditioning, text, the audio start
// token and every code but the last) through the layers without a cache,
// each layer's weights computed here from its own projections. Row r is the
// position of the audio start token plus r. -> [codes, n], the mean over heads.
at::Tensor reference_trace(GPTDecoderImpl &decoder, const Inputs &in, const at::Tensor &codes,
                           const std::vector<AttentionHead> &heads) {
  c10::NoGradGuard no_grad;
  const int64_t m = codes.size(1), n = in.text_tokens.size(1);
  const int64_t latents = in.cond_latents.size(2);
  const int64_t first_row = latents + n + 2;
  at::Tensor audio = torch::cat({torch::full({1, 1}, decoder.shape.audio_start(), torch::kInt64),
                                 codes.slice(1, 0, std::max<int64_t>(0, m - 1))},
                                1);
  at::Tensor x = torch::cat({decoder.embed_prefix(in.cond_latents, in.text_tokens),
                             decoder.mel_embedding(audio) + decoder.mel_pos_embedding->forward(
                                                                static_cast<int>(audio.size(1)))},
                            1);
  const int64_t T = x.size(1), H = decoder.shape.heads, w = decoder.shape.head_width();
  at::Tensor sum = torch::zeros({m, n});
  for (int64_t l = 0; l < decoder.shape.layers; l++) {
    GPT2LayerImpl &layer = *decoder.gpt[l]->as<GPT2LayerImpl>();
    at::Tensor qkv = layer.c_attn(layer.ln_1(x))[0];
    at::Tensor future = torch::ones({T, T}, torch::kBool).triu(1);
    for (const AttentionHead &h : heads) {
      if (h.layer != l) continue;
      at::Tensor q = qkv.slice(1, h.head * w, (h.head + 1) * w);
      at::Tensor k = qkv.slice(1, H * w + h.head * w, H * w + (h.head + 1) * w);
      at::Tensor p = torch::softmax(
          (q.matmul(k.t()) / std::sqrt(static_cast<double>(w))).masked_fill(future, -INFINITY), -1);
      sum += p.slice(0, first_row, first_row + m).slice(1, latents + 1, latents + 1 + n);
    }
    x = layer.forward(x, nullptr);
  }
  return sum / static_cast<double>(heads.size());
}

at::Tensor as_tensor(const AttentionTrace &trace) {
  return torch::tensor(trace.weights()).view({trace.rows(), trace.tokens()});
}

struct Generated {
  at::Tensor codes;
  std::vector<std::vector<float>> states;
};

Generated generate(GPTDecoderImpl &decoder, const Inputs &in, int max_codes, AttentionTrace *trace,
                   const KvCache *conditioning = nullptr) {
  CodeSampling sampling;
  sampling.max_codes = max_codes;
  sampling.generator = at::make_generator<at::CPUGeneratorImpl>(91);
  Generated run;
  GenerationSetup setup;
  setup.observe = [&](int64_t, const float *state) {
    run.states.emplace_back(state, state + decoder.shape.width);
    return true;
  };
  setup.conditioning = conditioning;
  setup.trace = trace;
  testing::internal::CaptureStderr();
  run.codes = decoder.generate_codes(in.cond_latents, in.text_tokens, sampling, setup);
  testing::internal::GetCapturedStderr();
  return run;
}

// Restores the decoder's choice of step on leaving.
struct FusedChoice {
  GPTDecoderImpl &decoder;
  bool before;
  FusedChoice(GPTDecoderImpl &d, bool fused) : decoder(d), before(d.fused_decode) {
    d.fused_decode = fused;
  }
  ~FusedChoice() { decoder.fused_decode = before; }
};

}  // namespace

// On every path (fused steps, steps through the layers, a prompt pass that
// starts after a voice's cached conditioning) the trace holds one row per
// code, each the mean over the chosen heads of the weights the whole
// sequence gives, whichever heads are chosen.
TEST(AttentionTrace, MatchesTheAttentionOfTheWholeSequence) {
  GPTDecoderImpl &decoder = fixture::narrow_decoder();
  fixture::MelHeadOverride head(decoder, fixture::bias_without_stop(decoder), false);
  const Inputs in = random_inputs(decoder, 9, 51);
  const KvCache conditioning = decoder.conditioning_cache(in.cond_latents);
  struct Heads {
    const char *name;
    std::vector<AttentionHead> heads;
  };
  const Heads choices[] = {{"the default, every head", decoder.shape.alignment_heads_in_use()},
                           {"one head", {{1, 2}}},
                           {"two heads of two layers", {{0, 3}, {1, 0}}}};
  ASSERT_EQ(choices[0].heads.size(), 8u);
  for (const Heads &choice : choices)
    for (bool fused : {true, false})
      for (bool cached : {false, true}) {
        SCOPED_TRACE(std::string(choice.name) + (fused ? ", fused" : ", layers") +
                     (cached ? ", cached conditioning" : ""));
        FusedChoice path(decoder, fused);
        AttentionTrace trace(choice.heads);
        const Generated run = generate(decoder, in, 12, &trace, cached ? &conditioning : nullptr);
        ASSERT_EQ(run.codes.size(1), 12);
        ASSERT_EQ(trace.rows(), 12);
        ASSERT_EQ(trace.tokens(), 9);
        const at::Tensor expected = reference_trace(decoder, in, run.codes, choice.heads);
        const at::Tensor got = as_tensor(trace);
        EXPECT_TRUE(torch::allclose(got, expected, 0, 1e-6))
            << (got - expected).abs().max().item<float>();
        // Rows are weights of one position over the ids: none is empty.
        EXPECT_TRUE((got.sum(1) > 0).all().item<bool>());
      }
}

// However the generation ends, the trace has a row for each code returned:
// not for a row whose draw was the stop code, nor for one the observer ended
// before its draw. A second generation with the same trace starts over.
TEST(AttentionTrace, HasOneRowPerCodeHoweverTheGenerationEnds) {
  GPTDecoderImpl &decoder = fixture::narrow_decoder();
  const Inputs in = random_inputs(decoder, 5, 52);
  at::Tensor stop_on_tenth = torch::zeros({decoder.shape.audio_vocab});
  stop_on_tenth[5] = 1000.0f;  // halved by the penalty at each draw, below the stop code's 3
  stop_on_tenth[decoder.shape.audio_stop()] = 3.0f;
  const at::Tensor never_stop = fixture::bias_without_stop(decoder);
  struct Case {
    const char *name;
    at::Tensor bias;
    bool bias_alone;  // logits of the bias alone, mel_head's weight zero
    int max_codes;
    int stop_at_row;
    int64_t codes;
  };
  const Case cases[] = {
      {"the code limit", never_stop, false, 7, -1, 7},
      {"the stop code", stop_on_tenth, true, 30, -1, 9},
      {"the observer", never_stop, false, 30, 4, 4},
      {"the observer before any code", never_stop, false, 30, 0, 0},
      {"one code", never_stop, false, 1, -1, 1},
  };
  AttentionTrace trace({{0, 1}, {1, 3}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fixture::MelHeadOverride head(decoder, c.bias, c.bias_alone);
    CodeSampling sampling;
    sampling.max_codes = c.max_codes;
    sampling.repetition_penalty = 2.0f;
    sampling.top_k = 1;
    GenerationSetup setup;
    setup.observe = [&](int64_t row, const float *) { return row != c.stop_at_row; };
    setup.trace = &trace;
    testing::internal::CaptureStderr();
    const at::Tensor codes =
        decoder.generate_codes(in.cond_latents, in.text_tokens, sampling, setup);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(codes.size(1), c.codes);
    ASSERT_EQ(trace.rows(), c.codes);
    ASSERT_EQ(trace.weights().size(), static_cast<size_t>(c.codes * 5));
    if (c.codes == 0) continue;
    const at::Tensor expected = reference_trace(decoder, in, codes, trace.heads());
    EXPECT_TRUE(torch::allclose(as_tensor(trace), expected, 0, 1e-6));
  }
}

// Taking a trace only reads what the step computes: a seeded generation
// draws the same codes from bit-identical states with or without one, fused
// or through the layers.
TEST(AttentionTrace, LeavesTheGenerationBitIdentical) {
  GPTDecoderImpl &decoder = fixture::narrow_decoder();
  fixture::MelHeadOverride head(decoder, fixture::bias_without_stop(decoder), false);
  const Inputs in = random_inputs(decoder, 11, 53);
  for (bool fused : {true, false}) {
    SCOPED_TRACE(fused ? "fused" : "layers");
    FusedChoice path(decoder, fused);
    const Generated plain = generate(decoder, in, 16, nullptr);
    AttentionTrace trace(decoder.shape.alignment_heads_in_use());
    const Generated traced = generate(decoder, in, 16, &trace);
    EXPECT_TRUE(torch::equal(plain.codes, traced.codes));
    EXPECT_TRUE(plain.states == traced.states);
    EXPECT_EQ(trace.rows(), 16);
  }
}

// In one shared step, rows with and without traces: each row's logits,
// state and keys are bit-identical to its step alone without a trace, and
// each trace to the one its row takes alone.
TEST(AttentionTrace, RowsOfASharedStepTraceAsAlone) {
  GPTDecoderImpl &decoder = fixture::narrow_decoder();
  c10::NoGradGuard no_grad;
  torch::manual_seed(54);
  const int64_t width = decoder.shape.width, vocab = decoder.shape.audio_vocab;
  const int64_t prefixes[] = {13, 21, 17};
  auto start = [&](int64_t i) {
    torch::manual_seed(60 + i);
    KvCache cache;
    cache.capacity = prefixes[i] + 1;
    decoder.run_layers(torch::randn({1, prefixes[i], width}), &cache);
    return cache;
  };
  const at::Tensor inputs = torch::randn({3, width});
  const std::vector<AttentionHead> heads = {{1, 1}, {0, 2}, {1, 3}};
  FusedDecodeStep fused(decoder, 2);

  std::vector<KvCache> together;
  std::vector<AttentionTrace> traces(3, AttentionTrace(heads));
  std::vector<StepRow> rows;
  for (int64_t i = 0; i < 3; i++) together.push_back(start(i));
  for (int64_t i = 0; i < 3; i++) {
    if (i != 1) {
      traces[i].start(3 + i, 6, decoder.shape.layers, decoder.shape.heads);
      together[i].trace = &traces[i];
    }
    rows.push_back({inputs[i].data_ptr<float>(), &together[i]});
  }
  fused.step_rows(rows);
  std::vector<std::vector<float>> logits, states;
  for (size_t i = 0; i < 3; i++) {
    logits.emplace_back(fused.logits(i), fused.logits(i) + vocab);
    states.emplace_back(fused.final_state(i), fused.final_state(i) + width);
    if (i != 1) traces[i].add_row();
  }

  for (int64_t i = 0; i < 3; i++) {
    SCOPED_TRACE("row " + std::to_string(i));
    KvCache plain = start(i);
    fused.step_rows({{inputs[i].data_ptr<float>(), &plain}});
    EXPECT_EQ(std::vector<float>(fused.logits(0), fused.logits(0) + vocab), logits[i]);
    EXPECT_EQ(std::vector<float>(fused.final_state(0), fused.final_state(0) + width), states[i]);
    for (size_t l = 0; l < plain.keys.size(); l++)
      EXPECT_TRUE(torch::equal(plain.keys[l], together[i].keys[l]));
    if (i == 1) continue;
    AttentionTrace alone(heads);
    alone.start(3 + i, 6, decoder.shape.layers, decoder.shape.heads);
    KvCache traced = start(i);
    traced.trace = &alone;
    fused.step_rows({{inputs[i].data_ptr<float>(), &traced}});
    alone.add_row();
    EXPECT_EQ(alone.weights(), traces[i].weights());
    // The same weights as the layers give the position.
    AttentionTrace layers(heads);
    layers.start(3 + i, 6, decoder.shape.layers, decoder.shape.heads);
    KvCache through_layers = start(i);
    through_layers.trace = &layers;
    decoder.run_layers(inputs[i].view({1, 1, width}), &through_layers);
    layers.add_row();
    EXPECT_TRUE(torch::allclose(as_tensor(alone), as_tensor(layers), 0, 1e-6));
  }
}

TEST(AttentionTrace, RefusesHeadsOutsideTheDecoderAndTextOutsideTheKeys) {
  struct Case {
    const char *name;
    std::vector<AttentionHead> heads;
    const char *message;
  } cases[] = {
      {"no heads", {}, "no heads"},
      {"a layer past the last",
       {{0, 0}, {2, 0}},
       "head [2, 0] is outside a decoder of 2 layers of 4 heads"},
      {"a head past the last", {{1, 4}}, "head [1, 4] is outside"},
      {"a negative layer", {{-1, 0}}, "head [-1, 0] is outside"},
      {"a head twice", {{1, 1}, {0, 0}, {1, 1}}, "head [1, 1] is listed twice"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AttentionTrace trace(c.heads);
    try {
      trace.start(33, 4, 2, 4);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }

  // Text ids past the positions a step attends to cannot be read.
  GPTDecoderImpl &decoder = fixture::narrow_decoder();
  c10::NoGradGuard no_grad;
  AttentionTrace trace({{0, 0}});
  trace.start(5, 8, decoder.shape.layers, decoder.shape.heads);
  KvCache cache;
  cache.capacity = 8;
  decoder.run_layers(torch::randn({1, 6, decoder.shape.width}), &cache);
  cache.trace = &trace;
  FusedDecodeStep fused(decoder, 1);
  const at::Tensor x = torch::randn({decoder.shape.width});
  EXPECT_THROW(fused.step_rows({{x.data_ptr<float>(), &cache}}), std::invalid_argument);
  EXPECT_THROW(decoder.run_layers(x.view({1, 1, decoder.shape.width}), &cache), c10::Error);
}
