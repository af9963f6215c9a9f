// Word timings on the tiny model: the words of the caller's text (through
// normalisation, SSML and splitting) with times that keep their rules
// (in order, apart, inside the output, after pauses), the same from every
// function that gives them, and no sample changed by asking. The random
// model's attention makes the times arbitrary; the rules hold all the same.
#include "support/full_model.h"
#include "vclone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string last_error() {
  const char *message = vclone_get_last_error();
  return message ? message : "";
}

bool same_words(const std::vector<vclone_word> &a, const std::vector<vclone_word> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].text_begin != b[i].text_begin || a[i].text_end != b[i].text_end ||
        a[i].start_sample != b[i].start_sample || a[i].end_sample != b[i].end_sample)
      return false;
  return true;
}

class Words : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixture::TempDir;
    model_ = fixture::load_tiny_model(*dir_);
    ASSERT_NE(model_, nullptr) << last_error();
    voice_ = fixture::signal_voice(model_, *dir_, "voice.wav");
    ASSERT_NE(voice_, nullptr) << last_error();
  }
  static void TearDownTestSuite() {
    vclone_voice_free(voice_);
    vclone_model_free(model_);
    delete dir_;
  }

  static vclone_options seeded(int max_codes = 24) {
    vclone_options options = vclone_default_options();
    options.seed = 7;
    options.max_codes = max_codes;
    return options;
  }

  struct Spoken {
    std::vector<float> samples;
    std::vector<vclone_word> words;
  };
  static Spoken speak_words(const std::string &text, const vclone_options &options) {
    Spoken spoken;
    int32_t n = 0, n_words = 0;
    vclone_word *words = nullptr;
    float *samples =
        vclone_speak_words(model_, text.c_str(), "en", voice_, &options, &n, &words, &n_words);
    EXPECT_NE(samples, nullptr) << last_error();
    if (samples) spoken.samples.assign(samples, samples + n);
    if (words) spoken.words.assign(words, words + n_words);
    vclone_free(samples);
    vclone_free(words);
    return spoken;
  }

  // The words' text, and every rule of their times against the output.
  static std::vector<std::string> check_rules(const std::string &text, const Spoken &spoken) {
    std::vector<std::string> written;
    int64_t last_end = 0;
    int32_t last_text_end = 0;
    for (const vclone_word &w : spoken.words) {
      EXPECT_LE(0, w.text_begin);
      EXPECT_LT(w.text_begin, w.text_end);
      EXPECT_LE(static_cast<size_t>(w.text_end), text.size());
      EXPECT_GE(w.text_begin, last_text_end) << "words out of order in the text";
      EXPECT_LE(last_end, w.start_sample) << "words overlap or go back in time";
      EXPECT_LE(w.start_sample, w.end_sample);
      EXPECT_LE(w.end_sample, static_cast<int64_t>(spoken.samples.size()));
      for (int32_t r : w.reserved) EXPECT_EQ(r, 0);
      last_end = w.end_sample;
      last_text_end = w.text_end;
      written.push_back(text.substr(static_cast<size_t>(w.text_begin),
                                    static_cast<size_t>(w.text_end - w.text_begin)));
    }
    return written;
  }

  static fixture::TempDir *dir_;
  static vclone_model *model_;
  static vclone_voice *voice_;
};
fixture::TempDir *Words::dir_ = nullptr;
vclone_model *Words::model_ = nullptr;
vclone_voice *Words::voice_ = nullptr;

TEST_F(Words, EveryWrittenWordWithTimesThatKeepTheRules) {
  struct Case {
    const char *name, *text;
    bool ssml;
    float speed;
    std::vector<std::string> expected;
  } cases[] = {
      {"plain", "Hello there, world.", false, 1.0f, {"Hello", "there", "world"}},
      {"read aloud", "Pay $5.50 at 12:30, ok?", false, 1.0f, {"Pay", "$5.50", "at", "12:30", "ok"}},
      {"faster", "One two three four.", false, 1.5f, {"One", "two", "three", "four"}},
      {"ssml",
       "<speak>The <sub alias=\"World Wide Web\">WWW</sub> &amp; <say-as "
       "interpret-as=\"digits\">42</say-as>.</speak>",
       true,
       1.0f,
       {"The", "WWW", "42"}},  // "&" is no word: it spells no letter
      {"pieces",
       "First sentence here. Second one follows. And a third.",
       false,
       1.0f,
       {"First", "sentence", "here", "Second", "one", "follows", "And", "a", "third"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vclone_options options = seeded();
    options.ssml = c.ssml ? 1 : 0;
    options.speed = c.speed;
    const Spoken spoken = speak_words(c.text, options);
    EXPECT_EQ(check_rules(c.text, spoken), c.expected);
    // Asking for words changes no sample.
    int32_t n = 0;
    float *plain = vclone_speak(model_, c.text, "en", voice_, &options, &n);
    ASSERT_NE(plain, nullptr) << last_error();
    EXPECT_EQ(std::vector<float>(plain, plain + n), spoken.samples);
    vclone_free(plain);
  }
}

// Three pieces with a second of silence before the last: its words start
// after the silence, and no word lies inside it.
TEST_F(Words, PausesAndBreaksAreCounted) {
  const std::string text = "<speak>One two. Three four.<break time=\"1s\"/>Five six.</speak>";
  vclone_options options = seeded();
  options.ssml = 1;
  const Spoken spoken = speak_words(text, options);
  ASSERT_EQ(check_rules(text, spoken),
            (std::vector<std::string>{"One", "two", "Three", "four", "Five", "six"}));
  // The second of silence lies between them.
  const int64_t five = spoken.words[4].start_sample;
  const int64_t four_end = spoken.words[3].end_sample;
  int64_t silent = 0;
  for (int64_t i = four_end; i < five; i++)
    silent += spoken.samples[static_cast<size_t>(i)] == 0.0f;
  EXPECT_GE(silent, 24000);
}

// A piece its code budget cuts short still lists every word; those that got
// no rows end where the piece ends, with no length.
TEST_F(Words, WordsBeyondTheCodeBudgetAreListedWithoutLength) {
  const std::string text =
      "Many words here will not all fit in the tiny budget of codes this call allows.";
  const Spoken spoken = speak_words(text, seeded(5));
  const std::vector<std::string> written = check_rules(text, spoken);
  ASSERT_EQ(written.size(), 16u);
  int empty = 0;
  for (const vclone_word &w : spoken.words) empty += w.start_sample == w.end_sample;
  EXPECT_GE(empty, 16 - 2);  // two latent rows at most have a word
  EXPECT_EQ(spoken.words.back().end_sample, static_cast<int64_t>(spoken.samples.size()));
}

struct Streamed {
  std::vector<float> samples;
  std::vector<vclone_word> words;
  size_t samples_when_last_words = 0;
  static int audio(const float *s, int n, void *user) {
    auto *self = static_cast<Streamed *>(user);
    self->samples.insert(self->samples.end(), s, s + n);
    return 0;
  }
  static int on_words(const vclone_word *w, int32_t n, void *user) {
    auto *self = static_cast<Streamed *>(user);
    self->words.insert(self->words.end(), w, w + n);
    self->samples_when_last_words = self->samples.size();
    return 0;
  }
};

// The stream and a live session give the words vclone_speak_words gives,
// the stream's before the last audio of their piece.
TEST_F(Words, EveryFunctionGivesTheSameWords) {
  const std::string text = "Hello there, world.";
  const vclone_options options = seeded();
  const Spoken whole = speak_words(text, options);
  ASSERT_FALSE(whole.words.empty());

  Streamed streamed;
  ASSERT_EQ(vclone_speak_stream_words(model_, text.c_str(), "en", voice_, &options, Streamed::audio,
                                      Streamed::on_words, &streamed),
            0)
      << last_error();
  EXPECT_TRUE(same_words(streamed.words, whole.words));
  ASSERT_EQ(streamed.samples.size(), whole.samples.size());
  for (size_t i = 0; i < whole.samples.size(); i++)
    ASSERT_NEAR(streamed.samples[i], whole.samples[i], 1e-4) << i;  // chunks join as documented
  EXPECT_LT(streamed.samples_when_last_words, streamed.samples.size());

  // The session's offsets count the bytes pushed, its samples those delivered.
  Streamed live;
  vclone_session *session =
      vclone_session_open(model_, voice_, "en", &options, Streamed::audio, &live);
  ASSERT_NE(session, nullptr) << last_error();
  ASSERT_EQ(vclone_session_set_words_callback(session, Streamed::on_words), 0);
  for (const char *part : {"Hello th", "ere, wor", "ld."})
    ASSERT_EQ(vclone_session_push(session, part), 0) << last_error();
  ASSERT_EQ(vclone_session_finish(session), 0) << last_error();
  vclone_session_free(session);
  EXPECT_TRUE(same_words(live.words, whole.words));
}

TEST_F(Words, BadArgumentsAreRefusedWithNothingReturned) {
  int32_t n = 5, n_words = 5;
  vclone_word *words = reinterpret_cast<vclone_word *>(&n);  // must be reset
  const vclone_options options = seeded();
  EXPECT_EQ(vclone_speak_words(model_, "Hi.", "en", voice_, &options, &n, nullptr, &n_words),
            nullptr);
  EXPECT_NE(last_error().find("words and n_words required"), std::string::npos) << last_error();
  EXPECT_EQ(vclone_speak_words(model_, "Hi.", "xx", voice_, &options, &n, &words, &n_words),
            nullptr);
  EXPECT_EQ(words, nullptr);
  EXPECT_EQ(n_words, 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(vclone_speak_stream_words(model_, "Hi.", "en", voice_, &options, Streamed::audio,
                                      nullptr, nullptr),
            -1);
  EXPECT_EQ(vclone_session_set_words_callback(nullptr, Streamed::on_words), -1);
}

}  // namespace
