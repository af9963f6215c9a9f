// The sizes of every network of a model. A weight archive tells most of them
// by its tensors' shapes; what shapes cannot tell (how a width divides into
// heads, the text framing ids) comes from its "model.json" record:
//
//   {"kind": "vclone-model", "format_version": 1, "heads": 16,
//    "text_start": 261, "text_stop": 0, "conditioning_heads": 16,
//    "perceiver_heads": 8, "alignment_heads": [[26, 0], [29, 15]]}
//
// Every member is optional; an archive without the record is read with the
// trained model's values, which every default below is. alignment_heads
// (GptShape) lists [layer, head] pairs, each once; without it, every head of
// the last four layers is used.
#pragma once

#include "models/gpt/gpt_decoder.h"
#include "models/speaker_encoder/speaker_encoder.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct TensorManifest;

struct ConditioningShape {
  int64_t blocks = 6;  // attention blocks of the conditioning encoder
  int64_t heads = 16;
  int64_t perceiver_depth = 2;
  int64_t perceiver_heads = 8;
  int64_t perceiver_head_width = 64;
};

struct VocoderShape {
  int64_t channels = 512;  // of the first upsampling stage; each later one halves them
};

struct ModelShape {
  GptShape gpt;
  ConditioningShape conditioning;
  SpeakerShape speaker;
  VocoderShape vocoder;
};

// The record as JSON text, and back. from_record refuses (false, the reason
// in *error) a record that is malformed, of another kind or version, or that
// holds a member of the wrong type; members it lacks keep shape's values.
std::string model_record(const ModelShape &shape);
bool apply_model_record(const std::string &text, ModelShape &shape, std::string *error);

// Reads the shape of the archive: sizes from the tensors that fix them, the
// rest from its record (or the defaults). A tensor that is absent leaves its
// size at the default, so that binding reports it by name. false, with the
// reason in *error, for a record that cannot be read or sizes out of reason.
bool read_model_shape(TensorManifest *manifest, ModelShape &shape, std::string *error);

// Whether every size is within reason (positive, bounded, heads dividing
// their width, framing ids inside the text vocabulary, alignment heads of
// the decoder, none twice); checked before any network is built. false with
// the first fault in *error.
bool check_model_shape(const ModelShape &shape, std::string *error);

// Every size in a fixed order, then a chosen list of alignment heads (its
// length and pairs; nothing for the default), as a prepared file stores
// them, and back: false, with the reason in *error, for another count or
// sizes out of reason. Values without the list read with the default.
std::vector<int64_t> model_shape_values(const ModelShape &shape);
bool model_shape_from_values(const int64_t *values, size_t count, ModelShape &shape,
                             std::string *error);

// "name: value" lines, one per size, as `vclone inspect` prints them, and
// last "alignment_heads: [[layer, head], ...]", the heads in use.
std::string model_shape_text(const ModelShape &shape);
