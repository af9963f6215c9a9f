// A voice between voices: the weighted mean of their conditioning latents and
// speaker embeddings. No network runs; the model, when given, only says which
// dimensions the voices must have, so that a mix is refused here rather than
// on its first synthesis.
#include "engine/engine.h"
#include "engine/guarded.h"
#include "engine/voice.h"
#include "vclone.h"

#include <torch/types.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The weights divided by their sum; empty with the error recorded when one is
// unusable. Double, so that a mix of a voice with itself gives it back
// exactly and huge weights cannot overflow the sum.
std::vector<double> normalized_weights(const float *weights, int32_t n) {
  std::vector<double> chosen(static_cast<size_t>(n), 1.0);
  if (weights) {
    for (int32_t i = 0; i < n; i++) {
      if (!std::isfinite(weights[i]) || !(weights[i] > 0.0f)) {
        set_last_error("vclone_voice_mix: weight %d is %g; weights must be finite and above zero",
                       static_cast<int>(i), static_cast<double>(weights[i]));
        return {};
      }
      chosen[static_cast<size_t>(i)] = weights[i];
    }
  }
  double sum = 0.0;
  for (double w : chosen) sum += w;
  for (double &w : chosen) w /= sum;
  return chosen;
}

// Why `voice` has other dimensions than `first`, or "" when it has the same.
std::string shape_mismatch(const vclone_voice &first, const vclone_voice &voice) {
  if (first.cond_latents.sizes() == voice.cond_latents.sizes() &&
      first.speaker_embedding.sizes() == voice.speaker_embedding.sizes())
    return "";
  std::ostringstream text;
  text << "latents " << voice.cond_latents.sizes() << ", speaker embedding "
       << voice.speaker_embedding.sizes() << "; voice 0 has " << first.cond_latents.sizes()
       << " and " << first.speaker_embedding.sizes();
  return text.str();
}

// sum of weight[i] * part(voice[i]), computed in double and stored as float32
// like every other voice.
template <typename Part>
at::Tensor weighted_mean(const vclone_voice *const *voices, const std::vector<double> &weights,
                         Part part) {
  at::Tensor sum;
  for (size_t i = 0; i < weights.size(); i++) {
    at::Tensor term = part(*voices[i]).to(at::kDouble) * weights[i];
    sum = i == 0 ? term : sum + term;
  }
  return sum.to(at::kFloat).contiguous();
}

}  // namespace

extern "C" {

VCLONE_API vclone_voice *vclone_voice_mix(vclone_model *model, const vclone_voice *const *voices,
                                          const float *weights, int32_t n) {
  if (!voices || n < 1) {
    if (!voices)
      set_last_error("vclone_voice_mix: no voices to mix (voices is NULL)");
    else
      set_last_error("vclone_voice_mix: no voices to mix (n is %d)", static_cast<int>(n));
    return nullptr;
  }
  for (int32_t i = 0; i < n; i++) {
    if (!voices[i]) {
      set_last_error("vclone_voice_mix: voice %d is NULL", static_cast<int>(i));
      return nullptr;
    }
  }
  return guarded("Mixing voices", static_cast<vclone_voice *>(nullptr), [&]() -> vclone_voice * {
    const std::vector<double> chosen = normalized_weights(weights, n);
    if (chosen.empty()) return nullptr;
    for (int32_t i = 0; i < n; i++) {
      const std::string misfit =
          model ? voice_misfit(*model, *voices[i]) : shape_mismatch(*voices[0], *voices[i]);
      if (!misfit.empty()) {
        set_last_error("vclone_voice_mix: voice %d does not fit %s: %s", static_cast<int>(i),
                       model ? "this model" : "voice 0", misfit.c_str());
        return nullptr;
      }
    }
    torch::NoGradGuard no_grad;
    auto voice = std::make_unique<vclone_voice>();
    voice->cond_latents =
        weighted_mean(voices, chosen, [](const vclone_voice &v) { return v.cond_latents; });
    voice->speaker_embedding =
        weighted_mean(voices, chosen, [](const vclone_voice &v) { return v.speaker_embedding; });
    voice->digest = voice_digest(voice->cond_latents);
    return voice.release();
  });
}

}  // extern "C"
