// Speaking through the model handle: making a voice, time to first audio when
// streaming, the streamed call against the whole call, per-piece overhead of
// long texts, what word timings add to a call, and memory while streaming.
// Public header only.
//
// usage: bench_speak ARCHIVE VOCAB REFERENCE.wav [f32|bf16|int8]
#include "process_memory.h"
#include "vclone.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void quiet(int32_t level, const char *line, void *) {
  if (level >= VCLONE_LOG_WARN) fprintf(stderr, "%s\n", line);
}

// Timing for one streamed call: first_audio stays at -1 until the first chunk arrives, so it still
// reads -1 if the call delivered nothing.
struct StreamTiming {
  Clock::time_point start;
  double first_audio = -1;
  long samples = 0;
  int chunks = 0;
};

// Sets first_audio only for the first chunk, measured from the start set before the call. It
// counts every chunk and sample, and returns 0 so the stream is never stopped.
int on_audio(const float *, int n, void *user_data) {
  auto *timing = static_cast<StreamTiming *>(user_data);
  if (timing->first_audio < 0) timing->first_audio = seconds_since(timing->start);
  timing->samples += n;
  timing->chunks++;
  return 0;
}

double speak_seconds(vclone_model *model, const char *text, const vclone_voice *voice,
                     const vclone_options &options, int32_t *samples = nullptr) {
  // n starts at 0, so *samples reads 0 if the call never sets it. On failure the elapsed time is
  // still returned after the message.
  int32_t n = 0;
  auto start = Clock::now();
  float *audio = vclone_speak(model, text, "en", voice, &options, &n);
  const double elapsed = seconds_since(start);
  if (!audio) fprintf(stderr, "speak failed: %s\n", vclone_get_last_error());
  free(audio);
  if (samples) *samples = n;
  return elapsed;
}

// vclone_speak_words: the same call with each word's times.
double speak_words_seconds(vclone_model *model, const char *text, const vclone_voice *voice,
                           const vclone_options &options, int32_t *words = nullptr) {
  int32_t n = 0, n_words = 0;
  vclone_word *timed = nullptr;
  auto start = Clock::now();
  float *audio = vclone_speak_words(model, text, "en", voice, &options, &n, &timed, &n_words);
  const double elapsed = seconds_since(start);
  if (!audio) fprintf(stderr, "speak_words failed: %s\n", vclone_get_last_error());
  free(audio);
  // The word array is freed along with the samples; a call with no words leaves it NULL.
  free(timed);
  if (words) *words = n_words;
  return elapsed;
}

StreamTiming stream(vclone_model *model, const char *text, const vclone_voice *voice,
                    const vclone_options &options) {
  StreamTiming timing;
  // The clock starts before vclone_speak_stream, so first_audio includes everything the call does
  // before its first chunk.
  timing.start = Clock::now();
  if (vclone_speak_stream(model, text, "en", voice, &options, on_audio, &timing) != 0)
    fprintf(stderr, "stream failed: %s\n", vclone_get_last_error());
  return timing;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s ARCHIVE VOCAB REFERENCE.wav [f32|bf16|int8]\n", argv[0]);
    return 2;
  }
  const std::string precision = argc > 4 ? argv[4] : "f32";
  vclone_log_set(quiet, nullptr);
  vclone_load_options load = vclone_default_load_options();
  load.precision = precision == "bf16"   ? VCLONE_PRECISION_BF16
                   : precision == "int8" ? VCLONE_PRECISION_INT8
                                         : VCLONE_PRECISION_F32;
  vclone_model *model = vclone_model_load(argv[1], argv[2], &load);
  if (!model) {
    fprintf(stderr, "%s\n", vclone_get_last_error());
    return 1;
  }

  // Voice from the reference: best of three.
  double voice_s = 1e9;
  vclone_voice *voice = nullptr;
  // Each round frees the previous voice first (NULL on the first round), so only the last voice
  // survives. voice_s keeps the fastest of the three rounds.
  for (int i = 0; i < 3; i++) {
    vclone_voice_free(voice);
    auto start = Clock::now();
    voice = vclone_voice_from_wav(model, argv[3]);
    voice_s = std::min(voice_s, seconds_since(start));
  }
  if (!voice) return 1;
  const char *saved = "/tmp/bench_speak_voice.vcv";
  // Everything below speaks with the voice read back from the saved file, not the one made from
  // the recording.
  vclone_voice_save(voice, saved);
  vclone_voice_free(voice);
  voice = vclone_voice_load(saved);

  // A sentence of about 15 words, streamed and whole with the same seed.
  const char *sentence =
      "The quick brown fox jumps over the lazy dog while the sun sets slowly in the west.";
  vclone_options options = vclone_default_options();
  options.seed = 1;
  // The warm-up's timing is thrown away, so first-call costs stay out of the sentence's figures.
  stream(model, "Warm up.", voice, options);  // first-call allocations
  const StreamTiming streamed = stream(model, sentence, voice, options);
  const double streamed_s = seconds_since(streamed.start);
  int32_t whole_samples = 0;
  // The whole call's samples give the audio length used for both the streamed and the whole-call
  // lines.
  const double whole_s = speak_seconds(model, sentence, voice, options, &whole_samples);
  // Word timings' cost: the same seeded call with and without them, the
  // faster of two each, taken in turn.
  double plain_s = whole_s, words_s = 1e9;
  int32_t word_count = 0;
  // plain_s starts from whole_s, so three plain runs meet two word-timed runs. Alternating the two
  // calls exposes both to the same machine conditions.
  for (int i = 0; i < 2; i++) {
    words_s = std::min(words_s, speak_words_seconds(model, sentence, voice, options, &word_count));
    plain_s = std::min(plain_s, speak_seconds(model, sentence, voice, options));
  }

  // Per-piece overhead: four pieces against one, 40 codes each.
  vclone_options pieces = vclone_default_options();
  pieces.seed = 2;
  // 40 codes cap every piece, so a long text is split into many short pieces.
  pieces.max_codes = 40;
  // twenty copies of one sentence; the number of pieces depends on the splitter, so it is worked
  // out from the output length below.
  std::string four;
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 5; j++)
      four += "A sentence of some length that fills the piece well enough. ";
  }
  const double one_s = speak_seconds(model, "A short sentence.", voice, pieces);
  const double four_s = speak_seconds(model, four.c_str(), voice, pieces);
  int32_t four_samples = 0;
  // A third run, only to read the long text's sample count.
  speak_seconds(model, four.c_str(), voice, pieces, &four_samples);
  // Takes 256 * 161 samples as a full piece and 4800 (the default 0.2 s pause at 24000 Hz) between
  // pieces. Four full pieces give 4 * 41216 + 3 * 4800 = 179264 samples; adding 4800 makes 184064,
  // and 184064 / 46016 = 4. Shorter pieces make the integer division come out low.
  const int piece_count = static_cast<int>((four_samples + 4800) / (256 * 161 + 4800));

  // Memory while streaming: one piece, then many.
  reset_peak_memory();
  stream(model, "A short sentence.", voice, pieces);
  // Peak resident memory is stored in KiB and divided back to MB when printed.
  const long one_piece_kib = static_cast<long>(resident_memory().peak_mb * 1024);
  reset_peak_memory();
  // The doubled text is reported as 2 * piece_count pieces.
  stream(model, (four + four).c_str(), voice, pieces);
  const long many_kib = static_cast<long>(resident_memory().peak_mb * 1024);

  const double audio_s = static_cast<double>(whole_samples) / vclone_sample_rate();
  printf("precision                          %s\n", precision.c_str());
  printf("voice from a reference             %.3f s (best of 3)\n", voice_s);
  printf("first audio, streamed sentence     %.3f s (%d chunks)\n", streamed.first_audio,
         streamed.chunks);
  printf("streamed call                      %.2f s for %.2f s of audio\n", streamed_s, audio_s);
  printf("whole call (vclone_speak)          %.2f s, real-time factor %.2f\n", whole_s,
         whole_s / audio_s);
  printf("first audio / whole call           %.3f\n", streamed.first_audio / whole_s);
  printf("with word timings (%d words)        %.2f s against %.2f s: x%.3f\n", word_count, words_s,
         plain_s, words_s / plain_s);
  printf("streamed / whole call              %.3f\n", streamed_s / whole_s);
  printf("one 40-code piece                  %.2f s\n", one_s);
  printf("text of %d 40-code pieces           %.2f s, %.2f s a piece, overhead %.2f s a piece\n",
         piece_count, four_s, four_s / piece_count, four_s / piece_count - one_s);
  printf("peak resident, streaming 1 / %d pieces  %ld / %ld MB\n", 2 * piece_count,
         one_piece_kib / 1024, many_kib / 1024);
  // The same figures on one JSON line, for scripts to collect.
  printf(
      "{\"precision\": \"%s\", \"voice_s\": %.3f, \"first_audio_s\": %.3f, \"streamed_s\": %.2f, "
      "\"whole_s\": %.2f, \"rtf\": %.3f, \"words_cost\": %.3f, \"piece_overhead_s\": %.3f, "
      "\"stream_rss_mb\": [%ld, %ld]}\n",
      precision.c_str(), voice_s, streamed.first_audio, streamed_s, whole_s, whole_s / audio_s,
      words_s / plain_s, four_s / piece_count - one_s, one_piece_kib / 1024, many_kib / 1024);
  vclone_voice_free(voice);
  vclone_model_free(model);
  return 0;
}
