// The model handle, voices, options, long texts, logging and streaming, on
// the tiny random model, loaded once. The random model never draws the
// stop code, so every piece runs to max_codes: small budgets keep it quick.
#include "support/full_model.h"
#include "vclone.h"

#include <gtest/gtest.h>
#include <torch/utils.h>
#include <torch/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// State built once for every test in this file: dir owns the temporary files, and model and voice
// are made in HandleEnvironment::SetUp and released in its TearDown, so tests borrow them and
// never free them.
struct Shared {
  fixture::TempDir dir;
  std::string model_path, vocab, reference;
  vclone_model *model = nullptr;
  vclone_voice *voice = nullptr;
};
// Null until the global environment's SetUp runs; every test dereferences it, so each test relies
// on gtest running that SetUp before any test.
Shared *shared = nullptr;

// Registered as a global gtest environment: SetUp runs once before the first test and TearDown
// once after the last, so the shared model is loaded a single time.
class HandleEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    shared = new Shared;
    // The tiny random model is written under the temporary folder; the weights and vocabulary
    // paths are kept because several tests load further models of their own from them.
    const std::string model_dir = fixture::tiny_model_dir(shared->dir.file("m"));
    shared->model_path = model_dir + "/model.pt";
    shared->vocab = model_dir + "/vocab.json";
    shared->reference = shared->dir.file("voice.wav");
    // The reference recording the shared voice is cloned from; later tests also build new voices
    // from this same file and expect them to speak exactly like shared->voice.
    fixture::write_reference(shared->reference, 22050, 1, 3.0);
    shared->model = vclone_model_load(shared->model_path.c_str(), shared->vocab.c_str(), nullptr);
    // ASSERT_* inside SetUp only returns from SetUp, so on failure the tests still run against a
    // null model; the streamed message carries the library's reason.
    ASSERT_NE(shared->model, nullptr) << vclone_get_last_error();
    shared->voice = vclone_voice_from_wav(shared->model, shared->reference.c_str());
    ASSERT_NE(shared->voice, nullptr) << vclone_get_last_error();
  }
  // The voice is freed before its model. vclone_unload releases the global model that the
  // vclone_tts test loads, which stays loaded if that test stops at an ASSERT before its own
  // unload.
  void TearDown() override {
    vclone_voice_free(shared->voice);
    vclone_model_free(shared->model);
    vclone_unload();
    delete shared;
  }
};
// Initialised before main runs the tests, which registers the environment; gtest takes ownership
// of the object and deletes it.
const testing::Environment *const environment =
    testing::AddGlobalTestEnvironment(new HandleEnvironment);

// vclone_get_last_error may return null; turning that into an empty string lets every test stream
// and search the message without a null check.
std::string last_error() {
  const char *message = vclone_get_last_error();
  return message ? message : "";
}

// Only max_codes and seed differ from the defaults. Because the random model never draws the stop
// code, max_codes alone fixes each piece's length, which piece_samples turns into a sample count.
vclone_options small_options(int max_codes, uint64_t seed) {
  vclone_options options = vclone_default_options();
  options.max_codes = max_codes;
  options.seed = seed;
  return options;
}

// Calls vclone_speak and copies the result into a vector, freeing the library buffer. On failure
// it records a non-fatal failure and returns an empty vector, so callers must check sizes before
// comparing. A null voice means shared->voice.
std::vector<float> speak(const char *text, const vclone_options &options,
                         const vclone_voice *voice = nullptr, const char *language = "en") {
  int32_t n = -1;
  float *samples =
      vclone_speak(shared->model, text, language, voice ? voice : shared->voice, &options, &n);
  EXPECT_NE(samples, nullptr) << last_error();
  std::vector<float> result;
  if (samples) result.assign(samples, samples + n);
  free(samples);
  return result;
}

// Vocoder samples of a piece of `codes` codes at speed 1.
int64_t piece_samples(int codes) {
  // The length is truncated to whole frames before multiplying by 256, so it is always a multiple
  // of 256. Worked: 8 codes give 4*5 = 20, 20*24000/22050 = 21.77, truncated to 21, times 256 =
  // 5376; 43 codes give 160*24000/22050 = 174.1, so 174*256 = 44544.
  return 256 * static_cast<int64_t>(4.0 * (codes - 3) * 24000.0 / 22050.0);
}

// Largest absolute difference over the indices both vectors share, limited to [from, to). A length
// mismatch is not reported, which is why tests assert equal sizes first; empty input gives 0.
float max_difference(const std::vector<float> &a, const std::vector<float> &b, size_t from = 0,
                     size_t to = SIZE_MAX) {
  float worst = 0;
  for (size_t i = from; i < std::min({a.size(), b.size(), to}); i++)
    worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// Collects every log line while alive; the default sink comes back after.
class LogCapture {
 public:
  // Hands the library this object's address as user data. The mutex member makes LogCapture
  // neither copyable nor movable, so the address the library holds stays valid until the
  // destructor unregisters it.
  LogCapture() { vclone_log_set(&LogCapture::receive, this); }
  ~LogCapture() { vclone_log_set(nullptr, nullptr); }
  std::string text() {
    // Lines may arrive from the library's worker or caller threads while a test reads the text, so
    // both sides take the same lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  // The level argument is ignored. A newline is added after each line so tests can search across
  // lines and print the log readably.
  static void receive(int32_t, const char *line, void *self) {
    auto *capture = static_cast<LogCapture *>(self);
    std::lock_guard<std::mutex> lock(capture->mutex_);
    capture->text_ += std::string(line) + "\n";
  }
  std::mutex mutex_;
  std::string text_;
};

}  // namespace

// The model keeps a voice's conditioning keys and values, known by the
// voice's content: the same file loaded twice, or by two callers at once,
// is computed once.
TEST(Handle, AVoiceIsKnownByItsContentWhateverObjectItCameIn) {
  // Saving and reloading yields distinct voice objects with identical content, which is what the
  // cache must recognise.
  const std::string path = shared->dir.file("known.vcv");
  ASSERT_EQ(vclone_voice_save(shared->voice, path.c_str()), 0) << last_error();
  // A fresh model, so no earlier test has spoken with this voice on it.
  vclone_model *model = vclone_model_load(shared->model_path.c_str(), shared->vocab.c_str(), nullptr);
  ASSERT_NE(model, nullptr) << last_error();
  const std::string computed = "Conditioning keys and values computed";
  // Counts every occurrence of the marker line by searching again from one past each match.
  auto count = [&](const std::string &log) {
    size_t n = 0;
    for (size_t at = log.find(computed); at != std::string::npos; at = log.find(computed, at + 1))
      n++;
    return n;
  };
  const vclone_options options = small_options(8, 3);
  {
    LogCapture log;
    std::vector<std::thread> callers;
    std::vector<vclone_voice *> voices;
    // Three separate objects loaded from one file, each spoken on its own thread at the same
    // moment, so the cache has to merge both repeated and concurrent requests.
    for (int i = 0; i < 3; i++) voices.push_back(vclone_voice_load(path.c_str()));
    for (vclone_voice *voice : voices) {
      ASSERT_NE(voice, nullptr) << last_error();
      // The voice is captured by value because the loop variable changes; model and options are
      // captured by reference and outlive the threads, which are joined before the block ends.
      callers.emplace_back([&, voice] {
        int32_t n = 0;
        vclone_free(vclone_speak(model, "Known.", "en", voice, &options, &n));
      });
    }
    for (std::thread &caller : callers) caller.join();
    // Exactly one computation across the three concurrent callers.
    EXPECT_EQ(count(log.text()), 1u) << log.text();
    // Freed only after counting, so the next block checks that the cached entry survives the
    // objects that made it.
    for (vclone_voice *voice : voices) vclone_voice_free(voice);
  }
  {
    // Loaded once more after the others were freed: still known.
    LogCapture log;
    vclone_voice *again = vclone_voice_load(path.c_str());
    ASSERT_NE(again, nullptr) << last_error();
    int32_t n = 0;
    vclone_free(vclone_speak(model, "Known.", "en", again, &options, &n));
    // Zero new computations: the cache is keyed by content, not by the freed objects' addresses.
    EXPECT_EQ(count(log.text()), 0u) << log.text();
    vclone_voice_free(again);
  }
  vclone_model_free(model);
}

TEST(Handle, SavedVoiceSpeaksAsTheVoiceItWasSavedFrom) {
  const std::string path = shared->dir.file("me.vcv");
  ASSERT_EQ(vclone_voice_save(shared->voice, path.c_str()), 0) << last_error();
  // The loaded voice carries no reference audio, so speaking with it must skip the mel work that
  // the log would otherwise show.
  vclone_voice *loaded = vclone_voice_load(path.c_str());
  ASSERT_NE(loaded, nullptr) << last_error();
  const vclone_options options = small_options(12, 7);
  LogCapture log;
  std::vector<float> from_file = speak("Hello there.", options, loaded);
  EXPECT_EQ(log.text().find("[mel]"), std::string::npos) << "a saved voice needs no reference work";
  // Same text and seed with the in-memory voice; the expected difference is exactly zero, not a
  // tolerance.
  std::vector<float> from_memory = speak("Hello there.", options);
  ASSERT_EQ(from_file.size(), from_memory.size());
  EXPECT_EQ(max_difference(from_file, from_memory), 0.0f);
  vclone_voice_free(loaded);

  // A voice outlives the model it was made with.
  vclone_model *other =
      vclone_model_load(shared->model_path.c_str(), shared->vocab.c_str(), nullptr);
  ASSERT_NE(other, nullptr);
  vclone_voice *kept = vclone_voice_from_wav(other, shared->reference.c_str());
  // The creating model is freed before the voice is used on shared->model; bit-equal output shows
  // the voice keeps what it needs on its own.
  vclone_model_free(other);
  ASSERT_NE(kept, nullptr);
  std::vector<float> after = speak("Hello there.", options, kept);
  EXPECT_EQ(max_difference(after, from_memory), 0.0f);
  vclone_voice_free(kept);
}

TEST(Handle, SeededSpeakMatchesTtsAfterAGlobalSeedAndLeavesTheGlobalGeneratorAlone) {
  // The global load-and-tts interface, compared against the handle interface on the same weights.
  ASSERT_EQ(vclone_load(shared->model_path.c_str(), shared->vocab.c_str()), 0) << last_error();
  // 43 codes: vclone_tts at speed 602 / 43 = 14 has exactly that budget.
  torch::manual_seed(11);
  int n = 0;
  float *tts = vclone_tts("Hello there, how are you?", shared->reference.c_str(), "en", &n, 14.0f);
  ASSERT_NE(tts, nullptr) << last_error();
  std::vector<float> expected(tts, tts + n);
  free(tts);
  // Unloaded before the handle call so the comparison uses only shared->model.
  vclone_unload();

  torch::manual_seed(99);
  // Records the first draw after seeding 99; reseeding to 99 and drawing again after the seeded
  // speak must give the same value, proving the speak did not consume the global generator.
  const float untouched = torch::rand({1}).item<float>();
  torch::manual_seed(99);
  std::vector<float> seeded = speak("Hello there, how are you?", small_options(43, 11));
  EXPECT_EQ(torch::rand({1}).item<float>(), untouched);

  ASSERT_EQ(seeded.size(), expected.size());
  // piece_samples(43) = 44544: the budget is fully used, confirming both calls ran for 43 codes.
  ASSERT_EQ(static_cast<int64_t>(seeded.size()), piece_samples(43));
  // Pass-1 states stand in for pass 2's latents: equal up to float rounding.
  EXPECT_LT(max_difference(seeded, expected), 1e-4f);

  std::vector<float> other_seed = speak("Hello there, how are you?", small_options(43, 12));
  ASSERT_EQ(other_seed.size(), seeded.size());
  // A different seed must change the output by more than 1e-2, so the seed really drives sampling.
  EXPECT_GT(max_difference(other_seed, seeded), 1e-2f);
}

TEST(Handle, OutOfRangeOptionsFailBeforeAnyWork) {
  struct Case {
    const char *field;
    void (*set)(vclone_options &);
  } cases[] = {
      {"temperature", [](vclone_options &o) { o.temperature = 0; }},
      {"temperature", [](vclone_options &o) { o.temperature = NAN; }},
      {"temperature", [](vclone_options &o) { o.temperature = 11; }},
      {"top_k", [](vclone_options &o) { o.top_k = -1; }},
      {"top_k", [](vclone_options &o) { o.top_k = 1027; }},
      {"top_p", [](vclone_options &o) { o.top_p = 0; }},
      {"top_p", [](vclone_options &o) { o.top_p = 1.5f; }},
      {"repetition_penalty", [](vclone_options &o) { o.repetition_penalty = 0.5f; }},
      {"repetition_penalty", [](vclone_options &o) { o.repetition_penalty = INFINITY; }},
      {"max_codes", [](vclone_options &o) { o.max_codes = 3; }},
      {"max_codes", [](vclone_options &o) { o.max_codes = 607; }},
      {"speed", [](vclone_options &o) { o.speed = 0.2f; }},
      {"speed", [](vclone_options &o) { o.speed = 4.5f; }},
      {"speed", [](vclone_options &o) { o.speed = -1; }},
      {"pause_seconds", [](vclone_options &o) { o.pause_seconds = -0.1f; }},
      {"pause_seconds", [](vclone_options &o) { o.pause_seconds = 11; }},
      {"stream_first_codes", [](vclone_options &o) { o.stream_first_codes = 0; }},
      {"stream_chunk_codes", [](vclone_options &o) { o.stream_chunk_codes = 1000; }},
      {"reserved", [](vclone_options &o) { o.reserved[3] = 1; }},
  };
  // Each case starts from fresh defaults so exactly one field is out of range and the error must
  // name that field.
  for (const Case &c : cases) {
    vclone_options options = vclone_default_options();
    c.set(options);
    LogCapture log;
    // Starts at 5 so the check sees the failure reset the count to 0.
    int32_t n = 5;
    EXPECT_EQ(vclone_speak(shared->model, "Hello.", "en", shared->voice, &options, &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_NE(last_error().find(c.field), std::string::npos) << c.field << ": " << last_error();
    // No tokenizer line means validation rejected the options before any text was processed.
    EXPECT_EQ(log.text().find("[tokenizer]"), std::string::npos) << c.field << " did work first";
    // The check front ends ask says the same, with the model or without.
    const std::string refused = last_error();
    EXPECT_EQ(vclone_options_check(shared->model, &options), -1);
    EXPECT_EQ(last_error(), refused);
    EXPECT_EQ(vclone_options_check(nullptr, &options), -1);
    EXPECT_EQ(last_error(), refused);
    int calls = 0;
    // A capture-less lambda converts to the plain function pointer the stream takes. The comma
    // expression counts the call and returns 0, meaning go on; the count must stay 0.
    auto count = [](const float *, int, void *counter) {
      return ++*static_cast<int *>(counter), 0;
    };
    EXPECT_EQ(
        vclone_speak_stream(shared->model, "Hello.", "en", shared->voice, &options, count, &calls),
        -1);
    EXPECT_EQ(calls, 0);
  }

  // Each case is built by an immediately invoked lambda because a field of a defaults-initialised
  // struct has to be changed inside a braced initialiser.
  struct LoadCase {
    const char *field;
    vclone_load_options options;
  } load_cases[] = {
      {"n_threads",
       [] {
         auto o = vclone_default_load_options();
         o.n_threads = 999;
         return o;
       }()},
      {"n_threads",
       [] {
         auto o = vclone_default_load_options();
         o.n_threads = -1;
         return o;
       }()},
      {"precision",
       [] {
         auto o = vclone_default_load_options();
         o.precision = 7;
         return o;
       }()},
      {"reserved",
       [] {
         auto o = vclone_default_load_options();
         o.reserved[0] = 1;
         return o;
       }()},
  };
  // Bad load options must stop vclone_model_load with a message naming the field, and
  // vclone_load_options_check must refuse with that same message.
  for (const LoadCase &c : load_cases) {
    EXPECT_EQ(vclone_model_load(shared->model_path.c_str(), shared->vocab.c_str(), &c.options),
              nullptr);
    EXPECT_NE(last_error().find(c.field), std::string::npos) << last_error();
    const std::string refused = last_error();
    EXPECT_EQ(vclone_load_options_check(&c.options), -1);
    EXPECT_EQ(last_error(), refused);
  }
}

// Front ends show and check the library's ranges: what vclone_options_range
// reports is exactly what the check takes, at both ends of every field.
TEST(Handle, OptionRangesAreTheOnesTheCheckApplies) {
  const vclone_options defaults = vclone_default_options();
  EXPECT_EQ(vclone_options_check(shared->model, &defaults), 0);
  EXPECT_EQ(vclone_options_check(nullptr, &defaults), 0);
  const vclone_load_options load_defaults = vclone_default_load_options();
  EXPECT_EQ(vclone_load_options_check(&load_defaults), 0);
  // A null options pointer is refused by both checks.
  EXPECT_EQ(vclone_options_check(shared->model, nullptr), -1);
  EXPECT_EQ(vclone_load_options_check(nullptr), -1);

  struct Field {
    const char *name;
    double low, high;
    // When the low bound is open, vclone_options_range returns 1 instead of 0 and the low value
    // itself is refused.
    bool low_open;
    void (*set)(vclone_options &, double);
  } fields[] = {
      {"temperature", 0, 10, true, [](vclone_options &o, double v) { o.temperature = v; }},
      {"top_k", 0, 1026, false, [](vclone_options &o, double v) { o.top_k = v; }},
      {"top_p", 0, 1, true, [](vclone_options &o, double v) { o.top_p = v; }},
      {"repetition_penalty", 1, 100, false,
       [](vclone_options &o, double v) { o.repetition_penalty = v; }},
      {"max_codes", 4, 606, false, [](vclone_options &o, double v) { o.max_codes = v; }},
      {"speed", 0.25, 4, false, [](vclone_options &o, double v) { o.speed = v; }},
      {"pause_seconds", 0, 10, false, [](vclone_options &o, double v) { o.pause_seconds = v; }},
      {"stream_first_codes", 4, 606, false,
       [](vclone_options &o, double v) { o.stream_first_codes = v; }},
      {"stream_chunk_codes", 4, 606, false,
       [](vclone_options &o, double v) { o.stream_chunk_codes = v; }},
  };
  for (const Field &f : fields) {
    double low = -1, high = -1;
    ASSERT_EQ(vclone_options_range(shared->model, f.name, &low, &high), f.low_open ? 1 : 0)
        << f.name;
    EXPECT_EQ(low, f.low) << f.name;
    EXPECT_EQ(high, f.high) << f.name;
    // Fields named with "codes", plus top_k, are whole numbers and are probed one unit past each
    // bound; the rest are probed 1e-3 past.
    const bool whole = std::strstr(f.name, "codes") || std::strcmp(f.name, "top_k") == 0;
    const double step = whole ? 1 : 1e-3;
    // Four probes per field: low passes unless open, just below low fails, high passes, just above
    // high fails. Worked: temperature (0, 10] refuses 0 and -0.001, takes 10 and refuses 10.001.
    for (const auto &[value, allowed] : {std::pair{low, !f.low_open}, {low - step, false},
                                         {high, true}, {high + step, false}}) {
      vclone_options o = defaults;
      f.set(o, value);
      EXPECT_EQ(vclone_options_check(shared->model, &o), allowed ? 0 : -1)
          << f.name << " = " << value << ": " << last_error();
    }
  }
  double low = 0, high = 0;
  // seed has no range, so the query fails and the message names the field.
  EXPECT_EQ(vclone_options_range(nullptr, "seed", &low, &high), -1);
  EXPECT_NE(last_error().find("seed"), std::string::npos);
  // A null output pointer is refused rather than written through.
  EXPECT_EQ(vclone_options_range(nullptr, "speed", nullptr, &high), -1);

  // The precisions' names, which every front end spells as the library does.
  EXPECT_STREQ(vclone_precision_name(VCLONE_PRECISION_F32), "f32");
  EXPECT_STREQ(vclone_precision_name(VCLONE_PRECISION_BF16), "bf16");
  EXPECT_STREQ(vclone_precision_name(VCLONE_PRECISION_INT8), "int8");
  // Numbers that are not a named precision get no name: 3 and -1 both return null.
  EXPECT_EQ(vclone_precision_name(3), nullptr);
  EXPECT_EQ(vclone_precision_name(-1), nullptr);
}

TEST(Handle, BadTextAndLanguageFailWithAClearMessage) {
  const vclone_options options = small_options(8, 1);
  // Initial values of n here are not checked; only the returned pointers and messages are.
  int32_t n = 3;
  // Unicode's spaces are blank too: a text of U+00A0 and U+3000 once gave
  // zero samples and success.
  for (const char *text : {"", "   \n\t ", "\xC2\xA0\xE3\x80\x80\xC2\xA0"}) {
    EXPECT_EQ(vclone_speak(shared->model, text, "en", shared->voice, &options, &n), nullptr);
    EXPECT_NE(last_error().find("Empty text"), std::string::npos) << last_error();
  }
  // Language codes match exactly against the list: unknown, wrong case, region-suffixed, bracketed
  // and empty codes all fail, and the message lists the accepted codes.
  for (const char *language : {"xx", "EN", "en-US", "[en]", ""}) {
    EXPECT_EQ(vclone_speak(shared->model, "Hello.", language, shared->voice, &options, &n),
              nullptr);
    EXPECT_NE(last_error().find("Unknown language"), std::string::npos) << language;
    EXPECT_NE(last_error().find("en de fr"), std::string::npos) << last_error();
  }
  EXPECT_STREQ(vclone_model_languages(shared->model),
               "en de fr es it pt pl tr ru nl cs ar zh-cn ja hu ko hi");
  // A null model, voice or output-count pointer each makes the call fail with a null result.
  EXPECT_EQ(vclone_speak(nullptr, "Hello.", "en", shared->voice, &options, &n), nullptr);
  EXPECT_EQ(vclone_speak(shared->model, "Hello.", "en", nullptr, &options, &n), nullptr);
  EXPECT_EQ(vclone_speak(shared->model, "Hello.", "en", shared->voice, &options, nullptr), nullptr);

  // Unsplit, a long text is refused as the original interface refuses it.
  vclone_options whole = options;
  whole.split_text = 0;
  std::string paragraph;
  // 40 copies of a 45-character sentence give 1800 characters, which is too long to speak as a
  // single piece once splitting is off.
  for (int i = 0; i < 40; i++) paragraph += "The quick brown fox jumps over the lazy dog. ";
  EXPECT_EQ(vclone_speak(shared->model, paragraph.c_str(), "en", shared->voice, &whole, &n),
            nullptr);
  EXPECT_NE(last_error().find("Text too long"), std::string::npos) << last_error();
}

TEST(Handle, LongTextIsSpokenWholeInPiecesJoinedByPauses) {
  std::string text;
  // At least 3000 characters, with an abbreviation, a decimal point, a question and an exclamation
  // among the sentence ends the splitter meets.
  while (text.size() < 3000)
    text +=
        "Mr. Smith paid 3.5 dollars for the quick brown fox, which jumped over the lazy dog! "
        "Did it really? ";
  vclone_options options = small_options(8, 5);
  options.pause_seconds = 0.25f;
  LogCapture log;
  std::vector<float> audio = speak(text.c_str(), options);
  const std::string lines = log.text();
  const size_t done = lines.find("[vclone] Done:");
  ASSERT_NE(done, std::string::npos);
  // The piece count is read from the number following "audio, " in the library's "Done:" log line.
  const int pieces = std::stoi(lines.substr(lines.find("audio, ", done) + 7));
  // Between 12 and 20 pieces, that is pieces of roughly 150 to 250 characters for a 3000-character
  // text.
  EXPECT_GE(pieces, 3000 / 250);
  EXPECT_LE(pieces, 3000 / 150);
  // Each piece runs to its full 8 codes (5376 samples), and the 6000-sample pauses fall only
  // between pieces. Worked: 15 pieces give 15*5376 + 14*6000 = 164640 samples.
  EXPECT_EQ(static_cast<int64_t>(audio.size()), pieces * piece_samples(8) + (pieces - 1) * 6000);
  // The pause is silence.
  const size_t pause_start = static_cast<size_t>(piece_samples(8));
  EXPECT_EQ(max_difference(
                std::vector<float>(audio.begin() + pause_start, audio.begin() + pause_start + 6000),
                std::vector<float>(6000, 0.0f)),
            0.0f);
  // A seeded text of several pieces is reproducible.
  const std::string shorter = text.substr(0, 600);
  // Two seeded runs over several pieces must match bit for bit, so per-piece sampling is
  // reproducible.
  EXPECT_EQ(max_difference(speak(shorter.c_str(), options), speak(shorter.c_str(), options)), 0.0f);
}

TEST(Handle, SpeedChangesTheSpeakingRateNotTheCodes) {
  vclone_options options = small_options(40, 3);
  // All three runs draw the same 40 codes; only the vocoded length changes with speed.
  const size_t natural = speak("Hello there.", options).size();
  options.speed = 2.0f;
  const size_t fast = speak("Hello there.", options).size();
  options.speed = 0.5f;
  const size_t slow = speak("Hello there.", options).size();
  // Doubling speed halves the sample count and halving it doubles the count. The slow ratio's
  // tolerance is twice as wide because the ratio is twice as large.
  EXPECT_NEAR(static_cast<double>(fast) / natural, 0.5, 0.03);
  EXPECT_NEAR(static_cast<double>(slow) / natural, 2.0, 0.06);
}

// The reduced decoders sample from other logits than float32's, so their
// codes differ; what holds at every precision is checked here.
TEST(Handle, ReducedPrecisionModelsSpeakFiniteReproducibleAudio) {
  // Float32 is not in this loop because the reduced precisions draw different codes; only
  // properties that hold at every precision are checked.
  for (int32_t precision : {VCLONE_PRECISION_BF16, VCLONE_PRECISION_INT8}) {
    SCOPED_TRACE(precision);
    vclone_load_options load = vclone_default_load_options();
    load.precision = precision;
    vclone_model *model =
        vclone_model_load(shared->model_path.c_str(), shared->vocab.c_str(), &load);
    ASSERT_NE(model, nullptr) << last_error();
    vclone_voice *voice = vclone_voice_from_wav(model, shared->reference.c_str());
    ASSERT_NE(voice, nullptr) << last_error();
    auto say = [&](uint64_t seed) {
      const vclone_options options = small_options(24, seed);
      int32_t n = -1;
      float *samples = vclone_speak(model, "Hello there.", "en", voice, &options, &n);
      EXPECT_NE(samples, nullptr) << last_error();
      std::vector<float> result;
      if (samples) result.assign(samples, samples + n);
      free(samples);
      return result;
    };
    const std::vector<float> first = say(5), again = say(5), other = say(6);
    // Same length as float32 would give: 21*4 = 84, 84*24000/22050 = 91.4, so 91*256 = 23296
    // samples.
    ASSERT_EQ(first.size(), static_cast<size_t>(piece_samples(24)));
    // Every sample must be finite and within [-1, 1].
    EXPECT_TRUE(std::all_of(first.begin(), first.end(),
                            [](float v) { return std::isfinite(v) && std::fabs(v) <= 1.0f; }));
    // Same seed twice gives bit-equal audio; seed 6 must differ by more than 1e-2.
    EXPECT_EQ(max_difference(first, again), 0.0f);
    ASSERT_EQ(other.size(), first.size());
    EXPECT_GT(max_difference(other, first), 1e-2f);
    vclone_voice_free(voice);
    vclone_model_free(model);
  }
}

TEST(Handle, TwoThreadsSpeakOnOneModelAtOnce) {
  std::vector<float> results[2];
  std::thread threads[2];
  for (int t = 0; t < 2; t++)
    threads[t] = std::thread([t, &results] { results[t] = speak("Hello.", small_options(10, 4)); });
  for (std::thread &thread : threads) thread.join();
  ASSERT_EQ(results[0].size(), static_cast<size_t>(piece_samples(10)));
  EXPECT_EQ(max_difference(results[0], results[1]), 0.0f);
}

TEST(Handle, LogLinesCanBeRedirectedAndSilenced) {
  {
    LogCapture log;
    // While a capture is installed nothing reaches stderr and the tokenizer line reaches the
    // capture instead.
    testing::internal::CaptureStderr();
    speak("Hello.", small_options(8, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(log.text().find("[tokenizer] Encoded"), std::string::npos);
  }
  // After the capture's destructor restores the default sink, the library's lines go to stderr
  // again.
  testing::internal::CaptureStderr();
  speak("Hello.", small_options(8, 1));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[vclone] Done"), std::string::npos);
}

TEST(Handle, NotAVoiceFileGivesNullAndTheReason) {
  const std::string good = shared->dir.file("good.vcv");
  ASSERT_EQ(vclone_voice_save(shared->voice, good.c_str()), 0);
  // The bytes of a good voice file, reused below to build truncated and corrupted copies.
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto voice_archive = [&](const std::string &name, const fixture::Records &records) {
    const std::string path = shared->dir.file(name);
    fixture::write_archive(path, records);
    return path;
  };
  const std::string marker = R"({"kind": "vclone-voice", "format_version": 1})";
  // Builds a voice archive's records by hand: a manifest of two tensors, cond_latents with the
  // given shape and element count all set to value, and a 512-float speaker_embedding, each stored
  // as raw float bytes.
  auto tensors = [](const std::string &latent_shape, long latent_numel, float value) {
    std::vector<float> latents(static_cast<size_t>(latent_numel), value);
    std::vector<float> speaker(512, 0.5f);
    return fixture::Records{
        {"manifest.json",
         "{" + fixture::manifest_entry("cond_latents", "0", "0", latent_shape, latent_numel) +
             ", " + fixture::manifest_entry("speaker_embedding", "1", "0", "1, 512, 1", 512) + "}"},
        {"data/0", fixture::float_bytes(latents)},
        {"data/1", fixture::float_bytes(speaker)}};
  };
  // Takes the records by value and appends voice.json with the given text, leaving the caller's
  // records unchanged.
  auto with_marker = [&](fixture::Records records, const std::string &text) {
    records.push_back({"voice.json", text});
    return records;
  };
  const std::string truncated = shared->dir.file("truncated.vcv");
  fixture::write_file(truncated, bytes.substr(0, bytes.size() / 2));
  const std::string flipped = shared->dir.file("flipped.vcv");
  std::string corrupt = bytes;
  // Inverts every byte from offset 100 at a stride of 97, so damage is spread through the archive.
  for (size_t i = 100; i < corrupt.size(); i += 97) corrupt[i] = static_cast<char>(~corrupt[i]);
  fixture::write_file(flipped, corrupt);
  const std::string empty = shared->dir.file("empty.vcv");
  fixture::write_file(empty, "");

  struct Case {
    const char *name;
    std::string path;
    const char *reason;
  } cases[] = {
      {"weight archive", shared->model_path, "no voice.json"},
      {"missing file", shared->dir.file("absent.vcv"), "absent.vcv"},
      {"folder", shared->dir.file(""), "Not a voice file"},
      {"empty file", empty, "Not a voice file"},
      {"truncated", truncated, "truncated.vcv"},
      {"corrupted", flipped, "flipped.vcv"},
      {"no marker", voice_archive("nomark.vcv", tensors("1, 1024, 32", 32768, 0.1f)),
       "no voice.json"},
      {"other kind",
       voice_archive("kind.vcv",
                     with_marker(tensors("1, 1024, 32", 32768, 0.1f), R"({"kind": "model"})")),
       "does not mark itself"},
      {"newer format",
       voice_archive("v2.vcv", with_marker(tensors("1, 1024, 32", 32768, 0.1f),
                                           R"({"kind": "vclone-voice", "format_version": 2})")),
       "format version 2"},
      {"marker not JSON",
       voice_archive("junk.vcv", with_marker(tensors("1, 1024, 32", 32768, 0.1f), "{\"kind")),
       "does not mark itself"},
      {"wrong shape",
       voice_archive("shape.vcv", with_marker(tensors("2, 1024, 32", 65536, 0.1f), marker)),
       "cond_latents has shape [2, 1024, 32]"},
      {"not finite",
       voice_archive("nan.vcv", with_marker(tensors("1, 1024, 32", 32768, NAN), marker)),
       "not finite"},
      {"content that does not match its digest",
       voice_archive("digest.vcv",
                     with_marker(tensors("1, 1024, 32", 32768, 0.1f),
                                 R"({"kind": "vclone-voice", "format_version": 1, )"
                                 R"("digest": "0123456789abcdef"})")),
       "do not match the digest"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vclone_voice_load(c.path.c_str()), nullptr) << c.name;
    EXPECT_NE(last_error().find(c.reason), std::string::npos) << c.name << ": " << last_error();
  }
  // A file written before voices recorded their digest still loads.
  vclone_voice *undigested =
      vclone_voice_load(voice_archive("old.vcv", with_marker(tensors("1, 1024, 32", 32768, 0.1f),
                                                             marker)).c_str());
  EXPECT_NE(undigested, nullptr) << last_error();
  vclone_voice_free(undigested);
  EXPECT_EQ(vclone_voice_load(nullptr), nullptr);
  // Saving into a folder that does not exist fails with -1 and names the file.
  EXPECT_EQ(vclone_voice_save(shared->voice, shared->dir.file("no/such/folder.vcv").c_str()), -1);
  EXPECT_NE(last_error().find("folder.vcv"), std::string::npos) << last_error();
  EXPECT_EQ(vclone_voice_from_wav(shared->model, shared->dir.file("absent.wav").c_str()), nullptr);
  EXPECT_NE(last_error().find("absent.wav"), std::string::npos) << last_error();
}

namespace {

// One streaming consumer's state, passed to on_audio as user data.
struct Stream {
  std::vector<float> samples;
  std::vector<size_t> chunks;
  int stop_after = -1;       // chunks to take before stopping; -1: all
  int sleep_ms = 0;          // a slow consumer
  std::string log_at_first;  // the log when the first chunk came
  LogCapture *log = nullptr;
};

// Appends each chunk and its size. It snapshots the log before storing the first chunk, so that
// snapshot shows how far generation had got when audio first arrived.
int on_audio(const float *samples, int n, void *user_data) {
  auto *stream = static_cast<Stream *>(user_data);
  if (stream->chunks.empty() && stream->log) stream->log_at_first = stream->log->text();
  stream->samples.insert(stream->samples.end(), samples, samples + n);
  stream->chunks.push_back(static_cast<size_t>(n));
  if (stream->sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(stream->sleep_ms));
  // Nonzero asks the library to stop. With stop_after at -1 this is always 0, so every chunk is
  // taken.
  return stream->stop_after >= 0 && static_cast<int>(stream->chunks.size()) >= stream->stop_after;
}

}  // namespace

TEST(Stream, ChunksJoinToTheWholeResult) {
  // With 120 codes and these chunk sizes the stream must yield exactly six chunks.
  vclone_options options = small_options(120, 21);
  options.stream_first_codes = 16;
  options.stream_chunk_codes = 32;
  const std::vector<float> whole = speak("Hello there, how are you?", options);
  Stream stream;
  LogCapture log;
  stream.log = &log;
  ASSERT_EQ(vclone_speak_stream(shared->model, "Hello there, how are you?", "en", shared->voice,
                                &options, on_audio, &stream),
            0)
      << last_error();
  ASSERT_EQ(stream.samples.size(), whole.size());
  // Chunks grow from the first's 16 codes by half the codes before them, up
  // to 32: after 16, 32, 48, 72 and 104 codes, then the rest at the end.
  std::vector<int> chunk_codes;
  const std::string vocoded = log.text(), after = " after ";
  // For each "Vocoded frames" line, reads the code count printed after " after ", which is where
  // that chunk ended.
  for (size_t at = vocoded.find("Vocoded frames"); at != std::string::npos;
       at = vocoded.find("Vocoded frames", at + 1))
    chunk_codes.push_back(std::atoi(vocoded.c_str() + vocoded.find(after, at) + after.size()));
  EXPECT_EQ(chunk_codes, (std::vector<int>{16, 32, 48, 72, 104, 120})) << vocoded;
  EXPECT_EQ(stream.chunks.size(), 6u);
  // The first chunk came before 50 codes were drawn.
  EXPECT_EQ(stream.log_at_first.find("[gpt] Generated 50/"), std::string::npos);
  // Each chunk is vocoded with enough neighbouring frames that the seams
  // match the whole signal up to float rounding.
  EXPECT_LT(max_difference(stream.samples, whole), 1e-4f);
}

TEST(Stream, CallbackStopsPromptlyAndTheModelStaysUsable) {
  vclone_options options = small_options(400, 2);
  Stream stream;
  // The callback asks to stop on the first chunk, and the stream returns 1 to report the stop.
  stream.stop_after = 1;
  LogCapture log;
  EXPECT_EQ(vclone_speak_stream(shared->model, "Hello there.", "en", shared->voice, &options,
                                on_audio, &stream),
            1);
  EXPECT_EQ(stream.chunks.size(), 1u);
  // Stopped with the first chunk's codes, not after all 400: the decoder
  // never reached its fiftieth code (counted by the log, not by a clock,
  // which a busy machine stretches).
  EXPECT_NE(log.text().find("[gpt] Pass 1: "), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("[gpt] Generated 50/"), std::string::npos) << log.text();
  Stream rest;
  // A second stream on the same model after the stop must succeed, so stopping leaves nothing
  // held. The smaller budget keeps it quick.
  options.max_codes = 40;
  EXPECT_EQ(vclone_speak_stream(shared->model, "Hello there.", "en", shared->voice, &options,
                                on_audio, &rest),
            0)
      << last_error();
  EXPECT_FALSE(rest.samples.empty());
}

TEST(Stream, SlowConsumerAndLongTextStreamEveryPieceInOrder) {
  std::string text = "First sentence here. Second one follows! And a third? ";
  text += text;
  vclone_options options = small_options(24, 8);
  options.split_text = 1;
  options.stream_first_codes = 8;
  options.stream_chunk_codes = 8;
  // Only checked for being non-empty at the end.
  const std::vector<float> whole = speak(text.c_str(), options);
  // Sentences are short enough to pack into one piece; force pieces with a
  // text over the budget instead.
  std::string long_text;
  while (long_text.size() < 600)
    long_text += "Every piece is spoken in its turn, one after another. ";
  const std::vector<float> long_whole = speak(long_text.c_str(), options);
  Stream stream;
  // The 30 ms sleep per chunk makes the consumer slower than generation, yet every piece must
  // arrive in order and match the non-streamed result.
  stream.sleep_ms = 30;
  ASSERT_EQ(vclone_speak_stream(shared->model, long_text.c_str(), "en", shared->voice, &options,
                                on_audio, &stream),
            0);
  ASSERT_EQ(stream.samples.size(), long_whole.size());
  EXPECT_LT(max_difference(stream.samples, long_whole), 1e-4f);
  EXPECT_GT(whole.size(), 0u);
}

TEST(Stream, FailureBeforeAudioCallsNothing) {
  Stream stream;
  vclone_options options = small_options(8, 1);
  // An unknown language and a null callback both fail with -1 before any chunk is delivered.
  EXPECT_EQ(vclone_speak_stream(shared->model, "Hello.", "xx", shared->voice, &options, on_audio,
                                &stream),
            -1);
  EXPECT_EQ(
      vclone_speak_stream(shared->model, "Hello.", "en", shared->voice, &options, nullptr, &stream),
      -1);
  EXPECT_TRUE(stream.chunks.empty());
}

// A callback that speaks on its own model would wait for a place its caller
// holds (for ever once every place is taken): refused at once, the stream
// going on; speaking on the same model after the stream returns works.
TEST(Stream, ACallbackThatSpeaksOnItsOwnModelIsRefused) {
  struct Reentry {
    // -2 marks "not tried yet", so only the first chunk performs the nested calls and later chunks
    // just continue.
    int32_t status_after = -2;
    int stream_status = -2;
    std::string error, stream_error;
  } reentry;
  auto speak_inside = [](const float *, int, void *user) {
    auto *r = static_cast<Reentry *>(user);
    if (r->status_after != -2) return 0;
    vclone_options inner = small_options(8, 2);
    int32_t n = 0;
    // Both nested calls must fail at once with a message instead of blocking, and the outer stream
    // must still finish with 0.
    float *pcm = vclone_speak(shared->model, "Inside.", "en", shared->voice, &inner, &n);
    r->status_after = pcm ? 0 : -1;
    r->error = last_error();
    vclone_free(pcm);
    Stream ignored;
    r->stream_status = vclone_speak_stream(shared->model, "Inside.", "en", shared->voice, &inner,
                                           on_audio, &ignored);
    r->stream_error = last_error();
    return 0;
  };
  vclone_options options = small_options(16, 1);
  options.stream_first_codes = 8;
  options.stream_chunk_codes = 8;
  EXPECT_EQ(vclone_speak_stream(shared->model, "Hello there.", "en", shared->voice, &options,
                                speak_inside, &reentry),
            0)
      << last_error();
  EXPECT_EQ(reentry.status_after, -1);
  EXPECT_NE(reentry.error.find("vclone_speak: called from a stream callback of the same model"),
            std::string::npos)
      << reentry.error;
  EXPECT_EQ(reentry.stream_status, -1);
  EXPECT_NE(reentry.stream_error.find("vclone_speak_stream: called from a stream callback"),
            std::string::npos)
      << reentry.stream_error;
  int32_t n = 0;
  // Once the outer stream has returned, a normal call on the same model succeeds.
  float *pcm = vclone_speak(shared->model, "After.", "en", shared->voice, &options, &n);
  EXPECT_NE(pcm, nullptr) << last_error();
  vclone_free(pcm);
}

// ---- Many callers on one model ------------------------------------------------

namespace {

// One synthesis of the concurrency tests: what it says and how, and what came out.
struct Call {
  Call(std::string text_, std::string language_, vclone_options options_,
       const vclone_voice *voice_, int stop_after_chunks_ = 0)
      : text(std::move(text_)),
        language(std::move(language_)),
        options(options_),
        voice(voice_),
        stop_after_chunks(stop_after_chunks_) {}
  std::string text;
  std::string language;
  vclone_options options;
  const vclone_voice *voice;
  // 0 means a plain vclone_speak; a positive count selects streaming and stops after that many
  // chunks.
  int stop_after_chunks;  // streaming: the callback stops after this many chunks
  std::vector<float> samples;
  // For streams: 0 when finished, 1 when stopped by the callback, -1 on failure.
  int status = 0;  // vclone_speak: 0 or -1; vclone_speak_stream's result
  std::string error;
};

// Runs one Call on the given model and stores its samples, status and, on failure, the error text
// read on the same thread right after the call.
void run_call(vclone_model *model, Call &call) {
  if (call.stop_after_chunks > 0) {
    struct Progress {
      Call *call;
      int chunks = 0;
    } progress{&call};
    auto on_audio = [](const float *samples, int n, void *user) {
      auto *p = static_cast<Progress *>(user);
      p->call->samples.insert(p->call->samples.end(), samples, samples + n);
      // Returns 1 once the requested number of chunks has been appended, which ends the stream
      // with status 1.
      return ++p->chunks >= p->call->stop_after_chunks ? 1 : 0;
    };
    call.status = vclone_speak_stream(model, call.text.c_str(), call.language.c_str(), call.voice,
                                      &call.options, on_audio, &progress);
  } else {
    int32_t n = 0;
    float *samples = vclone_speak(model, call.text.c_str(), call.language.c_str(), call.voice,
                                  &call.options, &n);
    call.status = samples ? 0 : -1;
    if (samples) call.samples.assign(samples, samples + n);
    vclone_free(samples);
  }
  if (call.status < 0) call.error = last_error();
}

// Runs the calls on threads of their own, each started `stagger` after the
// one before, so that they join the shared steps at different moments.
void run_together(vclone_model *model, std::vector<Call> &calls,
                  std::chrono::milliseconds stagger) {
  std::vector<std::thread> threads;
  for (Call &call : calls) {
    threads.emplace_back([model, &call] { run_call(model, call); });
    std::this_thread::sleep_for(stagger);
  }
  for (std::thread &thread : threads) thread.join();
}

}  // namespace

// A seeded call gives bit-identical samples alone and beside three others
// that start before and after it, at every precision: each row of a shared
// step is summed in the order it is alone.
TEST(Parallel, SeededCallIsBitIdenticalAloneOrInABatch) {
  for (int32_t precision : {VCLONE_PRECISION_F32, VCLONE_PRECISION_BF16, VCLONE_PRECISION_INT8}) {
    SCOPED_TRACE(precision);
    vclone_load_options load = vclone_default_load_options();
    load.precision = precision;
    // Four places, so all four batch calls can share the decoding steps at once.
    load.max_parallel = 4;
    vclone_model *model =
        vclone_model_load(shared->model_path.c_str(), shared->vocab.c_str(), &load);
    ASSERT_NE(model, nullptr) << last_error();
    vclone_voice *voice = vclone_voice_from_wav(model, shared->reference.c_str());
    ASSERT_NE(voice, nullptr) << last_error();

    // Copied into both runs, so the comparison uses identical text, options, seed and voice.
    Call watched{"The one we compare.", "en", small_options(40, 11), voice};
    std::vector<Call> alone = {watched};
    run_together(model, alone, std::chrono::milliseconds(0));
    ASSERT_EQ(alone[0].status, 0) << alone[0].error;

    std::vector<Call> batch = {
        {"A longer neighbour that starts first.", "en", small_options(60, 1), voice},
        {"Another one.", "de", small_options(30, 2), voice},
        watched,
        {"A late one.", "fr", small_options(25, 3), voice},
    };
    batch[1].options.temperature = 0.5f;
    // A 150 ms stagger starts the watched call third: one neighbour is already running and one
    // joins later, with different lengths, languages and a changed temperature.
    run_together(model, batch, std::chrono::milliseconds(150));
    for (const Call &call : batch) EXPECT_EQ(call.status, 0) << call.error;
    ASSERT_EQ(batch[2].samples.size(), alone[0].samples.size());
    // memcmp demands bit-identical samples, not a tolerance.
    EXPECT_EQ(std::memcmp(batch[2].samples.data(), alone[0].samples.data(),
                          alone[0].samples.size() * sizeof(float)),
              0);
    // Read after every thread has joined: no syntheses running, at least one shared step taken,
    // and max_parallel as loaded.
    vclone_model_activity activity{};
    ASSERT_EQ(vclone_model_get_activity(model, &activity), 0);
    EXPECT_EQ(activity.max_parallel, 4);
    EXPECT_EQ(activity.running, 0);
    EXPECT_GT(activity.steps, 0);
    vclone_voice_free(voice);
    vclone_model_free(model);
  }
}

// Concurrent calls with different voices, languages, options and lengths:
// one stopped early by its callback, one failing on a bad language. Each
// gives what it gives alone; the stop and the failure touch no other call.
TEST(Parallel, MixedCallsEachGiveTheirOwnResult) {
  vclone_voice *other_voice = nullptr;
  {
    const std::string path = shared->dir.file("other.wav");
    // A second reference with other recording parameters, giving a voice that differs from
    // shared->voice.
    fixture::write_reference(path, 16000, 2, 2.0);
    other_voice = vclone_voice_from_wav(shared->model, path.c_str());
    ASSERT_NE(other_voice, nullptr) << last_error();
  }
  std::vector<Call> calls = {
      {"First of all, a sentence. And a second one.", "en", small_options(20, 21), shared->voice},
      {"Eine andere Stimme.", "de", small_options(35, 22), other_voice},
      {"Stopped early.", "en", small_options(200, 23), shared->voice, 2},
      {"Not a language.", "xx", small_options(20, 24), shared->voice},
      {"Streamed whole.", "fr", small_options(30, 25), other_voice, 1000},
  };
  calls[1].options.speed = 1.3f;
  calls[1].options.top_k = 10;
  calls[2].options.stream_first_codes = 8;
  calls[2].options.stream_chunk_codes = 8;
  // The copy is run one call at a time first; the concurrent run with a 40 ms stagger must then
  // give equal statuses and equal samples for every call.
  std::vector<Call> alone = calls;
  for (Call &call : alone) run_call(shared->model, call);
  run_together(shared->model, calls, std::chrono::milliseconds(40));

  for (size_t i = 0; i < calls.size(); i++) {
    SCOPED_TRACE(calls[i].text);
    EXPECT_EQ(calls[i].status, alone[i].status) << calls[i].error;
    EXPECT_EQ(calls[i].samples, alone[i].samples);
  }
  // Status 1 is the callback's stop, and the failing call's error mentions the language.
  EXPECT_EQ(calls[2].status, 1);  // stopped by its callback
  EXPECT_NE(calls[3].error.find("Unknown language"), std::string::npos) << calls[3].error;
  EXPECT_EQ(calls[4].status, 0);
  vclone_voice_free(other_voice);
}

// With max_parallel places, further calls wait their turn; the steps never
// hold more syntheses than there are places, and do hold several at once.
TEST(Parallel, PlacesBoundTheSyntheses) {
  vclone_load_options load = vclone_default_load_options();
  // Two places for four calls, so at least one call must wait.
  load.max_parallel = 2;
  vclone_model *model = vclone_model_load(shared->model_path.c_str(), shared->vocab.c_str(), &load);
  ASSERT_NE(model, nullptr) << last_error();
  int most_running = 0, most_rows = 0, most_waiting = 0;
  // A small model's steps are short beside its prompt passes and vocoding,
  // so a shared step may fall between two looks: a few rounds at most.
  for (int round = 0; round < 5 && (most_rows < 2 || most_waiting < 1); round++) {
    std::vector<Call> calls;
    for (uint64_t seed = 1; seed <= 4; seed++)
      calls.push_back({"Waiting in line.", "en", small_options(200, seed), shared->voice});
    std::atomic<bool> done{false};
    // Polls the activity counters every millisecond, keeping the highest values seen. The 120 s
    // deadline bounds the loop if the calls never finish.
    std::thread watcher([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!done && std::chrono::steady_clock::now() < deadline) {
        vclone_model_activity activity{};
        vclone_model_get_activity(model, &activity);
        most_running = std::max(most_running, activity.running);
        most_rows = std::max(most_rows, activity.step_rows);
        most_waiting = std::max(most_waiting, activity.waiting);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    run_together(model, calls, std::chrono::milliseconds(0));
    // Set after every call has joined, so the watcher's last reads cover the whole round.
    done = true;
    watcher.join();
    for (const Call &call : calls) EXPECT_EQ(call.status, 0) << call.error;
  }
  // Never more than two running or sharing a step, and both places were seen in use together.
  EXPECT_EQ(most_running, 2);
  EXPECT_EQ(most_rows, 2);
  EXPECT_GE(most_waiting, 1);
  vclone_model_free(model);

  // Zero places is refused at load with a message naming max_parallel.
  load.max_parallel = 0;
  EXPECT_EQ(vclone_model_load(shared->model_path.c_str(), shared->vocab.c_str(), &load), nullptr);
  EXPECT_NE(last_error().find("max_parallel"), std::string::npos) << last_error();
}
