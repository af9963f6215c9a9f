// Live sessions on the tiny model: sentences cut the same however the text
// arrives, bad input refused with nothing lost, cancel at every stage, and
// sessions beside ordinary calls. The random model never draws the stop
// code, so each sentence is exactly max_codes codes long.
#include "support/full_model.h"
#include "vclone.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string session_error() {
  const char *message = vclone_get_last_error();
  return message ? message : "";
}

// Samples of a sentence of `codes` codes, and of the pause between two.
int64_t sentence_samples(int codes) {
  return 256 * static_cast<int64_t>(4.0 * (codes - 3) * 24000.0 / 22050.0);
}
constexpr int64_t kPauseSamples = 4800;  // the default 0.2 s

vclone_options session_options(int max_codes, uint64_t seed) {
  vclone_options options = vclone_default_options();
  options.max_codes = max_codes;
  options.seed = seed;
  return options;
}

// What a session delivered; the callback can block, stop or misbehave.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<float> samples;
  int chunks = 0;
  int stop_at_chunk = 0;                  // return non-zero at this chunk; 0: never
  vclone_model *speak_on = nullptr;       // call vclone_speak on it from the callback
  const vclone_voice *voice = nullptr;    // with this voice
  vclone_session *finish_from = nullptr;  // call vclone_session_finish from the callback
  int reentry_result = 0;
  std::string reentry_error;

  static int receive(const float *samples, int n, void *user) {
    auto *heard = static_cast<Heard *>(user);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->samples.insert(heard->samples.end(), samples, samples + n);
    heard->chunks++;
    if (heard->speak_on) {
      int32_t count = 0;
      const vclone_options options = session_options(8, 1);
      float *audio = vclone_speak(heard->speak_on, "Inside.", "en", heard->voice, &options, &count);
      heard->reentry_result = audio ? 0 : -1;
      heard->reentry_error = session_error();
      vclone_free(audio);
      heard->speak_on = nullptr;
    }
    if (heard->finish_from) {
      heard->reentry_result = vclone_session_finish(heard->finish_from);
      heard->reentry_error = session_error();
      heard->finish_from = nullptr;
    }
    heard->changed.notify_all();
    return heard->stop_at_chunk > 0 && heard->chunks >= heard->stop_at_chunk;
  }
  void wait_for_chunks(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return chunks >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }
};

class Session : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixture::TempDir;
    const std::string model_dir = fixture::tiny_model_dir(dir_->file("m"));
    model_path_ = model_dir + "/model.pt";
    vocab_ = model_dir + "/vocab.json";
    model_ = load(VCLONE_PRECISION_F32, 4);
    voice_ = fixture::signal_voice(model_, *dir_, "voice.wav");
    ASSERT_NE(voice_, nullptr) << session_error();
  }
  static void TearDownTestSuite() {
    vclone_voice_free(voice_);
    vclone_model_free(model_);
    delete dir_;
  }
  static vclone_model *load(int32_t precision, int32_t max_parallel) {
    vclone_load_options load = vclone_default_load_options();
    load.precision = precision;
    load.max_parallel = max_parallel;
    vclone_model *model = vclone_model_load(model_path_.c_str(), vocab_.c_str(), &load);
    EXPECT_NE(model, nullptr) << session_error();
    return model;
  }

  // Pushes the parts in order, finishes, and returns what was heard.
  static std::vector<float> speak_in_parts(vclone_model *model,
                                           const std::vector<std::string> &parts,
                                           const vclone_options &options) {
    Heard heard;
    vclone_session *session =
        vclone_session_open(model, voice_, "en", &options, Heard::receive, &heard);
    EXPECT_NE(session, nullptr) << session_error();
    if (!session) return {};
    for (const std::string &part : parts)
      EXPECT_EQ(vclone_session_push(session, part.c_str()), 0) << session_error();
    EXPECT_EQ(vclone_session_finish(session), 0) << session_error();
    vclone_session_free(session);
    return heard.samples;
  }

  static fixture::TempDir *dir_;
  static std::string model_path_, vocab_;
  static vclone_model *model_;
  static vclone_voice *voice_;
};
fixture::TempDir *Session::dir_ = nullptr;
std::string Session::model_path_, Session::vocab_;
vclone_model *Session::model_ = nullptr;
vclone_voice *Session::voice_ = nullptr;

std::vector<std::string> words_of(const std::string &text) {
  std::vector<std::string> words;
  size_t begin = 0;
  for (size_t i = 1; i <= text.size(); i++)
    if (i == text.size() || text[i] == ' ') {
      words.push_back(text.substr(begin, i - begin));
      begin = i;
    }
  return words;
}

std::vector<std::string> bytes_of(const std::string &text) {
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  return bytes;
}

}  // namespace

// With a seed the draws run on from sentence to sentence, so only the text
// decides the samples: whole, word by word and byte by byte (a push ending
// inside "é" and "—") agree to the bit, at every precision.
TEST_F(Session, TheSamplesDependOnTheTextNotOnHowItArrives) {
  const std::string text =
      "Caf\xC3\xA9 first \xE2\x80\x94 then tea! Is it 3.5 now? Mr. Smith agrees.";
  const vclone_options options = session_options(12, 9);
  for (int32_t precision : {VCLONE_PRECISION_F32, VCLONE_PRECISION_BF16, VCLONE_PRECISION_INT8}) {
    SCOPED_TRACE(precision);
    vclone_model *model = precision == VCLONE_PRECISION_F32 ? model_ : load(precision, 2);
    ASSERT_NE(model, nullptr);
    const std::vector<float> whole = speak_in_parts(model, {text}, options);
    // Three sentences: "3.5" and "Mr." end none.
    ASSERT_EQ(whole.size(), static_cast<size_t>(3 * sentence_samples(12) + 2 * kPauseSamples));
    EXPECT_EQ(speak_in_parts(model, words_of(text), options), whole);
    EXPECT_EQ(speak_in_parts(model, bytes_of(text), options), whole);
    if (model != model_) vclone_model_free(model);
  }
}

// The first sentence is spoken as vclone_speak_stream speaks it alone (the
// same seed, a fresh generator), so sentences come out in order.
TEST_F(Session, TheFirstSentenceSoundsAsItWouldAlone) {
  const vclone_options options = session_options(16, 4);
  const std::vector<float> session = speak_in_parts(model_, {"One here. Two there."}, options);
  Heard alone;
  ASSERT_EQ(
      vclone_speak_stream(model_, "One here.", "en", voice_, &options, Heard::receive, &alone), 0)
      << session_error();
  ASSERT_EQ(session.size(), 2 * alone.samples.size() + kPauseSamples);
  EXPECT_TRUE(std::equal(alone.samples.begin(), alone.samples.end(), session.begin()));
  for (int64_t i = 0; i < kPauseSamples; i++)
    ASSERT_EQ(session[alone.samples.size() + static_cast<size_t>(i)], 0.0f) << i;
}

// A mark at the end of the text so far waits for the character after it.
TEST_F(Session, ASentenceEndsOnlyWhereTheWholeTextEndsIt) {
  struct Case {
    const char *name;
    std::vector<std::string> parts;
    int sentences;
    int32_t ssml;
  };
  const Case cases[] = {
      {"number", {"It costs 3.", "5 dollars."}, 1, 0},
      {"abbreviation", {"Ask Mr.", " Smith now."}, 1, 0},
      {"two sentences", {"Hello.", " World."}, 2, 0},
      {"closing quote", {"\"Stop.", "\" she said. Then left."}, 3, 0},
      {"question and exclamation", {"Really?", "! Yes."}, 2, 0},
      {"chinese", {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80", "\x82\xE5\x86\x8D\xE8\xA7\x81"}, 2, 0},
      {"no end at all", {"just some words", " and more"}, 1, 0},
      {"ssml cut in a tag", {"<speak>One <emph", "asis>two</emphasis> three.</spe", "ak>"}, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vclone_options options = session_options(8, 3);
    options.ssml = c.ssml;
    const std::vector<float> heard = speak_in_parts(model_, c.parts, options);
    EXPECT_EQ(heard.size(), static_cast<size_t>(c.sentences * sentence_samples(8) +
                                                (c.sentences - 1) * kPauseSamples));
  }
}

// Bad input is refused with a message and loses nothing already held.
TEST_F(Session, BadInputIsRefusedAndKeepsWhatWasHeld) {
  const vclone_options options = session_options(8, 5);
  const std::vector<float> expected = speak_in_parts(model_, {"Kept text."}, options);

  Heard heard;
  vclone_session *session =
      vclone_session_open(model_, voice_, "en", &options, Heard::receive, &heard);
  ASSERT_NE(session, nullptr) << session_error();
  ASSERT_EQ(vclone_session_push(session, "Kept "), 0);
  struct Refused {
    const char *name;
    std::string text;
    const char *message;
  };
  const Refused refused[] = {
      {"a stray continuation byte", "te\x80xt", "UTF-8"},
      {"an overlong form", "\xC0\xAF", "UTF-8"},
      {"a surrogate", "\xED\xA0\x80", "UTF-8"},
      {"more than 64 KiB unspoken", std::string(70000, 'a'), "64 KiB"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(vclone_session_push(session, r.text.c_str()), -1);
    EXPECT_NE(session_error().find(r.message), std::string::npos) << session_error();
  }
  ASSERT_EQ(vclone_session_push(session, "text."), 0) << session_error();
  ASSERT_EQ(vclone_session_finish(session), 0) << session_error();
  EXPECT_EQ(heard.samples, expected);
  EXPECT_EQ(vclone_session_push(session, "More."), -1);
  EXPECT_NE(session_error().find("finished"), std::string::npos) << session_error();
  vclone_session_free(session);

  // A text that ends inside a character: the rest is spoken, the end reported.
  Heard torn;
  session = vclone_session_open(model_, voice_, "en", &options, Heard::receive, &torn);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(vclone_session_push(session, "Kept text. \xE2\x80"), 0) << session_error();
  EXPECT_EQ(vclone_session_finish(session), -1);
  EXPECT_NE(session_error().find("inside a UTF-8 character"), std::string::npos) << session_error();
  EXPECT_EQ(torn.samples, expected);
  vclone_session_free(session);

  EXPECT_EQ(vclone_session_push(nullptr, "x"), -1);
  EXPECT_EQ(vclone_session_flush(nullptr), -1);
  EXPECT_EQ(vclone_session_finish(nullptr), -1);
  EXPECT_EQ(vclone_session_cancel(nullptr), -1);
  vclone_session_free(nullptr);
}

TEST_F(Session, OpeningChecksItsArgumentsAsAStreamDoes) {
  vclone_options bad = vclone_default_options();
  bad.temperature = 0;
  Heard heard;
  struct Case {
    const char *name;
    vclone_model *model;
    const vclone_voice *voice;
    const char *language;
    const vclone_options *options;
    vclone_audio_callback callback;
    const char *message;
  };
  const Case cases[] = {
      {"no model", nullptr, voice_, "en", nullptr, Heard::receive, "required"},
      {"no voice", model_, nullptr, "en", nullptr, Heard::receive, "required"},
      {"no callback", model_, voice_, "en", nullptr, nullptr, "on_audio"},
      {"unknown language", model_, voice_, "xx", nullptr, Heard::receive, "Unknown language 'xx'"},
      {"bad option", model_, voice_, "en", &bad, Heard::receive, "temperature"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vclone_session_open(c.model, c.voice, c.language, c.options, c.callback, &heard),
              nullptr);
    EXPECT_NE(session_error().find(c.message), std::string::npos) << session_error();
  }
}

// Cancel while decoding, while waiting for a place, and with nothing to say:
// no callback after it returns, the place is free, and the session speaks
// again afterwards.
TEST_F(Session, CancelStopsAtOnceAndFreesThePlace) {
  vclone_model *model = load(VCLONE_PRECISION_F32, 1);
  ASSERT_NE(model, nullptr);
  const vclone_options long_options = session_options(500, 2);
  Heard heard;
  vclone_session *session =
      vclone_session_open(model, voice_, "en", &long_options, Heard::receive, &heard);
  ASSERT_NE(session, nullptr) << session_error();
  EXPECT_EQ(vclone_session_cancel(session), 0);  // nothing to cancel
  EXPECT_EQ(vclone_session_speaking(nullptr), -1);

  // Waiting for text holds no place, and is not speaking.
  ASSERT_EQ(vclone_session_push(session, "A long sentence that has not ended"), 0);
  vclone_model_activity activity{};
  ASSERT_EQ(vclone_model_get_activity(model, &activity), 0);
  EXPECT_EQ(activity.running, 0);
  EXPECT_EQ(vclone_session_speaking(session), 0);

  // During decoding.
  ASSERT_EQ(vclone_session_push(session, ". Another one follows."), 0);
  heard.wait_for_chunks(1);
  ASSERT_GE(heard.chunks, 1);
  // Between two chunks of a sentence the session is speaking, though no
  // text left the pending count since its first chunk.
  EXPECT_EQ(vclone_session_speaking(session), 1);
  EXPECT_EQ(vclone_session_cancel(session), 0);
  EXPECT_EQ(vclone_session_speaking(session), 0);
  const size_t at_cancel = heard.size();
  ASSERT_EQ(vclone_model_get_activity(model, &activity), 0);
  EXPECT_EQ(activity.running, 0);
  EXPECT_LT(at_cancel, static_cast<size_t>(sentence_samples(500)));

  // While waiting for a place another call holds.
  std::mutex gate;
  gate.lock();
  struct Holder {
    std::mutex *gate;
    std::atomic<bool> started{false};
  } holder{&gate};
  std::thread other([&] {
    const vclone_options options = session_options(40, 1);
    vclone_speak_stream(
        model, "Holding the place.", "en", voice_, &options,
        [](const float *, int, void *user) {
          auto *h = static_cast<Holder *>(user);
          if (!h->started.exchange(true)) {
            h->gate->lock();  // held until the test lets go
            h->gate->unlock();
          }
          return 0;
        },
        &holder);
  });
  while (!holder.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(vclone_session_push(session, "Waiting for a place. "), 0);
  for (int i = 0; i < 2000; i++) {
    ASSERT_EQ(vclone_model_get_activity(model, &activity), 0);
    if (activity.waiting == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(activity.waiting, 1);
  EXPECT_EQ(vclone_session_speaking(session), 1);  // a sentence waiting for its turn
  EXPECT_EQ(vclone_session_cancel(session), 0);  // returns while the other still holds the place
  EXPECT_EQ(vclone_session_speaking(session), 0);
  ASSERT_EQ(vclone_model_get_activity(model, &activity), 0);
  EXPECT_EQ(activity.waiting, 0);
  EXPECT_EQ(activity.running, 1);
  gate.unlock();
  other.join();
  EXPECT_EQ(heard.size(), at_cancel);

  // Pushed to again after a cancel: speaks from a fresh start.
  ASSERT_EQ(vclone_session_push(session, "Short."), 0);
  ASSERT_EQ(vclone_session_finish(session), 0) << session_error();
  EXPECT_EQ(heard.size(), at_cancel + static_cast<size_t>(sentence_samples(500)));
  EXPECT_EQ(vclone_session_speaking(session), 0);
  vclone_session_free(session);
  vclone_model_free(model);
}

// A callback that returns non-zero cancels the session: nothing more is
// heard, and the sentences still waiting are dropped.
TEST_F(Session, TheCallbackCanCancelAndIsRefusedReentry) {
  const vclone_options options = session_options(200, 6);
  Heard heard;
  heard.stop_at_chunk = 2;
  vclone_session *session =
      vclone_session_open(model_, voice_, "en", &options, Heard::receive, &heard);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(vclone_session_push(session, "First one. Second one. Third one."), 0);
  const int finished = vclone_session_finish(session);
  EXPECT_TRUE(finished == 1 || finished == 0) << finished;
  EXPECT_EQ(heard.chunks, 2);
  vclone_session_free(session);

  // Speaking on the same model, or finishing the session, from its callback.
  Heard inside;
  inside.speak_on = model_;
  inside.voice = voice_;
  session = vclone_session_open(model_, voice_, "en", &options, Heard::receive, &inside);
  ASSERT_NE(session, nullptr);
  inside.finish_from = nullptr;
  ASSERT_EQ(vclone_session_push(session, "Reentry. "), 0);
  inside.wait_for_chunks(1);
  {
    std::lock_guard<std::mutex> lock(inside.mutex);
    EXPECT_EQ(inside.reentry_result, -1);
    EXPECT_NE(inside.reentry_error.find("callback"), std::string::npos) << inside.reentry_error;
    inside.finish_from = session;
  }
  inside.wait_for_chunks(3);
  {
    std::lock_guard<std::mutex> lock(inside.mutex);
    EXPECT_EQ(inside.reentry_result, -1);
    EXPECT_NE(inside.reentry_error.find("callback"), std::string::npos) << inside.reentry_error;
  }
  vclone_session_free(session);  // without finish, mid-sentence
}

// Two sessions and an ordinary call at once share the model's steps; each
// seeded result is what it is alone.
TEST_F(Session, SessionsAndCallsRunTogether) {
  const vclone_options a = session_options(20, 11), b = session_options(20, 12);
  const std::vector<float> alone_a = speak_in_parts(model_, {"First voice here. And more."}, a);
  const std::vector<float> alone_b = speak_in_parts(model_, {"Second one speaks."}, b);
  int32_t n = 0;
  float *call = vclone_speak(model_, "An ordinary call.", "en", voice_, &a, &n);
  ASSERT_NE(call, nullptr);
  const std::vector<float> alone_call(call, call + n);
  vclone_free(call);

  std::vector<float> together_a, together_b, together_call;
  std::thread ta(
      [&] { together_a = speak_in_parts(model_, words_of("First voice here. And more."), a); });
  std::thread tb([&] { together_b = speak_in_parts(model_, bytes_of("Second one speaks."), b); });
  std::thread tc([&] {
    int32_t count = 0;
    float *samples = vclone_speak(model_, "An ordinary call.", "en", voice_, &a, &count);
    if (samples) together_call.assign(samples, samples + count);
    vclone_free(samples);
  });
  ta.join();
  tb.join();
  tc.join();
  EXPECT_EQ(together_a, alone_a);
  EXPECT_EQ(together_b, alone_b);
  EXPECT_EQ(together_call, alone_call);
}

// A thread's first call faults in its own memory, so a session speaks on a
// thread an ended session spoke on, and sessions open at once each on their
// own thread (a session's thread waits for its text).
TEST_F(Session, ALaterSessionSpeaksOnAnEndedSessionsThread) {
  struct Threads {
    std::mutex mutex;
    std::set<long> seen;  // kernel thread ids: a pthread id is reused
    static int receive(const float *, int, void *user) {
      auto *threads = static_cast<Threads *>(user);
      std::lock_guard<std::mutex> lock(threads->mutex);
      threads->seen.insert(syscall(SYS_gettid));
      return 0;
    }
  };
  const vclone_options options = session_options(8, 1);
  auto speak = [&](vclone_session *session) {
    EXPECT_EQ(vclone_session_push(session, "Short."), 0) << session_error();
    EXPECT_EQ(vclone_session_finish(session), 0) << session_error();
  };
  Threads first, second, both;
  for (Threads *threads : {&first, &second}) {
    vclone_session *session =
        vclone_session_open(model_, voice_, "en", &options, Threads::receive, threads);
    ASSERT_NE(session, nullptr) << session_error();
    speak(session);
    vclone_session_free(session);
  }
  ASSERT_EQ(first.seen.size(), 1u);
  EXPECT_EQ(first.seen, second.seen);
  EXPECT_EQ(first.seen.count(syscall(SYS_gettid)), 0u);

  vclone_session *a = vclone_session_open(model_, voice_, "en", &options, Threads::receive, &both);
  vclone_session *b = vclone_session_open(model_, voice_, "en", &options, Threads::receive, &both);
  ASSERT_NE(a, nullptr) << session_error();
  ASSERT_NE(b, nullptr) << session_error();
  speak(b);
  speak(a);
  vclone_session_free(a);
  vclone_session_free(b);
  EXPECT_EQ(both.seen.size(), 2u);
  EXPECT_EQ(both.seen.count(*first.seen.begin()), 1u);
}
