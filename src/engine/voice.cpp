// Voices from reference recordings, and voice files.
//
// A voice file is a weight archive (manifest.json and data/<key> records, as
// tools/vclone_archive.py reads them) with two tensors, "cond_latents" and
// "speaker_embedding", and a "voice.json" record that marks it as a voice:
// {"kind": "vclone-voice", "format_version": 1, "digest": "<16 hex digits>"}.
// The digest (voice_digest of the latents) is checked at load; files written
// before it was recorded load without the check. A later format raises the
// version; this library refuses versions it does not know.
#include "engine/voice.h"

#include "archive/manifest.h"
#include "audio/mel.h"
#include "audio/resample.h"
#include "audio/wav_io.h"
#include "engine/engine.h"
#include "engine/vclone_model.h"
#include "engine/guarded.h"
#include "kernels/compute_threads.h"
#include "util/log.h"
#include "vclone.h"

#include <caffe2/serialize/inline_container.h>
#include <nlohmann/json.hpp>
#include <torch/types.h>

#include <cmath>
#include <memory>
#include <new>
#include <cstdio>
#include <string>

namespace {

constexpr int kConditioningRate = 22050;
constexpr int kSpeakerRate = 16000;
constexpr int64_t kChunkLength = 132300;  // 6 s at 22050 Hz
constexpr int64_t kMaxChunks = 4;
// kMaxReferenceSeconds (shared/reference_bounds.h) bounds the speaker
// path's memory, which runs over the whole reference (about 3 MB a second):
// a tiny file at 1 Hz would otherwise ask for tens of gigabytes once resampled.
// What a voice uses of its recording: the conditioning's four 6-second
// chunks (and a second more, so that resampling cannot round the fourth
// away), and the speaker embedding over the same stretch, so that making a
// voice costs bounded memory (the speaker path takes about 3 MB a second).
constexpr double kVoiceSeconds =
    kMaxChunks * kChunkLength / static_cast<double>(kConditioningRate) + 1.0;

constexpr const char *kVoiceRecord = "voice.json";
constexpr const char *kVoiceKind = "vclone-voice";
constexpr int kVoiceFormat = 1;
// A voice's tensors as any model makes them; kAnySize stands for a size
// that depends on the model (its width, latents and embedding), which a
// call checks against the model it speaks with (voice_fits).
constexpr int64_t kAnySize = -1;
constexpr int64_t kMaxVoiceSize = 16384;
const std::vector<int64_t> kLatentShape = {1, kAnySize, kAnySize};
const std::vector<int64_t> kSpeakerShape = {1, kAnySize, 1};

// The reference as one mono channel (channels averaged frame by frame while
// decoding). A voice uses the first kVoiceSeconds; the original interface's
// speaker path hears the whole recording. false with the error recorded when
// it cannot be read or is too long.
bool read_reference(const char *path, bool whole, at::Tensor &reference, int &rate) {
  WavData wav{};
  std::string error;
  AudioReadOptions options;
  options.max_seconds = kMaxReferenceSeconds;
  options.read_seconds = whole ? 0 : kVoiceSeconds;
  options.mono = true;
  if (read_audio(path, &wav, options, &error) != 0) {
    set_last_error("Failed to read: %s", error.c_str());
    return false;
  }
  // The tensor takes the decoded samples over rather than copying them: at
  // high rates they are the largest block a voice needs.
  float *samples = wav.samples;
  try {
    reference = torch::from_blob(
        samples, {wav.frames}, [](void *p) { free(p); }, torch::kFloat32);
  } catch (...) {
    free(samples);
    throw;
  }
  rate = wav.sample_rate;
  return true;
}

int64_t resampled_length(int64_t n, int from_rate, int to_rate) { return n * to_rate / from_rate; }

// Mean of the perceiver outputs over up to four 6-second chunks.
at::Tensor conditioning_latents(vclone_model &model, const at::Tensor &audio22) {
  const int64_t n22 = audio22.size(0);
  const int64_t chunks = std::max<int64_t>(1, std::min(kMaxChunks, n22 / kChunkLength));
  at::Tensor sum;
  for (int64_t i = 0; i < chunks; i++) {
    const int64_t start = i * kChunkLength;
    const int64_t end = std::min(n22, start + kChunkLength);
    at::Tensor mel = gpt_mel_spectrogram(audio22.slice(0, start, end), model.mel_stats);
    at::Tensor frames = model.conditioning_encoder->forward(mel);
    at::Tensor latents = model.conditioning_perceiver->forward(frames.permute({0, 2, 1}));
    sum = i == 0 ? latents : sum + latents;
  }
  return sum / static_cast<float>(chunks);
}

at::Tensor speaker_embedding(vclone_model &model, const at::Tensor &audio16) {
  at::Tensor mel = speaker_mel_spectrogram(audio16);
  return model.speaker_encoder->forward(mel).unsqueeze(-1);
}

bool has_shape(const at::Tensor &t, const std::vector<int64_t> &shape) {
  if (!t.defined() || t.dim() != static_cast<int64_t>(shape.size())) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    const int64_t size = t.size(static_cast<int64_t>(i));
    if (shape[i] == kAnySize ? size < 1 || size > kMaxVoiceSize : size != shape[i]) return false;
  }
  return true;
}

std::string shape_text(const at::Tensor &t) {
  std::string text = "[";
  for (int64_t i = 0; i < t.dim(); i++) text += (i ? ", " : "") + std::to_string(t.size(i));
  return text + "]";
}

// Records a float32 tensor as data/<key> and its manifest entry.
void write_tensor(caffe2::serialize::PyTorchStreamWriter &writer, nlohmann::json &manifest,
                  const std::string &name, const std::string &key, const at::Tensor &tensor) {
  at::Tensor values = tensor.contiguous();
  std::vector<int64_t> shape(values.sizes().begin(), values.sizes().end());
  std::vector<int64_t> stride(values.strides().begin(), values.strides().end());
  manifest[name] = {{"storage_key", key},
                    {"offset", 0},
                    {"shape", shape},
                    {"stride", stride},
                    {"numel", values.numel()}};
  writer.writeRecord("data/" + key, values.data_ptr<float>(), values.numel() * sizeof(float));
}

std::string digest_text(uint64_t digest) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  return text;
}

// The voice marker record; false with the error recorded when it is absent
// or names another kind or a format this library does not read. *digest is
// the digest it records ("" in files written before digests were).
bool check_voice_marker(TensorManifest &manifest, const char *path, std::string *digest) {
  if (!manifest.reader->hasRecord(kVoiceRecord)) {
    set_last_error("Not a voice file: %s has no %s record (a weight archive?)", path, kVoiceRecord);
    return false;
  }
  auto [data, size] = manifest.reader->getRecord(kVoiceRecord);
  const nlohmann::json marker =
      nlohmann::json::parse(static_cast<const char *>(data.get()),
                            static_cast<const char *>(data.get()) + size, nullptr, false);
  if (!marker.is_object() || marker.value("kind", std::string()) != kVoiceKind) {
    set_last_error("Not a voice file: %s does not mark itself as \"%s\"", path, kVoiceKind);
    return false;
  }
  // find, not operator[]: on a const object a missing member is undefined.
  const auto version = marker.find("format_version");
  if (version == marker.end() || !version->is_number_integer() ||
      version->get<int64_t>() != kVoiceFormat) {
    set_last_error("Voice file %s has format version %s; this library reads version %d", path,
                   version == marker.end() ? "none" : version->dump().c_str(), kVoiceFormat);
    return false;
  }
  const auto recorded = marker.find("digest");
  *digest = recorded != marker.end() && recorded->is_string() ? recorded->get<std::string>() : "";
  return true;
}

// A voice tensor of exactly the given shape and finite values.
at::Tensor read_voice_tensor(TensorManifest &manifest, const char *path, const char *name,
                             const std::vector<int64_t> &shape) {
  at::Tensor t = load_tensor(&manifest, name);
  if (!t.defined()) {
    set_last_error("Bad voice file %s: tensor %s is missing or unreadable", path, name);
    return {};
  }
  if (!has_shape(t, shape)) {
    set_last_error("Bad voice file %s: %s has shape %s", path, name, shape_text(t).c_str());
    return {};
  }
  if (!torch::isfinite(t).all().item<bool>()) {
    set_last_error("Bad voice file %s: %s holds values that are not finite", path, name);
    return {};
  }
  return t;
}

}  // namespace

bool compute_voice(vclone_model &model, const char *ref_wav, bool whole_recording,
                   vclone_voice &voice) {
  torch::NoGradGuard no_grad;
  at::Tensor reference;
  int rate = 0;
  if (!read_reference(ref_wav, whole_recording, reference, rate)) return false;
  const int64_t frames = reference.size(0);
  if (rate <= 0 || resampled_length(frames, rate, kSpeakerRate) < 1 ||
      resampled_length(frames, rate, kConditioningRate) < 1) {
    set_last_error("Reference too short: %s has %ld samples at %d Hz", ref_wav,
                   static_cast<long>(frames), rate);
    return false;
  }
  // Both rates are made before either path runs, so that the recording at
  // its own rate (up to 192 kHz) is freed before the paths' activations
  // are allocated.
  at::Tensor audio22 = resample_audio(reference, rate, kConditioningRate);
  at::Tensor audio16 = resample_audio(reference, rate, kSpeakerRate);
  reference.reset();
  voice.cond_latents = conditioning_latents(model, audio22);
  audio22.reset();
  voice.speaker_embedding = speaker_embedding(model, audio16);
  voice.digest = voice_digest(voice.cond_latents);
  return true;
}

uint64_t voice_digest(const at::Tensor &cond_latents) {
  constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
  constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
  uint64_t hash = kFnvOffset;
  auto add = [&](const void *data, size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; i++) hash = (hash ^ bytes[i]) * kFnvPrime;
  };
  for (int64_t size : cond_latents.sizes()) add(&size, sizeof size);
  const at::Tensor values = cond_latents.to(at::kFloat).contiguous();
  add(values.data_ptr<float>(), static_cast<size_t>(values.numel()) * sizeof(float));
  return hash;
}

std::string voice_misfit(const vclone_model &model, const vclone_voice &voice) {
  const ModelShape &shape = model.shape;
  const std::vector<int64_t> latents = {1, shape.gpt.width, shape.gpt.cond_latents};
  const std::vector<int64_t> speaker = {1, shape.speaker.embedding, 1};
  if (has_shape(voice.cond_latents, latents) && has_shape(voice.speaker_embedding, speaker))
    return "";
  return "latents " + shape_text(voice.cond_latents) + ", speaker embedding " +
         shape_text(voice.speaker_embedding) + "; this model takes " +
         shape_text(torch::empty(latents)) + " and " + shape_text(torch::empty(speaker)) +
         " (a voice made with another model?)";
}

bool voice_fits(const vclone_model &model, const vclone_voice &voice) {
  const std::string misfit = voice_misfit(model, voice);
  if (misfit.empty()) return true;
  set_last_error("Voice does not fit this model: %s", misfit.c_str());
  return false;
}

extern "C" {

VCLONE_API vclone_voice *vclone_voice_from_wav(vclone_model *model, const char *ref_wav) {
  if (!model || !ref_wav) {
    set_last_error("vclone_voice_from_wav: model and ref_wav required");
    return nullptr;
  }
  return guarded(
      "Voice failed", static_cast<vclone_voice *>(nullptr),
      [&]() -> vclone_voice * {
        std::lock_guard<std::mutex> lock(model->call_mutex);
        ComputeThreads threads(model->n_threads);
        auto voice = std::make_unique<vclone_voice>();
        if (!compute_voice(*model, ref_wav, false, *voice)) return nullptr;
        return voice.release();
      },
      ref_wav);
}

VCLONE_API int vclone_voice_save(const vclone_voice *voice, const char *path) {
  if (!voice || !path) {
    set_last_error("vclone_voice_save: voice and path required");
    return -1;
  }
  return guarded(
      "Failed to save voice", -1,
      [&] {
        if (!has_shape(voice->cond_latents, kLatentShape) ||
            !has_shape(voice->speaker_embedding, kSpeakerShape)) {
          set_last_error("Bad voice: latents %s, speaker embedding %s",
                         shape_text(voice->cond_latents).c_str(),
                         shape_text(voice->speaker_embedding).c_str());
          return -1;
        }
        caffe2::serialize::PyTorchStreamWriter writer(path);
        nlohmann::json manifest = nlohmann::json::object();
        write_tensor(writer, manifest, "cond_latents", "0", voice->cond_latents);
        write_tensor(writer, manifest, "speaker_embedding", "1", voice->speaker_embedding);
        const std::string manifest_text = manifest.dump();
        writer.writeRecord("manifest.json", manifest_text.data(), manifest_text.size());
        const std::string marker =
            nlohmann::json{{"kind", kVoiceKind},
                           {"format_version", kVoiceFormat},
                           {"digest", digest_text(voice_digest(voice->cond_latents))}}
                .dump();
        writer.writeRecord(kVoiceRecord, marker.data(), marker.size());
        writer.writeEndOfFile();
        log_line(kLogInfo, "[vclone] Saved voice to %s", path);
        return 0;
      },
      path);
}

VCLONE_API vclone_voice *vclone_voice_load(const char *path) {
  if (!path) {
    set_last_error("vclone_voice_load: path required");
    return nullptr;
  }
  return guarded(
      "Not a voice file", static_cast<vclone_voice *>(nullptr),
      [&]() -> vclone_voice * {
        std::string error;
        std::unique_ptr<TensorManifest> manifest(open_manifest(path, &error));
        if (!manifest) {
          set_last_error("Not a voice file: %s", error.c_str());
          return nullptr;
        }
        std::string recorded;
        if (!check_voice_marker(*manifest, path, &recorded)) return nullptr;
        auto voice = std::make_unique<vclone_voice>();
        voice->cond_latents = read_voice_tensor(*manifest, path, "cond_latents", kLatentShape);
        if (!voice->cond_latents.defined()) return nullptr;
        voice->speaker_embedding =
            read_voice_tensor(*manifest, path, "speaker_embedding", kSpeakerShape);
        if (!voice->speaker_embedding.defined()) return nullptr;
        voice->digest = voice_digest(voice->cond_latents);
        if (!recorded.empty() && recorded != digest_text(voice->digest)) {
          set_last_error(
              "Bad voice file %s: its latents do not match the digest it records "
              "(damaged?)",
              path);
          return nullptr;
        }
        return voice.release();
      },
      path);
}

VCLONE_API void vclone_voice_free(vclone_voice *voice) { delete voice; }

}  // extern "C"
