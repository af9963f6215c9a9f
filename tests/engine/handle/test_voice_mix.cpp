// Mixed voices on the tiny model: the weighted mean itself, every refusal,
// and a mix that speaks and survives its file.
#include "engine/vclone_model.h"
#include "engine/voice.h"
#include "support/full_model.h"
#include "vclone.h"

#include <gtest/gtest.h>
#include <torch/types.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Turns the library's last error into a string, empty when none is set, so failures can be
// streamed into assertions and searched with find without a null check.
std::string mix_error() {
  const char *message = vclone_get_last_error();
  return message ? message : "";
}

// The model, two voices made from different recordings, and two of chosen
// values at the model's dimensions; made once for the suite.
class VoiceMix : public testing::Test {
 protected:
  // Builds the shared state once: the tiny model, two voices from recordings that differ in rate,
  // channel count and length, and two voices filled with random values. A failed ASSERT returns
  // from this function early and leaves the later pointers null.
  static void SetUpTestSuite() {
    dir_ = new fixture::TempDir;
    model_ = fixture::load_tiny_model(*dir_);
    ASSERT_NE(model_, nullptr) << mix_error();
    heard_a_ = fixture::signal_voice(model_, *dir_, "low.wav", 22050, 1, 3.0);
    heard_b_ = fixture::signal_voice(model_, *dir_, "high.wav", 16000, 2, 2.0);
    ASSERT_NE(heard_a_, nullptr) << mix_error();
    ASSERT_NE(heard_b_, nullptr) << mix_error();
    // Seeding the global generator here makes made_a_ and made_b_ hold the same values on every
    // run.
    torch::manual_seed(11);
    // Both made voices take their shapes from heard_a_, so they match each other and the model,
    // and any of them can be mixed with another.
    made_a_ = made_voice(torch::randn(heard_a_->cond_latents.sizes()),
                         torch::randn(heard_a_->speaker_embedding.sizes()));
    // made_b_'s latents are tripled and shifted by one and its embedding shifted by minus two, so
    // its values differ clearly from made_a_'s and a wrong share shows up in the mean.
    made_b_ = made_voice(torch::randn(heard_a_->cond_latents.sizes()) * 3 + 1,
                         torch::randn(heard_a_->speaker_embedding.sizes()) - 2);
  }
  // Frees the four voices, then the model, then the temporary directory that holds the files they
  // were loaded from.
  static void TearDownTestSuite() {
    for (vclone_voice *voice : {heard_a_, heard_b_, made_a_, made_b_}) vclone_voice_free(voice);
    vclone_model_free(model_);
    delete dir_;
  }

  // Wraps two tensors as a voice with no recording behind it. Both tensors become contiguous
  // float, and the digest is taken from the latents alone, as the mix test also expects of mixed
  // voices. The caller owns the result and frees it with vclone_voice_free.
  static vclone_voice *made_voice(const at::Tensor &latents, const at::Tensor &speaker) {
    auto *voice = new vclone_voice;
    voice->cond_latents = latents.to(at::kFloat).contiguous();
    voice->speaker_embedding = speaker.to(at::kFloat).contiguous();
    voice->digest = voice_digest(voice->cond_latents);
    return voice;
  }

  // Speaks a fixed text with seed 5 and at most 8 codes, so the same voice always gives the same
  // samples and different voices can be told apart. On failure it records a test failure and
  // returns an empty vector.
  static std::vector<float> speak(const vclone_voice *voice) {
    vclone_options options = vclone_default_options();
    options.max_codes = 8;
    options.seed = 5;
    int32_t n = 0;
    float *samples = vclone_speak(model_, "Mixed.", "en", voice, &options, &n);
    EXPECT_NE(samples, nullptr) << mix_error();
    std::vector<float> result;
    if (samples) result.assign(samples, samples + n);
    vclone_free(samples);
    return result;
  }

  static fixture::TempDir *dir_;
  static vclone_model *model_;
  static vclone_voice *heard_a_, *heard_b_, *made_a_, *made_b_;
};

fixture::TempDir *VoiceMix::dir_ = nullptr;
vclone_model *VoiceMix::model_ = nullptr;
vclone_voice *VoiceMix::heard_a_ = nullptr;
vclone_voice *VoiceMix::heard_b_ = nullptr;
vclone_voice *VoiceMix::made_a_ = nullptr;
vclone_voice *VoiceMix::made_b_ = nullptr;

}  // namespace

// Each case gives the expected shares of made_a_ and made_b_, and the mix must equal share A times
// A plus share B times B in both tensors. For example, weights {1, 1, 2} over A, B and B give B 1
// + 2 = 3 of 4, so the shares are 0.25 and 0.75. Two weights of FLT_MAX must still give halves,
// even though their float sum overflows.
TEST_F(VoiceMix, IsTheWeightedMeanOfLatentsAndSpeakerEmbeddings) {
  // The clones keep the inputs so the end of the test can show that mixing left them unchanged.
  const at::Tensor a_latents = made_a_->cond_latents.clone();
  const at::Tensor b_latents = made_b_->cond_latents.clone();
  const at::Tensor a_speaker = made_a_->speaker_embedding.clone();
  const at::Tensor b_speaker = made_b_->speaker_embedding.clone();
  const std::vector<float> two_one = {2, 1}, three_one = {3, 1}, five = {5}, thirds = {1, 1, 2},
                           huge = {FLT_MAX, FLT_MAX};
  struct Case {
    const char *name;
    std::vector<const vclone_voice *> voices;
    const std::vector<float> *weights;  // null: equal weights
    double a, b;                        // the expected share of A and of B
  } cases[] = {
      {"a voice with itself, unequal weights", {made_a_, made_a_}, &two_one, 1, 0},
      {"one voice", {made_b_}, &five, 0, 1},
      {"3:1", {made_a_, made_b_}, &three_one, 0.75, 0.25},
      {"equal weights when none are given", {made_a_, made_b_}, nullptr, 0.5, 0.5},
      {"a voice named twice adds its weights", {made_a_, made_b_, made_b_}, &thirds, 0.25, 0.75},
      {"weights whose sum overflows a float", {made_a_, made_b_}, &huge, 0.5, 0.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vclone_voice *mix =
        vclone_voice_mix(model_, c.voices.data(), c.weights ? c.weights->data() : nullptr,
                         static_cast<int32_t>(c.voices.size()));
    ASSERT_NE(mix, nullptr) << mix_error();
    ASSERT_EQ(mix->cond_latents.scalar_type(), at::kFloat);
    EXPECT_TRUE(at::allclose(mix->cond_latents, c.a * a_latents + c.b * b_latents, 1e-6, 1e-6));
    EXPECT_TRUE(
        at::allclose(mix->speaker_embedding, c.a * a_speaker + c.b * b_speaker, 1e-6, 1e-6));
    EXPECT_EQ(mix->digest, voice_digest(mix->cond_latents));
    // A zero share for B means the case is A mixed with itself. Here the mix must match A bit for
    // bit and carry A's digest, not merely agree within tolerance.
    if (c.b == 0) {
      // Exactly the voice, so that the model knows it as the voice it is.
      EXPECT_TRUE(at::equal(mix->cond_latents, a_latents));
      EXPECT_EQ(mix->digest, made_a_->digest);
    }
    vclone_voice_free(mix);
  }
  // The voices mixed are left as they were.
  EXPECT_TRUE(at::equal(made_a_->cond_latents, a_latents));
  EXPECT_TRUE(at::equal(made_b_->speaker_embedding, b_speaker));
}

// Each case names a call that must return null and a fragment the last error must contain. The
// reasons give the index of the offending voice or weight, so weights {-1, 2} report "weight 0 is
// -1". narrow halves the latents' second dimension, and other_speaker's embedding is one entry
// longer. With a model, each voice is checked against the model; without one, it is checked
// against voice 0.
TEST_F(VoiceMix, RefusesWhatCannotBeMixedWithTheReason) {
  vclone_voice *narrow = made_voice(
      torch::zeros({1, heard_a_->cond_latents.size(1) / 2, heard_a_->cond_latents.size(2)}),
      heard_a_->speaker_embedding);
  vclone_voice *other_speaker = made_voice(
      heard_a_->cond_latents, torch::zeros({1, heard_a_->speaker_embedding.size(1) + 1, 1}));
  const vclone_voice *pair[] = {made_a_, made_b_};
  const vclone_voice *with_null[] = {made_a_, nullptr};
  const vclone_voice *with_narrow[] = {made_a_, narrow};
  const vclone_voice *with_other_speaker[] = {other_speaker, made_a_};
  const vclone_voice *only_narrow[] = {narrow};
  const float one_one[] = {1, 1}, zero[] = {1, 0}, negative[] = {-1, 2}, not_a_number[] = {NAN, 1},
              infinite[] = {1, INFINITY}, negative_zero[] = {-0.0f, 1};
  struct Case {
    const char *name;
    vclone_model *model;
    const vclone_voice *const *voices;
    const float *weights;
    int32_t n;
    const char *reason;
  } cases[] = {
      {"no voices", model_, pair, one_one, 0, "no voices"},
      {"a negative count", model_, pair, one_one, -1, "no voices"},
      {"no array", model_, nullptr, one_one, 2, "no voices"},
      {"a NULL voice", model_, with_null, one_one, 2, "voice 1 is NULL"},
      {"a zero weight", model_, pair, zero, 2, "weight 1 is 0"},
      {"a negative weight", model_, pair, negative, 2, "weight 0 is -1"},
      {"negative zero", model_, pair, negative_zero, 2, "weight 0 is -0"},
      {"NaN", model_, pair, not_a_number, 2, "weight 0 is nan"},
      {"infinity", model_, pair, infinite, 2, "weight 1 is inf"},
      {"latents of another width", model_, with_narrow, nullptr, 2, "voice 1 does not fit"},
      {"another speaker embedding", model_, with_other_speaker, nullptr, 2,
       "voice 0 does not fit this model"},
      {"one voice that does not fit", model_, only_narrow, nullptr, 1, "voice 0 does not fit"},
      {"no model, voices that disagree", nullptr, with_narrow, nullptr, 2,
       "voice 1 does not fit voice 0"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vclone_voice_mix(c.model, c.voices, c.weights, c.n), nullptr) << c.name;
    EXPECT_NE(mix_error().find(c.reason), std::string::npos) << c.name << ": " << mix_error();
  }
  // Without a model, voices of one shape mix; the model they later speak
  // with checks them.
  vclone_voice *unchecked = vclone_voice_mix(nullptr, pair, one_one, 2);
  EXPECT_NE(unchecked, nullptr) << mix_error();
  vclone_voice_free(unchecked);
  // narrow and other_speaker belong to this test alone, so they are freed here, while the suite's
  // voices stay for the other tests.
  vclone_voice_free(narrow);
  vclone_voice_free(other_speaker);
}

// Mixes the two recorded voices 2:1. The result must speak finite samples that differ from each
// source's speech. After a save and load, the voice must keep identical tensors and digest and
// speak exactly the same samples.
TEST_F(VoiceMix, SpeaksAndKeepsItselfThroughItsFile) {
  const vclone_voice *heard[] = {heard_a_, heard_b_};
  const float weights[] = {2, 1};
  vclone_voice *mix = vclone_voice_mix(model_, heard, weights, 2);
  ASSERT_NE(mix, nullptr) << mix_error();
  const std::vector<float> spoken = speak(mix);
  ASSERT_FALSE(spoken.empty());
  for (float sample : spoken) ASSERT_TRUE(std::isfinite(sample));
  // Between two voices, it speaks as neither.
  EXPECT_NE(spoken, speak(heard_a_));
  EXPECT_NE(spoken, speak(heard_b_));

  const std::string path = dir_->file("mix.vcv");
  ASSERT_EQ(vclone_voice_save(mix, path.c_str()), 0) << mix_error();
  vclone_voice *loaded = vclone_voice_load(path.c_str());
  ASSERT_NE(loaded, nullptr) << mix_error();
  EXPECT_TRUE(at::equal(loaded->cond_latents, mix->cond_latents));
  EXPECT_TRUE(at::equal(loaded->speaker_embedding, mix->speaker_embedding));
  EXPECT_EQ(loaded->digest, mix->digest);
  EXPECT_EQ(speak(loaded), spoken);
  vclone_voice_free(loaded);
  vclone_voice_free(mix);
}
