#include "archive/manifest.h"
#include "engine/decode_batch.h"
#include "engine/engine.h"
#include "text/language_codes.h"
#include "engine/options.h"
#include "engine/prepared_model.h"
#include "engine/speaker_threads.h"
#include "engine/vclone_model.h"
#include "engine/weight_binding.h"
#include "kernels/compute_threads.h"
#include "models/gpt/decoder_precision.h"
#include "util/exception_text.h"
#include "util/log.h"
#include "vclone.h"

#include <ATen/Parallel.h>

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int64_t kMelBands = 80;

struct ManifestCloser {
  void operator()(TensorManifest *manifest) const { delete manifest; }
};

struct ModelDeleter {
  void operator()(vclone_model *model) const { release_model(model); }
};
using ModelPtr = std::unique_ptr<vclone_model, ModelDeleter>;

// A model's compute threads: as asked, else libtorch's count when
// OMP_NUM_THREADS sets it, else every core this process may run on. The
// count is the model's: each of its calls sets it for the calling thread
// alone (compute_threads.h), never for the process.
int compute_threads(int requested) {
  if (requested > 0) return requested;
  if (std::getenv("OMP_NUM_THREADS")) return std::max(1, at::get_num_threads());
  return available_cores();
}

// Every id the tokenizer can give must name a row of the decoder's text
// embedding; a vocabulary made for another model would otherwise load and
// fail only when a text used the id.
bool vocabulary_fits(const BpeTokenizer &tokenizer, const char *vocab_path, int64_t text_vocab) {
  for (const auto &[token, id] : tokenizer.vocab) {
    if (id >= 0 && id < text_vocab) continue;
    set_last_error(
        "Failed to load tokenizer: %s: token \"%.40s\" has id %d; this model's text "
        "ids are 0 to %ld",
        vocab_path, printable_text(token).c_str(), id, static_cast<long>(text_vocab - 1));
    return false;
  }
  return true;
}

// The GPT mel is divided by these 80 values; without them every voice would
// be conditioned on unnormalised spectra, so a model lacking them is refused.
bool read_mel_stats(TensorManifest *manifest, vclone_model &model, const char *model_path) {
  model.mel_stats = load_tensor(manifest, "mel_stats");
  if (!model.mel_stats.defined()) {
    set_last_error("Loading failed: %s has no mel_stats tensor", model_path);
    return false;
  }
  if (model.mel_stats.dim() != 1 || model.mel_stats.size(0) != kMelBands) {
    set_last_error("Loading failed: mel_stats in %s has %ld values, expected %ld", model_path,
                   static_cast<long>(model.mel_stats.numel()), static_cast<long>(kMelBands));
    return false;
  }
  log_line(kLogDebug, "[vclone] mel_stats: [%ld]", static_cast<long>(model.mel_stats.size(0)));
  return true;
}

// Reads the archive's shape, builds the networks at it and binds their weights.
bool read_weights(const char *model_path, const char *vocab_path, vclone_model &model) {
  log_line(kLogInfo, "[vclone] Loading weights from %s...", model_path);
  std::string error;
  std::unique_ptr<TensorManifest, ManifestCloser> manifest(open_manifest(model_path, &error));
  if (!manifest) {
    set_last_error("Failed to load manifest: %s", error.c_str());
    return false;
  }
  log_line(kLogInfo, "[vclone] Archive: %d tensors", static_cast<int>(manifest->entries.size()));
  if (!read_model_shape(manifest.get(), model.shape, &error)) {
    set_last_error("Loading failed: %s: %s", model_path, error.c_str());
    return false;
  }
  if (!vocabulary_fits(model.tokenizer, vocab_path, model.shape.gpt.text_vocab)) return false;
  log_line(kLogInfo, "[vclone] Initializing modules...");
  construct_modules(model);
  if (!read_mel_stats(manifest.get(), model, model_path)) return false;
  if (!bind_model_weights(manifest.get(), model, &error)) {
    set_last_error("Failed to load weights from %s: %s", model_path, error.c_str());
    return false;
  }
  return true;
}

// Reduced precisions store the decoder's projections and head in bf16 or
// int8 and release the float32 copies; the vocoder then runs in bf16 where
// the CPU has AVX512_BF16 (its waveform stays over 40 dB from float32's).
void apply_precision(vclone_model &model) {
  if (model.precision == VCLONE_PRECISION_F32) return;
  set_decoder_precision(*model.gpt_decoder, model.precision == VCLONE_PRECISION_BF16
                                                ? DecoderPrecision::kBF16
                                                : DecoderPrecision::kInt8);
  if (vocoder_bf16_supported()) set_vocoder_bf16(*model.hifi_decoder, true);
  log_line(kLogInfo, "[vclone] Decoder weights in %s",
           model.precision == VCLONE_PRECISION_BF16 ? "bf16" : "int8");
}

bool load_archive(const char *model_path, const char *vocab_path, vclone_model &model) {
  if (!vocab_path) {
    set_last_error(
        "Loading failed: %s is not a prepared model, and a weight archive needs a vocabulary file",
        model_path);
    return false;
  }
  std::string error;
  if (load_vocabulary(&model.tokenizer, vocab_path, &error) != 0) {
    set_last_error("Failed to load tokenizer: %s", error.c_str());
    return false;
  }
  model.languages = language_codes(model.tokenizer);
  if (!read_weights(model_path, vocab_path, model)) return false;
  apply_precision(model);
  return true;
}

}  // namespace

// Drawing initial values would only cost time: every tensor is replaced.
void construct_modules(vclone_model &model) {
  constexpr InitialValues kNone = InitialValues::kNone;
  const ModelShape &shape = model.shape;
  const int width = static_cast<int>(shape.gpt.width);
  const ConditioningShape &c = shape.conditioning;
  model.conditioning_encoder = ConditioningEncoder(kMelBands, width, static_cast<int>(c.heads),
                                                   static_cast<int>(c.blocks), kNone);
  // The perceiver's feed-forward width is 4 x 2/3 of the model's width at
  // every size; binding refuses a file whose layers say otherwise.
  constexpr int kPerceiverFeedForward = 4;
  model.conditioning_perceiver = PerceiverResampler(
      width, static_cast<int>(c.perceiver_depth), static_cast<int>(c.perceiver_head_width),
      static_cast<int>(c.perceiver_heads), static_cast<int>(shape.gpt.cond_latents),
      kPerceiverFeedForward, kNone);
  model.gpt_decoder = GPTDecoder(shape.gpt, kNone);
  model.speaker_encoder = SpeakerEncoder(shape.speaker, kNone);
  model.hifi_decoder = HifiDecoder(width, static_cast<int>(shape.speaker.embedding),
                                   static_cast<int>(shape.vocoder.channels), kNone);
}

vclone_model *load_model(const char *model_path, const char *vocab_path,
                         const vclone_load_options &options) {
  const int64_t t0 = now_ns();
  ModelPtr model(new vclone_model());
  model->n_threads = compute_threads(options.n_threads);
  ComputeThreads threads(model->n_threads);
  model->precision = options.precision;

  if (is_prepared_model(model_path)) {
    if (!load_prepared_model(model_path, vocab_path, options.precision, *model,
                             construct_modules) ||
        !vocabulary_fits(model->tokenizer, vocab_path ? vocab_path : model_path,
                         model->shape.gpt.text_vocab))
      return nullptr;
  } else if (!load_archive(model_path, vocab_path, *model)) {
    return nullptr;
  }
  model->gpt_decoder->set_threads(model->n_threads);
  model->max_parallel = options.max_parallel;
  model->batch =
      std::make_shared<DecodeBatch>(*model->gpt_decoder, model->n_threads, options.max_parallel);
  model->speakers = std::make_shared<SpeakerThreads>();

  model->conditioning_encoder->eval();
  model->conditioning_perceiver->eval();
  model->gpt_decoder->eval();
  model->speaker_encoder->eval();
  model->hifi_decoder->eval();
  model->loaded = true;
  log_line(kLogInfo, "[vclone] Loaded in %.2f sec", (now_ns() - t0) / 1e9);
  return model.release();
}

void release_model(vclone_model *model) {
  if (!model) return;
  clear_tokenizer(&model->tokenizer);
  delete model;
}
