// Bodies of the fuzz targets for the files a host may be handed by someone
// else: a prepared model (.vcm) and a voice file, each read through the
// public functions. Like fuzz_harness.h, a body returns normally for any
// input and aborts with a "[fuzz]" line when an invariant breaks;
// test_fuzz_replay runs every committed input through them.
#pragma once

#include "engine/voice.h"
#include "fuzz/fuzz_harness.h"
#include "support/prepared_file.h"
#include "vclone.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz_engine {

using fuzz::check;

inline bool has_error() {
  const char *message = vclone_get_last_error();
  return message && message[0];
}

// The bytes as a prepared model, sealed: verified, its shape read, loaded.
inline void prepared_model(const uint8_t *data, size_t size) {
  static fuzz::InputFile input;
  std::string bytes(reinterpret_cast<const char *>(data), size);
  prepared_file::seal_prepared(bytes);
  const char *path = input.write(bytes.data(), bytes.size()).c_str();

  const int verified = vclone_model_verify(path);
  check(verified == 0 || verified == -1, "vclone_model_verify returned neither 0 nor -1");
  check(verified == 0 || has_error(), "a refused verification gave no reason");
  char *shape = vclone_model_shape(path);
  check(shape || has_error(), "a refused shape gave no reason");
  check(verified != 0 || shape, "a verified file has no shape");

  vclone_load_options options = vclone_default_load_options();
  options.n_threads = 1;
  vclone_model *model = vclone_model_load(path, nullptr, &options);
  check(model || has_error(), "a refused load gave no reason");
  if (model) {
    check(shape != nullptr, "a file that loads has no shape");
    check(vclone_model_languages(model) != nullptr, "a loaded model has no languages");
    vclone_model_free(model);
  }
  vclone_free(shape);
}

// The bytes as a voice file; a voice that loads is saved and loaded again,
// unchanged.
inline void voice_file(const uint8_t *data, size_t size) {
  static fuzz::InputFile input;
  static fuzz::InputFile output;
  vclone_voice *voice = vclone_voice_load(input.write(data, size).c_str());
  if (!voice) {
    check(has_error(), "a refused voice gave no reason");
    return;
  }
  check(voice->cond_latents.dim() == 3 && voice->speaker_embedding.dim() == 3,
        "a voice's tensors are not three-dimensional");
  check(voice->digest == voice_digest(voice->cond_latents), "a voice's digest is not its own");
  check(torch::isfinite(voice->cond_latents).all().item<bool>() &&
            torch::isfinite(voice->speaker_embedding).all().item<bool>(),
        "a voice holds values that are not finite");

  output.write("", 0);
  check(vclone_voice_save(voice, output.path().c_str()) == 0, "a loaded voice does not save");
  vclone_voice *again = vclone_voice_load(output.path().c_str());
  check(again != nullptr, "a saved voice does not load");
  check(again->digest == voice->digest, "the round trip changed the digest");
  check(torch::equal(again->cond_latents, voice->cond_latents) &&
            torch::equal(again->speaker_embedding, voice->speaker_embedding),
        "the round trip changed the voice");
  vclone_voice_free(again);
  vclone_voice_free(voice);
}

}  // namespace fuzz_engine
