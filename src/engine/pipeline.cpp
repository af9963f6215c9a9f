#include "engine/pipeline.h"

#include "engine/decode_batch.h"
#include "engine/engine.h"
#include "text/language_codes.h"
#include "engine/piece_vocoder.h"
#include "engine/pieces.h"
#include "engine/vclone_model.h"
#include "engine/voice.h"
#include "engine/word_timing.h"
#include "kernels/compute_threads.h"
#include "util/log.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/types.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace {

// Three codes leave the latent rows nothing to return.
constexpr int kMinimumCodes = 4;
// Voices whose conditioning keys and values a model keeps: about 8 MB each.
constexpr size_t kVoicePrefixes = 4;

// The decoder's keys and values for the voice's conditioning, computed on its
// first use with this model (with the decoder to itself) and kept for the
// last few voices spoken.
// Two calls that first use the same voice at once compute it once: the
// second waits for the first's entry.
std::shared_ptr<const KvCache> voice_prefix(vclone_model &model, const vclone_voice &voice) {
  const uint64_t digest = voice.digest ? voice.digest : voice_digest(voice.cond_latents);
  std::promise<std::shared_ptr<const KvCache>> made;
  std::shared_future<std::shared_ptr<const KvCache>> known;
  {
    std::lock_guard<std::mutex> lock(model.prefix_mutex);
    auto &kept = model.voice_prefixes;
    for (size_t i = 0; i < kept.size() && !known.valid(); i++)
      if (kept[i].digest == digest && kept[i].cond_latents.sizes() == voice.cond_latents.sizes() &&
          torch::equal(kept[i].cond_latents, voice.cond_latents)) {
        const auto found = kept.begin() + static_cast<long>(i);
        std::rotate(kept.begin(), found, found + 1);  // most recently used first
        known = kept.front().cache;
      }
    if (!known.valid()) {
      kept.insert(kept.begin(), {digest, voice.cond_latents, made.get_future().share()});
      if (kept.size() > kVoicePrefixes) kept.pop_back();
    }
  }
  if (known.valid()) return known.get();  // waits, unlocked, while another call computes it
  try {
    auto cache = std::make_shared<KvCache>();
    model.batch->exclusive(
        [&] { *cache = model.gpt_decoder->conditioning_cache(voice.cond_latents); });
    made.set_value(cache);
    log_line(kLogDebug, "[vclone] Conditioning keys and values computed for a voice");
    return cache;
  } catch (...) {
    // Those waiting get the failure; the next call tries again.
    made.set_exception(std::current_exception());
    std::lock_guard<std::mutex> lock(model.prefix_mutex);
    auto &kept = model.voice_prefixes;
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const vclone_model::VoicePrefix &entry) {
                                return entry.digest == digest &&
                                       entry.cond_latents.is_same(voice.cond_latents);
                              }),
               kept.end());
    throw;
  }
}

// vclone_tts's code budget: 602 codes at speed 1.0, fewer as the speed
// rises, never more than the position tables hold.
int speed_code_budget(float speed, int max_codes) {
  const float budget = static_cast<float>(CodeSampling{}.max_codes) / speed;
  return budget >= static_cast<float>(max_codes) ? max_codes : static_cast<int>(budget);
}

CodeSampling sampling_for(const SynthesisRequest &request, int max_codes) {
  const vclone_options &options = request.options;
  const int budget = request.choices.code_budget_from_speed
                         ? speed_code_budget(options.speed, max_codes)
                         : std::min(options.max_codes, max_codes);
  CodeSampling sampling = CodeSampling::of(options.temperature, options.top_k, options.top_p,
                                           options.repetition_penalty, budget);
  if (request.generator)
    sampling.generator = *request.generator;  // shares its state: the draws run on
  else if (options.seed != VCLONE_NO_SEED)
    sampling.generator = at::make_generator<at::CPUGeneratorImpl>(options.seed);
  return sampling;
}

// The checks a handle call makes before any work (vclone_tts makes none).
bool check_text(vclone_model &model, const SynthesisRequest &request) {
  if (!request.choices.check_text_first) return true;
  if (is_blank(request.text)) {
    set_last_error("Empty text: nothing to speak");
    return false;
  }
  if (!has_language(model.tokenizer, request.language)) {
    set_last_error("Unknown language '%s': this vocabulary has %s", request.language,
                   model.languages.c_str());
    return false;
  }
  return true;
}

// One piece of a call and what it is spoken with.
struct PieceJob {
  const vclone_voice &voice;
  const Piece &piece;
  size_t index;  // of count, for messages
  size_t count;
  const CodeSampling &sampling;
  const KvCache *conditioning;  // the voice's prefix, or null
  int64_t first_sample;         // where the piece starts in the call's output
};

// Hands the piece's words to the request's callback; false when it stops the call.
bool deliver_words(const SynthesisRequest &request, const PieceJob &job,
                   const std::vector<float> &attention, int64_t latent_rows, float speed) {
  PiecePlacement placement;
  placement.first_sample = request.sample_offset + job.first_sample;
  placement.rows = latent_rows;
  placement.samples = piece_samples(latent_rows, speed);
  const std::vector<vclone_word> words =
      piece_words(job.piece, request.text, request.text_offset, attention, placement);
  return words.empty() || request.on_words(words.data(), static_cast<int32_t>(words.size()));
}

// Speaks one piece into the vocoder. kFailed with the error recorded.
SpeakResult speak_piece(vclone_model &model, const SynthesisRequest &request, const PieceJob &job,
                        const AudioSink &sink) {
  const vclone_options &options = request.options;
  const PipelineChoices &choices = request.choices;
  const Piece &piece = job.piece;
  const at::Tensor tokens = token_tensor(piece.ids);
  VocoderPlan plan;
  plan.speed = piece.speed > 0 ? piece.speed : options.speed;
  plan.first_chunk_codes = request.streaming ? options.stream_first_codes : 0;
  plan.chunk_codes = options.stream_chunk_codes;
  plan.code_limit = job.sampling.max_codes;
  PieceVocoder vocoder(model, job.voice, plan, sink);
  StateObserver observe;
  if (!choices.latents_from_second_pass)
    observe = [&](int64_t row, const float *state) {
      if (request.cancel && request.cancel->load()) return false;
      return vocoder.add(row, state);
    };
  bool stopped = false;
  at::Tensor codes;
  // The attention on the text, when words are asked for.
  std::optional<AttentionTrace> trace;
  if (request.on_words && !choices.latents_from_second_pass)
    trace.emplace(model.shape.gpt.alignment_heads_in_use());
  {
    DecodeBatch::Member member(*model.batch);
    GenerationSetup setup;
    setup.observe = observe;
    setup.stopped = &stopped;
    setup.threads = model.n_threads;
    setup.conditioning = job.conditioning;
    setup.source = &member;
    setup.trace = trace ? &*trace : nullptr;
    codes = model.gpt_decoder->generate_codes(job.voice.cond_latents, tokens, job.sampling, setup);
  }
  if (stopped) return SpeakResult::kStopped;
  if (codes.size(1) >= kMinimumCodes && request.on_words && !choices.latents_from_second_pass &&
      !deliver_words(request, job, trace->weights(), codes.size(1) - kUnsettledRows, plan.speed))
    return SpeakResult::kStopped;
  if (codes.size(1) < kMinimumCodes) {
    if (!choices.piece_messages)
      set_last_error("Too few codes");
    else
      set_last_error("Too few codes: piece %zu of %zu (\"%.40s\") gave %ld", job.index + 1,
                     job.count, piece.text.c_str(), static_cast<long>(codes.size(1)));
    return SpeakResult::kFailed;
  }
  bool delivered;
  if (choices.latents_from_second_pass) {
    at::Tensor latents;
    model.batch->exclusive([&] {
      latents = model.gpt_decoder->compute_latents(job.voice.cond_latents, tokens, codes);
    });
    delivered = vocoder.finish_whole(latents);
  } else {
    delivered = vocoder.finish(codes.size(1) - kUnsettledRows);
  }
  return delivered ? SpeakResult::kDone : SpeakResult::kStopped;
}

void log_done(const SynthesisRequest &request, int64_t samples, size_t pieces, int64_t t0) {
  const double seconds = static_cast<double>(samples) / kOutputSampleRate;
  if (!request.choices.piece_messages)
    log_line(kLogInfo, "[vclone] Done: %d samples (%.2f sec audio) in %.2f sec\n",
             static_cast<int>(samples), static_cast<double>(static_cast<float>(seconds)),
             (now_ns() - t0) / 1e9);
  else
    log_line(kLogInfo, "[vclone] Done: %ld samples (%.2f sec audio, %zu pieces) in %.2f sec",
             static_cast<long>(samples), seconds, pieces, (now_ns() - t0) / 1e9);
}

}  // namespace

PipelineChoices pipeline_choices_of_tts() {
  PipelineChoices tts;
  tts.check_text_first = tts.text_front_end = tts.prefix_cache = tts.piece_messages = false;
  tts.latents_from_second_pass = tts.code_budget_from_speed = tts.whole_reference = true;
  return tts;
}

SpeakResult synthesize(vclone_model &model, const SynthesisRequest &request,
                       const AudioSink &sink) {
  const int64_t t0 = now_ns();
  torch::NoGradGuard no_grad;
  ComputeThreads threads(model.n_threads);
  if (!check_text(model, request)) return SpeakResult::kFailed;
  // Held to the end of the call: a caller that stops frees it at once.
  DecodeBatch::Place place(*model.batch, request.cancel);
  if (!place.entered()) return SpeakResult::kStopped;
  std::vector<Piece> pieces;
  const PipelineChoices &choices = request.choices;
  const char *hint = choices.piece_messages ? " (turn split_text on to speak it in pieces)" : "";
  const bool made =
      choices.text_front_end
          ? text_pieces(model, request.text, request.language, request.options, hint, pieces)
          : whole_text_piece(model, request.text, request.language, hint, pieces);
  if (!made) return SpeakResult::kFailed;

  vclone_voice computed;
  const vclone_voice *voice = request.voice;
  if (!voice) {
    std::lock_guard<std::mutex> lock(model.call_mutex);
    if (!compute_voice(model, request.reference_path, choices.whole_reference, computed))
      return SpeakResult::kFailed;
    voice = &computed;
  }
  if (!voice_fits(model, *voice)) return SpeakResult::kFailed;

  const CodeSampling sampling = sampling_for(request, model.shape.gpt.max_codes());
  const std::shared_ptr<const KvCache> conditioning =
      choices.prefix_cache ? voice_prefix(model, *voice) : nullptr;
  int64_t delivered = 0;
  const AudioSink counting = [&](const float *samples, int64_t count) {
    delivered += count;
    return sink(samples, count);
  };
  for (size_t i = 0; i < pieces.size(); i++) {
    const float seconds = pieces[i].pause_before >= 0 ? pieces[i].pause_before
                          : i > 0                     ? request.options.pause_seconds
                                                      : 0.0f;
    const std::vector<float> pause(static_cast<size_t>(std::lround(seconds * kOutputSampleRate)),
                                   0.0f);
    if (!pause.empty() && !counting(pause.data(), static_cast<int64_t>(pause.size())))
      return SpeakResult::kStopped;
    if (pieces[i].ids.empty()) continue;  // an SSML break with nothing after it
    const PieceJob job{*voice,   pieces[i],          i,        pieces.size(),
                       sampling, conditioning.get(), delivered};
    const SpeakResult result = speak_piece(model, request, job, counting);
    if (result != SpeakResult::kDone) return result;
  }
  log_done(request, delivered, pieces.size(), t0);
  return SpeakResult::kDone;
}
