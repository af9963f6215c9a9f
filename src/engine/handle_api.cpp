// The exported functions of the model handle: entry checks, the model's lock,
// and the guard that turns any exception into a failure result so that none
// crosses the C boundary.
#include "archive/manifest.h"
#include "engine/decode_batch.h"
#include "engine/delivering.h"
#include "engine/engine.h"
#include "engine/options.h"
#include "engine/guarded.h"
#include "engine/pipeline.h"
#include "engine/prepared_model.h"
#include "engine/vclone_model.h"
#include "engine/voice.h"
#include "text/language_codes.h"
#include "text/language_rules.h"
#include "text/normalizer.h"
#include "util/log.h"
#include "vclone.h"

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The models whose audio callbacks this thread is inside, innermost last.
thread_local std::vector<const vclone_model *> delivering_models;

// The checks every speaking call makes before any work.
bool check_speak_arguments(const char *function, vclone_model *model, const char *text,
                           const char *language, const vclone_voice *voice,
                           const vclone_options &options) {
  // All four are needed before anything is read; options were already resolved by the caller.
  if (!model || !text || !language || !voice) {
    set_last_error("%s: model, text, language and voice required", function);
    return false;
  }
  // Such a call would wait for a place while its caller holds one: with every
  // place taken, for ever.
  if (delivering_for(model)) {
    set_last_error("%s: called from a stream callback of the same model; speak from another thread",
                   function);
    return false;
  }
  // Options are checked against the loaded model's GPT shape, so the accepted ranges depend on the
  // model.
  return check_options(options, model->shape.gpt);
}

// The arguments of a speaking call, for the functions that share its body.
struct SpeakCall {
  const char *function;
  vclone_model *model;
  const char *text, *language;
  const vclone_voice *voice;
  const vclone_options *options;

  // What it asks of the pipeline with the options chosen for it.
  SynthesisRequest request(const vclone_options &chosen, bool streaming) const {
    // Members not named keep their default initialisers; on_words is set afterwards by the callers
    // that want words.
    return {.text = text,
            .language = language,
            .voice = voice,
            .options = chosen,
            .streaming = streaming};
  }
};

// The words of a call as a malloc'ed array (NULL for none); false when out of memory.
bool words_buffer(const std::vector<vclone_word> &words, vclone_word **out, int32_t *count) {
  // With no words, *out and *count keep the caller's values (nullptr and 0 as vclone_speak_words
  // sets them).
  if (words.empty()) return true;
  *out = static_cast<vclone_word *>(std::malloc(words.size() * sizeof(vclone_word)));
  if (!*out) {
    set_last_error("Out of memory for %zu words", words.size());
    return false;
  }
  std::copy(words.begin(), words.end(), *out);
  *count = static_cast<int32_t>(words.size());
  return true;
}

// vclone_speak, and vclone_speak_words when words is set.
float *speak_whole(const SpeakCall &call, int32_t *n_samples, vclone_word **words,
                   int32_t *n_words) {
  // Checked first, so every later failure leaves *n_samples at 0.
  if (!n_samples) {
    set_last_error("%s: n_samples required", call.function);
    return nullptr;
  }
  *n_samples = 0;
  // Null options means the defaults; the choice is copied once and used for both the checks and
  // the request.
  const vclone_options chosen = call.options ? *call.options : vclone_default_options();
  if (!check_speak_arguments(call.function, call.model, call.text, call.language, call.voice,
                             chosen))
    return nullptr;
  // Should the body throw, guarded returns the given nullptr instead, so no exception leaves the C
  // interface.
  return guarded("Synthesis", static_cast<float *>(nullptr), [&]() -> float * {
    std::vector<float> audio;
    std::vector<vclone_word> timed;
    // This sink never returns false, so it never ends the synthesis early; all audio is held in
    // memory, then copied once.
    const AudioSink collect = [&](const float *samples, int64_t count) {
      audio.insert(audio.end(), samples, samples + count);
      return true;
    };
    SynthesisRequest request = call.request(chosen, false);
    if (words)
      request.on_words = [&](const vclone_word *piece, int32_t count) {
        timed.insert(timed.end(), piece, piece + count);
        return true;
      };
    if (synthesize(*call.model, request, collect) != SpeakResult::kDone) return nullptr;
    // Words are copied before samples; if the samples copy then fails, the words buffer is freed
    // and both word outputs reset, so the caller owns nothing on failure.
    if (words && !words_buffer(timed, words, n_words)) return nullptr;
    float *samples = samples_buffer(audio, n_samples);
    if (!samples && words) {
      vclone_free(*words);
      *words = nullptr;
      *n_words = 0;
    }
    return samples;
  });
}

// vclone_speak_stream, and vclone_speak_stream_words when on_words is set.
int speak_streamed(const SpeakCall &call, vclone_audio_callback on_audio,
                   vclone_words_callback on_words, void *user_data) {
  if (!on_audio) {
    set_last_error("%s: on_audio required", call.function);
    return -1;
  }
  const vclone_options chosen = call.options ? *call.options : vclone_default_options();
  if (!check_speak_arguments(call.function, call.model, call.text, call.language, call.voice,
                             chosen))
    return -1;
  vclone_model *model = call.model;
  // Maps SpeakResult::kDone to 0, kStopped to 1 and any other result, or an exception, to -1. The
  // sinks report false when a callback returns nonzero.
  return guarded("Synthesis", -1, [&] {
    // The callback takes an int count; a chunk never comes near that.
    const AudioSink deliver = [&](const float *samples, int64_t count) {
      // The mark lasts only for the callback, so a speaking call made from inside it on the same
      // model is refused by check_speak_arguments instead of waiting for a place its own caller
      // holds.
      Delivering inside(model);
      return on_audio(samples, static_cast<int>(count), user_data) == 0;
    };
    SynthesisRequest request = call.request(chosen, true);
    if (on_words)
      request.on_words = [&](const vclone_word *words, int32_t count) {
        Delivering inside(model);
        return on_words(words, count, user_data) == 0;
      };
    switch (synthesize(*model, request, deliver)) {
      case SpeakResult::kDone:
        return 0;
      case SpeakResult::kStopped:
        return 1;
      default:
        return -1;
    }
  });
}

// Copies the terminating NUL too; returns null when malloc fails.
char *copy_string(const std::string &text) {
  char *copy = static_cast<char *>(malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

// Construction and destruction pair with scope, so nested callbacks of different models stack and
// unwind in order; thread_local keeps other threads unaffected.
Delivering::Delivering(const vclone_model *model) { delivering_models.push_back(model); }
Delivering::~Delivering() { delivering_models.pop_back(); }

// Any depth of the stack counts, so the check holds inside nested callbacks as well.
bool delivering_for(const vclone_model *model) {
  return std::find(delivering_models.begin(), delivering_models.end(), model) !=
         delivering_models.end();
}

float *samples_buffer(const std::vector<float> &samples, int32_t *n_samples) {
  // The count is an int32_t, so a longer result is refused rather than truncated.
  if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    set_last_error("Synthesis failed: %zu samples do not fit the count", samples.size());
    return nullptr;
  }
  // At least one float is allocated, so empty audio still returns a non-null buffer with count 0,
  // while null always means failure.
  auto *buffer = static_cast<float *>(malloc(sizeof(float) * std::max<size_t>(samples.size(), 1)));
  if (!buffer) {
    set_last_error("Out of memory for %zu samples", samples.size());
    return nullptr;
  }
  std::copy(samples.begin(), samples.end(), buffer);
  *n_samples = static_cast<int32_t>(samples.size());
  return buffer;
}

extern "C" {

VCLONE_API const char *vclone_version(void) { return VCLONE_VERSION_STRING; }

VCLONE_API int32_t vclone_sample_rate(void) { return kOutputSampleRate; }

// Releases every buffer this interface returns from malloc or strdup: samples, words and strings.
VCLONE_API void vclone_free(void *buffer) { free(buffer); }

VCLONE_API void vclone_log_set(vclone_log_callback callback, void *user_data) {
  set_log_callback(callback, user_data);
}

VCLONE_API vclone_model *vclone_model_load(const char *model_path, const char *vocab_path,
                                           const vclone_load_options *options) {
  if (!model_path) {
    set_last_error("vclone_model_load: model_path required");
    return nullptr;
  }
  // Null options means the default load options.
  const vclone_load_options chosen = options ? *options : vclone_default_load_options();
  if (!check_load_options(chosen)) return nullptr;
  return guarded("Loading", static_cast<vclone_model *>(nullptr),
                 [&] { return load_model(model_path, vocab_path, chosen); });
}

VCLONE_API void vclone_model_free(vclone_model *model) { release_model(model); }

VCLONE_API const char *vclone_model_languages(const vclone_model *model) {
  // A null model gives an empty string, not null.
  return model ? model->languages.c_str() : "";
}

VCLONE_API int vclone_model_get_activity(vclone_model *model, vclone_model_activity *activity) {
  if (!model || !activity) {
    set_last_error("vclone_model_get_activity: model and activity required");
    return -1;
  }
  *activity = vclone_model_activity{};
  activity->max_parallel = model->max_parallel;
  // Without a batch only max_parallel is reported.
  if (!model->batch) return 0;
  const BatchActivity now = model->batch->activity();
  activity->running = now.running;
  activity->waiting = now.waiting;
  activity->step_rows = now.step_rows;
  activity->steps = now.steps;
  activity->step_seconds = now.step_seconds;
  std::copy(std::begin(now.step_time_buckets), std::end(now.step_time_buckets),
            activity->step_time_buckets);
  return 0;
}

VCLONE_API int vclone_model_load_lexicon(vclone_model *model, const char *path) {
  if (!model || !path) {
    set_last_error("vclone_model_load_lexicon: model and path required");
    return -1;
  }
  return guarded("Loading the lexicon", -1, [&] {
    // Loaded under call_mutex, so no other holder of that lock runs while the lexicon changes.
    std::lock_guard<std::mutex> lock(model->call_mutex);
    std::string error;
    if (model->lexicon.load(path, error)) return 0;
    set_last_error("Lexicon %s", error.c_str());
    return -1;
  });
}

VCLONE_API char *vclone_normalize_text(const char *text, const char *language) {
  if (!text || !language) {
    set_last_error("vclone_normalize_text: text and language required");
    return nullptr;
  }
  // Checked before the guarded work so the error can list the languages the normaliser knows.
  if (!normalizer_knows(language)) {
    set_last_error("Unknown language '%s': the normaliser has %s", language,
                   normalizer_languages().c_str());
    return nullptr;
  }
  return guarded("Normalisation", static_cast<char *>(nullptr), [&]() -> char * {
    const std::string spoken = normalize_text(text, language);
    // Freed by the caller with vclone_free; null when out of memory.
    char *copy = strdup(spoken.c_str());
    if (!copy) set_last_error("Out of memory for %zu bytes", spoken.size());
    return copy;
  });
}

VCLONE_API float *vclone_speak(vclone_model *model, const char *text, const char *language,
                               const vclone_voice *voice, const vclone_options *options,
                               int32_t *n_samples) {
  const SpeakCall call{"vclone_speak", model, text, language, voice, options};
  return speak_whole(call, n_samples, nullptr, nullptr);
}

VCLONE_API float *vclone_speak_words(vclone_model *model, const char *text, const char *language,
                                     const vclone_voice *voice, const vclone_options *options,
                                     int32_t *n_samples, vclone_word **words, int32_t *n_words) {
  // Checked before speak_whole; *n_samples is zeroed here too, so every output is defined on
  // failure.
  if (!words || !n_words) {
    set_last_error("vclone_speak_words: words and n_words required");
    if (n_samples) *n_samples = 0;
    return nullptr;
  }
  *words = nullptr;
  *n_words = 0;
  const SpeakCall call{"vclone_speak_words", model, text, language, voice, options};
  return speak_whole(call, n_samples, words, n_words);
}

VCLONE_API int vclone_speak_stream(vclone_model *model, const char *text, const char *language,
                                   const vclone_voice *voice, const vclone_options *options,
                                   vclone_audio_callback on_audio, void *user_data) {
  const SpeakCall call{"vclone_speak_stream", model, text, language, voice, options};
  return speak_streamed(call, on_audio, nullptr, user_data);
}

VCLONE_API int vclone_speak_stream_words(vclone_model *model, const char *text,
                                         const char *language, const vclone_voice *voice,
                                         const vclone_options *options,
                                         vclone_audio_callback on_audio,
                                         vclone_words_callback on_words, void *user_data) {
  if (!on_words) {
    set_last_error("vclone_speak_stream_words: on_words required");
    return -1;
  }
  const SpeakCall call{"vclone_speak_stream_words", model, text, language, voice, options};
  return speak_streamed(call, on_audio, on_words, user_data);
}

VCLONE_API char *vclone_vocab_languages(const char *vocab_path) {
  if (!vocab_path) {
    set_last_error("vclone_vocab_languages: vocab_path required");
    return nullptr;
  }
  return guarded("Reading the vocabulary", static_cast<char *>(nullptr), [&]() -> char * {
    BpeTokenizer tokenizer;
    std::string error;
    if (read_vocabulary(&tokenizer, vocab_path, &error) != 0) {
      set_last_error("Failed to load tokenizer: %s", error.c_str());
      return nullptr;
    }
    // A malloc'ed copy for vclone_free; null when out of memory.
    return copy_string(language_codes(tokenizer));
  });
}

VCLONE_API int32_t vclone_manifest_tensor(void *handle, int32_t index, const char **name,
                                          int64_t *dims, int32_t max_dims) {
  auto *manifest = static_cast<TensorManifest *>(handle);
  // A null handle or an index outside [0, entries) gives -1.
  if (!manifest || index < 0 || static_cast<size_t>(index) >= manifest->entries.size()) return -1;
  // Name order, so that indices are stable for a given archive.
  std::vector<const std::pair<const std::string, ManifestEntry> *> ordered;
  // The order is rebuilt on each call. For entries "b", "a", "c", index 0 is "a" and index 2 is
  // "c".
  for (const auto &entry : manifest->entries) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto *a, const auto *b) { return a->first < b->first; });
  const auto &chosen = *ordered[static_cast<size_t>(index)];
  // The name points into the manifest and stays valid only while the manifest does.
  if (name) *name = chosen.first.c_str();
  const std::vector<int64_t> &shape = chosen.second.shape;
  // At most max_dims sizes are written, and none when dims is null, but the full rank is returned,
  // so a caller can see that its array was too short.
  for (int32_t i = 0; dims && i < max_dims && i < static_cast<int32_t>(shape.size()); i++)
    dims[i] = shape[i];
  return static_cast<int32_t>(shape.size());
}

}  // extern "C"
