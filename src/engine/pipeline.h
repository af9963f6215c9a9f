// The one synthesis pipeline of the library: text → pieces → tokens, and for
// each piece codes → latents → waveform, delivered in order to a sink, whole
// or in chunks while the codes are drawn. The handle API and the original
// interface both run it; they differ only in the request they make.
#pragma once

#include "vclone.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace at {
class Generator;
}

// Receives audio in order; returns false to stop the synthesis.
using AudioSink = std::function<bool(const float *samples, int64_t count)>;

// Every sample delivered, stopped by the sink, or failed with the error recorded.
enum class SpeakResult { kDone, kStopped, kFailed };

// Where the handle API and vclone_tts differ. The defaults are the handle
// API's; vclone_tts sets each to the value that keeps its results as they
// have always been (pipeline_choices_of_tts).
struct PipelineChoices {
  // Blank text and a language the vocabulary lacks are refused before any work.
  bool check_text_first = true;
  // The text goes through the front end (normalisation, SSML, splitting into
  // pieces) as the options say; else it is encoded as given, in one piece.
  bool text_front_end = true;
  // Latents come from a second pass over the whole sequence once the codes
  // are drawn, vocoded whole at the model's own rate; else from the states
  // the codes were drawn from, which lets a piece stream, stop within a
  // decode step and be spoken at the options' speed.
  bool latents_from_second_pass = false;
  // The code budget is the default budget over the speed; else it is
  // options.max_codes.
  bool code_budget_from_speed = false;
  // The voice's conditioning keys and values are computed once and reused.
  bool prefix_cache = true;
  // A reference recording's speaker embedding comes from all of it rather
  // than from the voice's first seconds.
  bool whole_reference = false;
  // Errors and the closing log line name pieces and counts; else the short
  // forms vclone_tts has always printed.
  bool piece_messages = true;
};

// vclone_tts's choices.
PipelineChoices pipeline_choices_of_tts();

struct SynthesisRequest {
  const char *text = nullptr;
  const char *language = nullptr;
  // The voice, or the reference recording to compute it from once the text
  // has been checked.
  const vclone_voice *voice = nullptr;
  const char *reference_path = nullptr;
  vclone_options options{};  // checked by check_options
  bool streaming = false;    // chunks while the codes are drawn, else a piece at a time
  PipelineChoices choices = {};
  // A live session's: the generator its draws run on across sentences (else
  // one from options.seed per call), and the flag that stops the call within
  // a decode step (also while it waits for a place).
  at::Generator *generator = nullptr;
  const std::atomic<bool> *cancel = nullptr;
  // Word timings, when set: each piece's words once its codes are drawn,
  // before its last audio, with text offsets into `text` plus text_offset
  // and samples counted from sample_offset (a live session's sentence is
  // one call of many). Returning false stops the call.
  std::function<bool(const vclone_word *words, int32_t count)> on_words = {};
  int64_t text_offset = 0, sample_offset = 0;
};

SpeakResult synthesize(vclone_model &model, const SynthesisRequest &request, const AudioSink &sink);
