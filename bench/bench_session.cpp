// A live session fed as a language model writes: a word every 30 ms. Prints
// the first audio after the push that completes the first sentence (beside
// vclone_speak_stream's first audio for that sentence alone), the time the
// audio runs dry between sentences, and how long a cancel takes. Public
// header only.
//
// usage: bench_session ARCHIVE VOCAB REFERENCE.wav [f32|bf16|int8] [CODES_PER_SENTENCE]
#include "vclone.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void quiet(int32_t level, const char *line, void *) {
  if (level >= VCLONE_LOG_WARN) fprintf(stderr, "%s\n", line);
}

// When each chunk came and how long it plays; a player starts at the first.
struct Chunk {
  Clock::time_point arrival;
  double seconds;  // of audio
  bool silent;     // all zeros: the pause that joins two sentences
};

struct Listener {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Chunk> chunks;

  static int receive(const float *samples, int n, void *user) {
    auto *listener = static_cast<Listener *>(user);
    const bool silent = std::all_of(samples, samples + n, [](float x) { return x == 0.0f; });
    std::lock_guard<std::mutex> lock(listener->mutex);
    listener->chunks.push_back(
        {Clock::now(), static_cast<double>(n) / vclone_sample_rate(), silent});
    listener->changed.notify_all();
    return 0;
  }

  // Seconds a player that starts with the first chunk waits for later ones:
  // in all, the longest wait, and the waits at a sentence's start (for the
  // pause before it or for its first audio after the pause).
  struct Dry {
    double total = 0, longest = 0, between_sentences = 0;
  };
  Dry dry_seconds() {
    std::lock_guard<std::mutex> lock(mutex);
    Dry dry;
    if (chunks.empty()) return dry;
    Clock::time_point plays_until = chunks.front().arrival;
    for (size_t i = 0; i < chunks.size(); i++) {
      const double wait = seconds_between(plays_until, chunks[i].arrival);
      if (wait > 0) {
        dry.total += wait;
        dry.longest = std::max(dry.longest, wait);
        if (chunks[i].silent || (i > 0 && chunks[i - 1].silent)) dry.between_sentences += wait;
        plays_until = chunks[i].arrival;
      }
      plays_until += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(chunks[i].seconds));
    }
    return dry;
  }
};

int count_chunks(const float *, int, void *user) {
  auto *first = static_cast<std::pair<Clock::time_point, Clock::time_point> *>(user);
  if (first->second == Clock::time_point{}) first->second = Clock::now();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s ARCHIVE VOCAB REFERENCE.wav [f32|bf16|int8] [CODES]\n", argv[0]);
    return 2;
  }
  const std::string precision = argc > 4 ? argv[4] : "f32";
  const int codes = argc > 5 ? atoi(argv[5]) : 120;
  vclone_log_set(quiet, nullptr);
  vclone_load_options load = vclone_default_load_options();
  load.precision = precision == "bf16"   ? VCLONE_PRECISION_BF16
                   : precision == "int8" ? VCLONE_PRECISION_INT8
                                         : VCLONE_PRECISION_F32;
  vclone_model *model = vclone_model_load(argv[1], argv[2], &load);
  vclone_voice *voice = model ? vclone_voice_from_wav(model, argv[3]) : nullptr;
  if (!voice) {
    fprintf(stderr, "%s\n", vclone_get_last_error());
    return 1;
  }
  vclone_options options = vclone_default_options();
  options.seed = 1;
  options.max_codes = codes;

  const std::string first = "The quick brown fox jumps over the lazy dog.";
  const std::vector<std::string> words = {
      "The",   " quick", " brown", " fox",  " jumps", " over",  " the",   " lazy", " dog.",
      " Then", " it",    " ran",   " home", " to",    " sleep", " until", " dawn.", " The",
      " end",  " came",  " soon",  " after", " that."};

  // vclone_speak_stream's first audio for the first sentence alone (after a warm-up).
  std::pair<Clock::time_point, Clock::time_point> alone{};
  vclone_speak_stream(model, "Warm up.", "en", voice, &options, count_chunks, &alone);
  alone = {Clock::now(), {}};
  vclone_speak_stream(model, first.c_str(), "en", voice, &options, count_chunks, &alone);
  const double alone_first = seconds_between(alone.first, alone.second);

  // A session speaks on one of the model's speaker threads, whose first call
  // faults in fresh pages of its own malloc arena; a later session speaks on
  // the thread an ended one used. Warmed up like the call above, so both
  // figures are a host's steady state.
  {
    Listener warm;
    vclone_session *warm_up =
        vclone_session_open(model, voice, "en", &options, Listener::receive, &warm);
    if (warm_up) {
      vclone_session_push(warm_up, "Warm up.");
      vclone_session_finish(warm_up);
      vclone_session_free(warm_up);
    }
  }

  // The session: a word every 30 ms; " Then" completes the first sentence.
  Listener listener;
  vclone_session *session =
      vclone_session_open(model, voice, "en", &options, Listener::receive, &listener);
  if (!session) {
    fprintf(stderr, "%s\n", vclone_get_last_error());
    return 1;
  }
  Clock::time_point completed{};
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < words.size(); i++) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(30 * i));
    if (words[i] == " Then") completed = Clock::now();
    vclone_session_push(session, words[i].c_str());
  }
  vclone_session_finish(session);
  const Listener::Dry dry = listener.dry_seconds();
  double session_first = 0, audio_s = 0;
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    session_first = seconds_between(completed, listener.chunks.front().arrival);
    for (const auto &chunk : listener.chunks) audio_s += chunk.seconds;
  }
  const double total_s = seconds_between(start, Clock::now());

  // Cancel in the middle of a long sentence.
  Listener cut;
  vclone_options long_options = options;
  long_options.max_codes = 600;
  vclone_session *cancelled =
      vclone_session_open(model, voice, "en", &long_options, Listener::receive, &cut);
  vclone_session_push(cancelled, "A long sentence to be cut off in the middle. ");
  {
    std::unique_lock<std::mutex> lock(cut.mutex);
    cut.changed.wait(lock, [&] { return cut.chunks.size() >= 2; });
  }
  const Clock::time_point cancel_start = Clock::now();
  vclone_session_cancel(cancelled);
  const double cancel_s = seconds_between(cancel_start, Clock::now());
  vclone_session_free(cancelled);

  printf("precision                                  %s\n", precision.c_str());
  printf("codes per sentence                         %d\n", codes);
  printf("first audio, sentence alone (stream)       %.3f s\n", alone_first);
  printf("first audio after the completing push      %.3f s (%+.3f s)\n", session_first,
         session_first - alone_first);
  printf("audio run dry after it started             %.3f s in all, %.3f s at most\n", dry.total,
         dry.longest);
  printf("  of it between sentences                  %.3f s\n", dry.between_sentences);
  printf("session                                    %.2f s for %.2f s of audio\n", total_s,
         audio_s);
  printf("cancel mid-sentence                        %.4f s\n", cancel_s);
  printf(
      "{\"precision\": \"%s\", \"codes\": %d, \"alone_first_audio_s\": %.3f, "
      "\"session_first_audio_s\": %.3f, \"dry_s\": %.3f, \"longest_dry_s\": %.3f, "
      "\"dry_between_sentences_s\": %.3f, \"cancel_s\": %.4f}\n",
      precision.c_str(), codes, alone_first, session_first, dry.total, dry.longest,
      dry.between_sentences, cancel_s);
  vclone_session_free(session);
  vclone_voice_free(voice);
  vclone_model_free(model);
  return 0;
}
