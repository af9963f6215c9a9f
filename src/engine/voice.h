// A voice: what a reference recording contributes to every synthesis, kept
// so that it is computed once and can be saved without the recording.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>

struct vclone_model;

struct vclone_voice {
  at::Tensor cond_latents;       // [1, width, latents], the decoder's conditioning prefix
  at::Tensor speaker_embedding;  // [1, embedding, 1], the vocoder's speaker input
  // Of the latents' shape and values (voice_digest), set when the voice is
  // made or loaded: a model knows a voice it has seen by it, whichever
  // object or file the voice came in.
  uint64_t digest = 0;
};

// FNV-1a 64 over a voice's latents: their shape, then their float32 bytes.
uint64_t voice_digest(const at::Tensor &cond_latents);

// Reads the reference and computes both parts with the model's encoders:
// from its first 24 seconds, or with whole_recording (the original
// interface) the speaker embedding from all of it. false with the error
// recorded when the recording cannot be used.
bool compute_voice(vclone_model &model, const char *ref_wav, bool whole_recording,
                   vclone_voice &voice);

// Whether a voice fits the model's dimensions; records why not.
bool voice_fits(const vclone_model &model, const vclone_voice &voice);
// Why a voice does not fit the model's dimensions, or "" when it does.
std::string voice_misfit(const vclone_model &model, const vclone_voice &voice);
