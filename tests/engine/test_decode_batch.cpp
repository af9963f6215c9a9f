/*
 * Tests DecodeBatch, through which generations on separate threads share decode steps, each thread
 * holding a DecodeBatch::Member. One test uses a step that always throws and checks that every
 * caller receives the cause. The other runs three generations alone, untraced and traced, then
 * together on one batch, and requires identical codes, states and traces.
 */
#include "engine/decode_batch.h"
#include "models/gpt/decoder_fixture.h"
#include "models/gpt/fused_decode_step.h"
#include "models/gpt/gpt_decoder.h"

#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/GradMode.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sizes small enough to build quickly; width 32 matches the size-32 inputs fed to the decoder
// below.
GptShape small_shape() {
  GptShape shape;
  shape.layers = 2;
  shape.width = 32;
  shape.heads = 2;
  shape.inner_width = 128;
  return shape;
}

// A batch whose every step fails as a real one could (out of memory, say).
class FailingBatch : public DecodeBatch {
 public:
  using DecodeBatch::DecodeBatch;

 protected:
  // Ignores the rows it is given and throws, so any step the batch runs fails.
  void run_rows(const std::vector<StepRow> &) override {
    throw std::runtime_error("no memory for the step's buffers");
  }
};

}  // namespace

// A failed shared step reaches every generation in it with its cause, not
// only the thread that happened to run it.
TEST(DecodeBatch, AFailedStepGivesEveryCallerItsCause) {
  torch::manual_seed(5);
  GPTDecoder decoder(small_shape());
  c10::NoGradGuard no_grad;
  FailingBatch batch(*decoder, 1, 2);
  // Two generations' caches, made first: the decoder's passes must not overlap.
  std::vector<KvCache> caches(2);
  // Each cache gets a two-position pass before any thread starts; capacity 4 leaves room for the
  // step that follows.
  for (KvCache &cache : caches) {
    cache.capacity = 4;
    decoder->run_layers(torch::randn({1, 2, 32}), &cache);
  }
  const at::Tensor x = torch::randn({32});
  // One slot per thread, written only by that thread; a slot left empty means that caller saw no
  // exception, and the check fails.
  std::vector<std::string> messages(caches.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < caches.size(); i++)
    callers.emplace_back([&, i] {
      // The member is made on the caller's own thread and lives until the lambda ends.
      DecodeBatch::Member member(batch);
      const float *logits = nullptr, *state = nullptr;
      try {
        member.step(x.data_ptr<float>(), caches[i], &logits, &state);
      } catch (const std::exception &e) {
        messages[i] = e.what();
      }
    });
  for (std::thread &caller : callers) caller.join();
  // The step's own message follows the batch's prefix, and both callers must see the same text.
  for (const std::string &message : messages)
    EXPECT_EQ(message, "the shared decode step failed: no memory for the step's buffers");
}

// Generations sharing steps, some tracing their attention and some not, on
// threads of their own: each draws the codes and states it draws alone
// without a trace, and each trace is the one its generation takes alone.
TEST(DecodeBatch, TracedAndUntracedGenerationsShareStepsAsAlone) {
  GPTDecoderImpl &decoder = fixture::narrow_decoder();
  // The override holds for the whole test, so plain, alone and shared runs all sample from the
  // same head.
  fixture::MelHeadOverride head(decoder, fixture::bias_without_stop(decoder), false);
  constexpr int kGenerations = 3;
  struct Generation {
    at::Tensor cond_latents, text_tokens, codes;
    std::vector<std::vector<float>> states;
    std::vector<float> trace;
  };
  // Seeds 80, 81 and 82 give max_codes 10, 11 and 12, so batched generations can stop at different
  // steps; a generator seeded per run makes the three runs of one generation draw the same
  // numbers.
  auto run = [&](Generation &g, uint64_t seed, bool traced, StepSource *source) {
    CodeSampling sampling;
    sampling.max_codes = 10 + static_cast<int>(seed % 5);
    sampling.generator = at::make_generator<at::CPUGeneratorImpl>(seed);
    AttentionTrace trace(decoder.shape.alignment_heads_in_use());
    GenerationSetup setup;
    setup.observe = [&](int64_t, const float *state) {
      g.states.emplace_back(state, state + decoder.shape.width);
      return true;
    };
    setup.source = source;
    setup.trace = traced ? &trace : nullptr;
    g.states.clear();
    g.codes = decoder.generate_codes(g.cond_latents, g.text_tokens, sampling, setup);
    if (traced) {
      g.trace = trace.weights();
      EXPECT_EQ(trace.rows(), g.codes.size(1));
    }
  };
  // Three copies of each generation: plain (no trace, no batch), alone (traced, no batch) and
  // shared (through the batch).
  std::vector<Generation> plain(kGenerations), alone(kGenerations), shared(kGenerations);
  for (int i = 0; i < kGenerations; i++) {
    torch::manual_seed(70 + i);
    plain[i].cond_latents = torch::randn({1, decoder.shape.width, decoder.shape.cond_latents});
    // Prompts of 4, 7 and 10 text tokens.
    plain[i].text_tokens =
        torch::randint(0, decoder.shape.text_vocab, {1, 4 + 3 * i}, torch::kInt64);
    // alone and shared start from plain's tensors with empty results.
    alone[i] = shared[i] = Generation{plain[i].cond_latents, plain[i].text_tokens, {}, {}, {}};
  }
  testing::internal::CaptureStderr();
  for (int i = 0; i < kGenerations; i++) {
    run(plain[i], 80 + i, false, nullptr);
    run(alone[i], 80 + i, true, nullptr);
  }
  DecodeBatch batch(decoder, 2, kGenerations);
  std::vector<std::thread> callers;
  for (int i = 0; i < kGenerations; i++)
    callers.emplace_back([&, i] {
      DecodeBatch::Member member(batch);
      // Generation 1 runs untraced, so traced and untraced members share steps.
      run(shared[i], 80 + i, i != 1, &member);
    });
  for (std::thread &caller : callers) caller.join();
  testing::internal::GetCapturedStderr();
  // At least one step went through the batch.
  EXPECT_GT(batch.activity().steps, 0);
  for (int i = 0; i < kGenerations; i++) {
    SCOPED_TRACE("generation " + std::to_string(i));
    EXPECT_TRUE(torch::equal(shared[i].codes, plain[i].codes));
    EXPECT_TRUE(shared[i].states == plain[i].states);
    EXPECT_TRUE(torch::equal(alone[i].codes, plain[i].codes));
    EXPECT_TRUE(alone[i].states == plain[i].states);
    if (i != 1) {
      // One weight per code per text token: 10 codes over 4 tokens give 40.
      EXPECT_EQ(shared[i].trace.size(), static_cast<size_t>(plain[i].codes.size(1) * (4 + 3 * i)));
      EXPECT_EQ(shared[i].trace, alone[i].trace);
    }
  }
}
