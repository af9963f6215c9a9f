// A model whose sizes come from its file: the tiny random model loads,
// speaks, streams, makes and keeps voices and prepares, through the public
// header alone; a voice or file of another shape is refused with a message.
#include "support/full_model.h"
#include "vclone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// State built once by TinyEnvironment and read by every test.
struct Shared {
  fixture::TempDir dir;
  std::string model_path, vocab, reference;
  vclone_model *model = nullptr;
  vclone_voice *voice = nullptr;
};
Shared *shared = nullptr;

class TinyEnvironment : public testing::Environment {
 public:
  // On an ASSERT failure, SetUp returns early, so model or voice may stay null.
  void SetUp() override {
    shared = new Shared;
    const std::string model_dir = fixture::tiny_model_dir(shared->dir.file("m"));
    shared->model_path = model_dir + "/model.pt";
    shared->vocab = model_dir + "/vocab.json";
    shared->reference = shared->dir.file("voice.wav");
    fixture::write_reference(shared->reference, 22050, 1, 3.0);
    shared->model = vclone_model_load(shared->model_path.c_str(), shared->vocab.c_str(), nullptr);
    ASSERT_NE(shared->model, nullptr) << vclone_get_last_error();
    shared->voice = vclone_voice_from_wav(shared->model, shared->reference.c_str());
    ASSERT_NE(shared->voice, nullptr) << vclone_get_last_error();
  }
  // The voice is freed before the model it was made from.
  void TearDown() override {
    vclone_voice_free(shared->voice);
    vclone_model_free(shared->model);
    delete shared;
  }
};
// Registering at static initialisation hands ownership of the environment to gtest, which runs
// SetUp before the first test.
const testing::Environment *const environment =
    testing::AddGlobalTestEnvironment(new TinyEnvironment);

// A null message becomes an empty string so that find and << work.
std::string last_error() {
  const char *message = vclone_get_last_error();
  return message ? message : "";
}

// "name: value" lines as a map.
std::map<std::string, long> shape_of(const std::string &path) {
  // The returned text belongs to the caller; it is copied and then released with vclone_free.
  char *text = vclone_model_shape(path.c_str());
  EXPECT_NE(text, nullptr) << last_error();
  std::map<std::string, long> sizes;
  if (!text) return sizes;
  std::string lines = text;
  vclone_free(text);
  size_t start = 0;
  // For example, "width: 64\n" stores width = 64. Lines without ": " are skipped, and a final line
  // without '\n' ends the loop through the npos branch.
  while (start < lines.size()) {
    const size_t end = lines.find('\n', start);
    const std::string line = lines.substr(start, end - start);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos)
      sizes[line.substr(0, colon)] = std::strtol(line.c_str() + colon + 2, nullptr, 10);
    start = end == std::string::npos ? lines.size() : end + 1;
  }
  return sizes;
}

// Copies n samples out of the library buffer and frees it; a null result gives an empty vector and
// a failed expectation.
std::vector<float> speak(vclone_model *model, const vclone_voice *voice, const char *text,
                         const vclone_options &options) {
  int32_t n = 0;
  float *pcm = vclone_speak(model, text, "en", voice, &options, &n);
  EXPECT_NE(pcm, nullptr) << last_error();
  std::vector<float> samples;
  if (pcm) samples.assign(pcm, pcm + n);
  vclone_free(pcm);
  return samples;
}

// A fixed seed makes repeated runs comparable, and max_codes bounds how much is generated.
vclone_options seeded(int codes) {
  vclone_options options = vclone_default_options();
  options.seed = 11;
  options.max_codes = codes;
  return options;
}

}  // namespace

TEST(TinyModel, ItsShapeComesFromTheFile) {
  std::map<std::string, long> sizes = shape_of(shared->model_path);
  EXPECT_EQ(sizes["layers"], 2);
  EXPECT_EQ(sizes["width"], 64);
  EXPECT_EQ(sizes["heads"], 4);
  EXPECT_EQ(sizes["text_start"], 261);
  EXPECT_EQ(sizes["text_stop"], 0);
  EXPECT_EQ(sizes["audio_vocab"], 1026);
  // A voice file is no model.
  const std::string voice_path = shared->dir.file("shape.vcv");
  ASSERT_EQ(vclone_voice_save(shared->voice, voice_path.c_str()), 0) << last_error();
  // A saved voice file is refused with the reason "holds no model"; a missing path also gives
  // null.
  EXPECT_EQ(vclone_model_shape(voice_path.c_str()), nullptr);
  EXPECT_NE(last_error().find("holds no model"), std::string::npos) << last_error();
  EXPECT_EQ(vclone_model_shape(shared->dir.file("absent.pt").c_str()), nullptr);
}

TEST(TinyModel, SpeaksRepeatablyAndStreamsTheSameSamples) {
  const vclone_options options = seeded(24);
  const std::vector<float> first = speak(shared->model, shared->voice, "Hello there.", options);
  const std::vector<float> again = speak(shared->model, shared->voice, "Hello there.", options);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, again);
  for (float sample : first) ASSERT_TRUE(std::isfinite(sample) && std::fabs(sample) <= 1.0f);

  vclone_options streamed = options;
  // A first chunk after 8 codes and then every 8 codes, so a 24-code run should call the sink more
  // than once.
  streamed.stream_first_codes = 8;
  streamed.stream_chunk_codes = 8;
  std::vector<float> chunks;
  int calls = 0;
  struct Sink {
    std::vector<float> *samples;
    int *calls;
  } sink{&chunks, &calls};
  auto on_audio = [](const float *samples, int n, void *user) {
    auto *s = static_cast<Sink *>(user);
    s->samples->insert(s->samples->end(), samples, samples + n);
    (*s->calls)++;
    return 0;
  };
  ASSERT_EQ(vclone_speak_stream(shared->model, "Hello there.", "en", shared->voice, &streamed,
                                on_audio, &sink),
            0)
      << last_error();
  EXPECT_GT(calls, 1);
  ASSERT_EQ(chunks.size(), first.size());
  // The streamed samples must match the one-shot run in length and agree within 1e-4.
  for (size_t i = 0; i < chunks.size(); i++) ASSERT_NEAR(chunks[i], first[i], 1e-4) << i;
}

TEST(TinyModel, SavedVoicesAndPreparedFilesKeepTheShape) {
  const std::string voice_path = shared->dir.file("tiny.vcv");
  ASSERT_EQ(vclone_voice_save(shared->voice, voice_path.c_str()), 0) << last_error();
  vclone_voice *loaded = vclone_voice_load(voice_path.c_str());
  ASSERT_NE(loaded, nullptr) << last_error();
  const vclone_options options = seeded(16);
  const std::vector<float> direct = speak(shared->model, shared->voice, "A test.", options);
  EXPECT_EQ(speak(shared->model, loaded, "A test.", options), direct);

  const std::string prepared = shared->dir.file("tiny.vcm");
  ASSERT_EQ(vclone_model_prepare(shared->model_path.c_str(), shared->vocab.c_str(),
                                 VCLONE_PRECISION_F32, prepared.c_str()),
            0)
      << last_error();
  // The prepared file reports the same "name: value" sizes as the source model.
  EXPECT_EQ(shape_of(prepared), shape_of(shared->model_path));
  // The prepared file is loaded with no vocab path.
  vclone_model *mapped = vclone_model_load(prepared.c_str(), nullptr, nullptr);
  ASSERT_NE(mapped, nullptr) << last_error();
  EXPECT_EQ(speak(mapped, loaded, "A test.", options), direct);
  vclone_model_free(mapped);
  vclone_voice_free(loaded);
}

TEST(TinyModel, ReducedPrecisionsRunAtAnyWidth) {
  // The reduced precisions are only checked to give finite, non-empty audio, not to equal the f32
  // output.
  for (int precision : {VCLONE_PRECISION_BF16, VCLONE_PRECISION_INT8}) {
    SCOPED_TRACE(precision);
    vclone_load_options load = vclone_default_load_options();
    load.precision = precision;
    vclone_model *model =
        vclone_model_load(shared->model_path.c_str(), shared->vocab.c_str(), &load);
    ASSERT_NE(model, nullptr) << last_error();
    const std::vector<float> samples = speak(model, shared->voice, "Hello.", seeded(12));
    ASSERT_FALSE(samples.empty());
    for (float sample : samples) ASSERT_TRUE(std::isfinite(sample));
    vclone_model_free(model);
  }
}

TEST(TinyModel, AVoiceOfAnotherShapeIsRefusedByName) {
  // A voice file whose latents are as wide as the trained model's.
  const std::string other = shared->dir.file("other");
  // A second model 96 wide, so its voice's latents are [1, 96, 32] against this model's [1, 64,
  // 32].
  fixture::make_random_model(other, "--tiny --width 96 --heads 4");
  vclone_model *wide =
      vclone_model_load((other + "/model.pt").c_str(), (other + "/vocab.json").c_str(), nullptr);
  ASSERT_NE(wide, nullptr) << last_error();
  vclone_voice *foreign = vclone_voice_from_wav(wide, shared->reference.c_str());
  ASSERT_NE(foreign, nullptr) << last_error();
  const vclone_options options = seeded(8);
  int32_t n = 0;
  // The mismatched voice gives null, and the error names both shapes.
  EXPECT_EQ(vclone_speak(shared->model, "Hello.", "en", foreign, &options, &n), nullptr);
  EXPECT_NE(last_error().find("Voice does not fit this model: latents [1, 96, 32]"),
            std::string::npos)
      << last_error();
  EXPECT_NE(last_error().find("takes [1, 64, 32]"), std::string::npos) << last_error();
  // The wider model speaks with its own voice (heads 24 wide).
  EXPECT_FALSE(speak(wide, foreign, "Hello.", options).empty());
  vclone_voice_free(foreign);
  vclone_model_free(wide);
}
