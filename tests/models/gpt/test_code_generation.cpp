/*
 * Tests pass 1 (generate_codes) and pass 2 (compute_latents) of GPTDecoderImpl. Helpers draw
 * seeded random conditioning latents and text tokens, run generation while capturing stderr into
 * lines so the log can be compared exactly, and can swap the decoder's steps for a StepSource that
 * returns fixed logits and a constant state. A fixture override of the mel head fixes the logits,
 * so the cases can check the stop-token and draw-count rules, compare cached draws with one
 * uncached pass over the whole sequence, test a reused conditioning cache, count the rows pass 2
 * keeps, and check the 606-code cap against what pass 2 can place.
 */
#include "decoder_fixture.h"
#include "models/gpt/gpt_decoder.h"

#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Shape = std::vector<int64_t>;

// The two inputs shared by generate_codes, compute_latents and embed_prefix.
struct Inputs {
  at::Tensor cond_latents;
  at::Tensor text_tokens;
};

// Seeds the global torch generator, so the same seed gives the same inputs. Latents are [1, width,
// cond_latents], and the n text ids lie in [0, text_vocab); n of 0 gives an empty [1, 0] token
// tensor.
Inputs random_inputs(const GPTDecoderImpl &decoder, int n, uint64_t seed) {
  torch::manual_seed(seed);
  const GptShape &shape = decoder.shape;
  return {torch::randn({1, shape.width, shape.cond_latents}),
          torch::randint(0, shape.text_vocab, {1, n}, torch::kInt64)};
}

// The four sampling arguments of generate_codes, in the order it takes them.
struct Settings {
  float temperature;
  int top_k;
  float top_p;
  float repetition_penalty;
};
// With top_k 1 every draw is the largest processed logit.
constexpr Settings kGreedy{1.0f, 1, 1.0f, 1.0f};
// The sampling the precision tests also compare logits at (0.75, 50, 0.85), with a strong
// repetition penalty.
constexpr Settings kEngine{0.75f, 50, 0.85f, 5.0f};

struct Generated {
  at::Tensor codes;
  std::vector<std::string> log;
};

// getline drops the final newline, so "a\nb\n" gives two lines, not a third empty one. Empty text
// gives no lines.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Capture starts before the call, so every progress and pass-1 line written during generation
// lands in the log.
Generated generate(GPTDecoderImpl &decoder, const Inputs &in, Settings s, int max_codes) {
  testing::internal::CaptureStderr();
  at::Tensor codes = decoder.generate_codes(in.cond_latents, in.text_tokens, s.temperature, s.top_k,
                                            s.top_p, s.repetition_penalty, max_codes);
  return {codes, lines_of(testing::internal::GetCapturedStderr())};
}

// Steps that return chosen logits and state without running the layers: a
// check of the draw count, the cap or the progress lines over hundreds of
// steps then costs no decoder pass beyond the prompt's.
class ChosenLogits : public StepSource {
 public:
  // Converting to contiguous float keeps data_ptr<float> a valid run of audio_vocab values for as
  // long as the source lives. The state is width copies of 0.5.
  ChosenLogits(const GPTDecoderImpl &decoder, const at::Tensor &logits)
      : logits_(logits.to(torch::kFloat).contiguous()),
        state_(static_cast<size_t>(decoder.shape.width), 0.5f) {}
  // Ignores the input and the cache and hands back the same logits and state every step, counting
  // calls. Returning true lets generation go on.
  bool step(const float *, KvCache &, const float **logits, const float **state) override {
    steps++;
    *logits = logits_.data_ptr<float>();
    *state = state_.data();
    return true;
  }
  // Runs fn at once on the calling thread.
  void exclusive(const std::function<void()> &fn) override { fn(); }
  // The tests expect max_codes − 1 here, e.g. 601 for 602 codes: the first code is drawn from the
  // prompt pass, not from a step.
  int steps = 0;

 private:
  at::Tensor logits_;
  std::vector<float> state_;
};

// Uses the CodeSampling/GenerationSetup overload so the steps after the prompt come from source.
Generated generate_from(GPTDecoderImpl &decoder, const Inputs &in, Settings s, int max_codes,
                        StepSource &source) {
  const CodeSampling sampling =
      CodeSampling::of(s.temperature, s.top_k, s.top_p, s.repetition_penalty, max_codes);
  testing::internal::CaptureStderr();
  GenerationSetup setup;
  setup.source = &source;
  at::Tensor codes = decoder.generate_codes(in.cond_latents, in.text_tokens, sampling, setup);
  return {codes, lines_of(testing::internal::GetCapturedStderr())};
}

// A zero vector of audio_vocab logits with the listed entries set. If a code is listed twice, the
// later value wins.
at::Tensor bias_with(const GPTDecoderImpl &decoder, const std::vector<std::pair<int, float>> &entries) {
  at::Tensor bias = torch::zeros({decoder.shape.audio_vocab});
  for (const auto &[code, value] : entries) bias[code] = value;
  return bias;
}

// Reads the raw buffer, so it expects a contiguous int64 tensor.
std::vector<int64_t> values_of(const at::Tensor &codes) {
  return std::vector<int64_t>(codes.data_ptr<int64_t>(), codes.data_ptr<int64_t>() + codes.numel());
}

// One line per multiple of 50 strictly below limit: 602 gives 50 … 600, twelve lines. A limit of
// 50 or less gives none.
std::vector<std::string> progress_lines(int limit) {
  std::vector<std::string> lines;
  for (int i = 50; i < limit; i += 50)
    lines.push_back("[gpt] Generated " + std::to_string(i) + "/" + std::to_string(limit) +
                    " tokens...");
  return lines;
}

std::string pass1_line(int count) {
  return "[gpt] Pass 1: " + std::to_string(count) + " audio tokens";
}

}  // namespace

// mel_head weight zero: the logits are the bias at every step, and the
// repetition penalty alone makes them change from draw to draw.
TEST(GenerateCodes, StopTokenAndDrawCount) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, float>> bias;
    float repetition_penalty;
    int max_codes;
    std::vector<int64_t> codes;
  };
  // Code 5 starts at 1000 and halves with every draw; 1000 / 2^9 < 3 so the
  // tenth draw is the stop token.
  const std::vector<std::pair<int, float>> stop_on_tenth = {{5, 1000.0f}, {1025, 3.0f}};
  // Third case: code 5 is 8, then 4 after one repetition penalty, then 2, which is below 3. So the
  // third draw, the last one max_codes 3 allows, is the stop token and is dropped, leaving {5, 5}.
  const Case cases[] = {
      {"stop on the tenth draw keeps the nine before", stop_on_tenth, 2.0f, 602,
       std::vector<int64_t>(9, 5)},
      {"stop on the first draw gives no codes", {{1025, 10.0f}}, 1.0f, 602, {}},
      {"stop on the last allowed draw is removed", {{5, 8.0f}, {1025, 3.0f}}, 2.0f, 3, {5, 5}},
      {"max_codes 0 still draws one", {{7, 10.0f}}, 1.0f, 0, {7}},
      {"max_codes 1 draws one", {{7, 10.0f}}, 1.0f, 1, {7}},
      {"negative max_codes draws one", {{7, 10.0f}}, 1.0f, -3, {7}},
      {"max_codes 2 draws two", {{7, 10.0f}}, 1.0f, 2, {7, 7}},
      {"the audio start token is an ordinary draw", {{1024, 10.0f}}, 1.0f, 3, {1024, 1024, 1024}},
  };
  GPTDecoderImpl &decoder = fixture::narrow_decoder();
  // One set of inputs for every case; only the head's bias changes.
  const Inputs in = random_inputs(decoder, 4, 31);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh override per case, built from that case's bias entries.
    fixture::MelHeadOverride head(decoder, bias_with(decoder, c.bias));
    Settings greedy = kGreedy;
    greedy.repetition_penalty = c.repetition_penalty;
    Generated run = generate(decoder, in, greedy, c.max_codes);
    EXPECT_EQ(run.codes.sizes(), (Shape{1, static_cast<int64_t>(c.codes.size())}));
    EXPECT_EQ(run.codes.dtype(), torch::kInt64);
    EXPECT_EQ(values_of(run.codes), c.codes);
    // Every case ends below 50 codes, so the pass-1 count is the only line.
    EXPECT_EQ(run.log, std::vector<std::string>{pass1_line(static_cast<int>(c.codes.size()))});
  }
}

// Pass 1 draws from the cache, pass 2 and this check run the whole sequence
// at once: greedy codes must be the argmax of the uncached states, and the
// latents the states pass 1 drew from.
TEST(GenerateCodes, CachedDrawsMatchTheUncachedSequence) {
  GPTDecoderImpl &decoder = fixture::shared_decoder();
  fixture::MelHeadOverride head(decoder, fixture::bias_without_stop(decoder), false);
  const Inputs in = random_inputs(decoder, 10, 32);
  // Deep copies, so the checks below show generation left its inputs unchanged.
  const Inputs original{in.cond_latents.clone(), in.text_tokens.clone()};
  // The prefix holds 32 conditioning positions plus L = 12 text positions for the 10 text ids. M
  // is the number of codes drawn.
  const int64_t L = 12, M = 8;

  Generated run = generate(decoder, in, kGreedy, M);
  ASSERT_EQ(run.codes.sizes(), (Shape{1, M}));
  EXPECT_TRUE(torch::equal(in.cond_latents, original.cond_latents));
  EXPECT_TRUE(torch::equal(in.text_tokens, original.text_tokens));

  c10::NoGradGuard no_grad;
  at::Tensor prefix = decoder.embed_prefix(in.cond_latents, in.text_tokens);
  ASSERT_EQ(prefix.size(1), 32 + L);
  // The start token followed by the codes: M + 1 audio positions.
  at::Tensor audio =
      torch::cat({torch::full({1, 1}, decoder.shape.audio_start(), torch::kInt64), run.codes}, 1);
  at::Tensor x = torch::cat(
      {prefix, decoder.mel_embedding(audio) + decoder.mel_pos_embedding->forward(M + 1)}, 1);
  // The M states at the start token and at the first M − 1 codes; each predicts the code after it.
  // With greedy draws each code must be the argmax.
  at::Tensor states =
      decoder.final_norm(decoder.run_layers(x, nullptr)).slice(1, 32 + L, 32 + L + M);
  EXPECT_TRUE(torch::equal(decoder.mel_head(states).argmax(-1), run.codes));

  // The states pass 1 drew codes 0 .. M - 4 from, rebuilt step by step.
  KvCache cache;
  std::vector<at::Tensor> drawn_from;
  // The prompt pass ends at the start token, whose last state drew code 0.
  at::Tensor h = decoder.run_layers(
      torch::cat({prefix, decoder.embed_audio_token(decoder.shape.audio_start(), 0)}, 1), &cache);
  drawn_from.push_back(decoder.final_norm(h.slice(1, h.size(1) - 1)));
  // j runs 0 … M − 5, adding M − 4 states to the first one: M − 3 = 5 in all, matching the rows
  // compute_latents returns.
  for (int64_t j = 0; j + 1 < M - 3; j++) {
    const int64_t code = run.codes[0][j].item<int64_t>();
    // Audio position j + 1, because position 0 is the start token.
    h = decoder.run_layers(decoder.embed_audio_token(code, static_cast<int>(j + 1)), &cache);
    drawn_from.push_back(decoder.final_norm(h));
  }

  testing::internal::CaptureStderr();
  at::Tensor latents = decoder.compute_latents(in.cond_latents, in.text_tokens, run.codes);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(latents.sizes(), (Shape{1, M - 3, 1024}));
  at::Tensor expected = torch::cat(drawn_from, 1);
  // The first row is checked on its own so a mismatch there is reported apart from the rest; the
  // message gives the largest difference.
  EXPECT_TRUE(torch::allclose(latents.select(1, 0), expected.select(1, 0), 0, 1e-4))
      << (latents.select(1, 0) - expected.select(1, 0)).abs().max();
  EXPECT_TRUE(torch::allclose(latents, expected, 0, 1e-4)) << (latents - expected).abs().max();
  // Pass 2's rows must also match the uncached states, with a tighter tolerance.
  EXPECT_TRUE(torch::allclose(latents, states.slice(1, 0, M - 3), 0, 1e-5));
}

// A voice's conditioning keys and values, computed once and reused: the
// same seeded draws, states within float rounding of the full prompt pass,
// and the cache itself untouched by the generations that read it.
TEST(GenerateCodes, ConditioningCacheStandsInForTheConditioningPositions) {
  GPTDecoderImpl &decoder = fixture::shared_decoder();
  const Inputs in = random_inputs(decoder, 14, 41);
  const int max_codes = 12;
  KvCache conditioning = decoder.conditioning_cache(in.cond_latents);
  ASSERT_EQ(conditioning.keys.size(), static_cast<size_t>(decoder.shape.layers));
  ASSERT_EQ(conditioning.keys[0].sizes(), (Shape{1, 16, 32, 64}));
  const size_t last = conditioning.keys.size() - 1;
  // A copy of one layer's keys, to show later that runs reading the cache left it as it was.
  const at::Tensor keys_before = conditioning.keys[last].clone();

  struct Run {
    at::Tensor codes;
    std::vector<std::vector<float>> states;
  };
  auto run = [&](const KvCache *cache) {
    CodeSampling sampling;
    sampling.max_codes = max_codes;
    // The same generator seed on every run, so any difference in codes comes from the cache, not
    // from the random draws.
    sampling.generator = at::make_generator<at::CPUGeneratorImpl>(77);
    Run r;
    GenerationSetup setup;
    // Copies width floats of each state the decoder reports; returning true keeps generation
    // going.
    setup.observe = [&](int64_t, const float *state) {
      r.states.emplace_back(state, state + decoder.shape.width);
      return true;
    };
    setup.conditioning = cache;
    r.codes = decoder.generate_codes(in.cond_latents, in.text_tokens, sampling, setup);
    return r;
  };
  const Run full = run(nullptr);
  // Two passes show that the cache can be read again after a generation has used it.
  for (int pass = 0; pass < 2; pass++) {
    const Run cached = run(&conditioning);
    EXPECT_TRUE(torch::equal(cached.codes, full.codes)) << "pass " << pass;
    ASSERT_EQ(cached.states.size(), full.states.size());
    float worst = 0;
    for (size_t row = 0; row < full.states.size(); row++)
      for (int64_t i = 0; i < decoder.shape.width; i++)
        worst = std::max(worst, std::abs(cached.states[row][i] - full.states[row][i]));
    EXPECT_LT(worst, 1e-4f) << "pass " << pass;
  }
  EXPECT_TRUE(torch::equal(conditioning.keys[last], keys_before));

  // Another voice's cache is really what the layers attend to.
  KvCache other = decoder.conditioning_cache(random_inputs(decoder, 14, 42).cond_latents);
  // Same text and seed but another voice's keys and values; the first state must move by more than
  // 1e-2.
  const Run mixed = run(&other);
  float moved = 0;
  for (int64_t i = 0; i < decoder.shape.width; i++)
    moved = std::max(moved, std::abs(mixed.states[0][i] - full.states[0][i]));
  EXPECT_GT(moved, 1e-2f);
}

TEST(ComputeLatents, KeepsAllButTheLastFiveAudioPositions) {
  struct Case {
    const char *name;
    int n;
    int64_t codes;
    int64_t rows;
  };
  // Rows are codes − 3, down to zero: 100 gives 97, 4 gives 1, and 3 or 2 give none.
  const Case cases[] = {
      {"10 ids, 100 codes", 10, 100, 97}, {"4 codes give one row", 10, 4, 1},
      {"3 codes give none", 10, 3, 0},    {"2 codes give none", 10, 2, 0},
      {"no text ids", 0, 20, 17},
  };
  GPTDecoderImpl &decoder = fixture::narrow_decoder();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Inputs in = random_inputs(decoder, c.n, 33);
    at::Tensor codes = torch::randint(0, 1024, {1, c.codes}, torch::kInt64);
    testing::internal::CaptureStderr();
    at::Tensor latents = decoder.compute_latents(in.cond_latents, in.text_tokens, codes);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(latents.sizes(), (Shape{1, c.rows, decoder.shape.width}));
    // Exactly one newline-terminated line, even when no rows are kept.
    EXPECT_EQ(log, "[gpt] Pass 2: latents [1, " + std::to_string(c.rows) + ", " +
                       std::to_string(decoder.shape.width) + "]\n");
  }
}

// The engine's settings over ~600 steps, with a stop token that is never
// drawn: the steps after the prompt return chosen logits.
TEST(GenerateCodes, RunsToMaxCodesWithProgressLines) {
  GPTDecoderImpl &decoder = fixture::narrow_decoder();
  fixture::MelHeadOverride head(decoder, fixture::bias_without_stop(decoder), false);
  const Inputs in = random_inputs(decoder, 10, 34);
  torch::manual_seed(36);
  // Seeded random logits with the stop code at −1e4, so top-k and top-p never keep it and
  // generation runs the full 602 codes.
  at::Tensor logits = torch::randn({decoder.shape.audio_vocab});
  logits[decoder.shape.audio_stop()] = -1e4;
  ChosenLogits source(decoder, logits);

  Generated run = generate_from(decoder, in, kEngine, 602, source);
  EXPECT_EQ(source.steps, 601);
  EXPECT_EQ(run.codes.sizes(), (Shape{1, 602}));
  std::vector<std::string> expected = progress_lines(602);
  ASSERT_EQ(expected.size(), 12u);
  EXPECT_EQ(expected.back(), "[gpt] Generated 600/602 tokens...");
  expected.push_back(pass1_line(602));
  EXPECT_EQ(run.log, expected);
  // Every code lies in [0, audio_stop).
  EXPECT_TRUE((run.codes >= 0).all().item<bool>());
  EXPECT_TRUE((run.codes < decoder.shape.audio_stop()).all().item<bool>());
}

// More codes than pass 2 has position rows for would only end the synthesis
// with an index error there, so pass 1 stops at 606.
TEST(GenerateCodes, CappedAtWhatTheLatentPassCanPlace) {
  GPTDecoderImpl &decoder = fixture::narrow_decoder();
  // The narrow decoder's cap; pass 2 keeps 606 − 3 = 603 rows.
  ASSERT_EQ(decoder.shape.max_codes(), 606);
  // The head bias and the chosen logits both favour code 9, so the prompt draw and every later
  // step pick it.
  fixture::MelHeadOverride head(decoder, bias_with(decoder, {{9, 10.0f}}));
  const Inputs in = random_inputs(decoder, 10, 35);
  ChosenLogits source(decoder, bias_with(decoder, {{9, 10.0f}}));

  // 5000 asked for, but pass 1 stops at the cap: 606 codes from 605 steps.
  Generated run = generate_from(decoder, in, kGreedy, 5000, source);
  EXPECT_EQ(source.steps, 605);
  ASSERT_EQ(run.codes.sizes(), (Shape{1, 606}));
  std::vector<std::string> expected = progress_lines(606);
  ASSERT_EQ(expected.size(), 12u);
  expected.push_back(pass1_line(606));
  EXPECT_EQ(run.log, expected);

  testing::internal::CaptureStderr();
  at::Tensor latents = decoder.compute_latents(in.cond_latents, in.text_tokens, run.codes);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(latents.sizes(), (Shape{1, 603, decoder.shape.width}));
  EXPECT_TRUE(latents.isfinite().all().item<bool>());
  // 607 codes, one past the cap, leave pass 2 an index out of range.
  at::Tensor one_more = torch::cat({run.codes, run.codes.slice(1, 0, 1)}, 1);
  EXPECT_THROW(decoder.compute_latents(in.cond_latents, in.text_tokens, one_more), c10::IndexError);
}
