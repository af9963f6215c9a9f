/*
 * Works out the sizes of every network of a model from a weight archive, and turns them into and
 * back from the archive's JSON record, a flat list of integers and printable text.
 * read_model_shape first checks the optional record and applies it over the defaults. TensorSizes
 * then overwrites each size that a tensor's shape fixes, refusing any size that contradicts a
 * member the record sets explicitly, and check_model_shape runs last. named_sizes is the one table
 * of names and fields that the record, the integer list and the text all walk in the same order.
 * Each reader puts the reason it refuses into *error, when that pointer is given, and returns
 * false.
 */
#include "engine/model_shape.h"

#include "archive/manifest.h"

#include <caffe2/serialize/inline_container.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <utility>
#include <vector>

namespace {

// The member read_record looks up in the archive; its name also starts every record error message.
constexpr const char *kRecord = "model.json";
constexpr const char *kAlignmentHeads = "alignment_heads";
constexpr const char *kKind = "vclone-model";
// The only format_version apply_model_record accepts, and the one model_record writes.
constexpr int kFormat = 1;

// Upper bounds of reason: far above any model of this kind, low enough that
// building the networks cannot ask for more memory than a machine has.
constexpr int64_t kMaxLayers = 256;
constexpr int64_t kMaxWidth = 16384;
// 1 << 20 is 1048576 ids and 1 << 16 is 65536 positions; check_model_shape also bounds inner_width
// at 8 x kMaxWidth and head counts by the width itself.
constexpr int64_t kMaxVocabulary = 1 << 20;
constexpr int64_t kMaxPositions = 1 << 16;
constexpr int64_t kMaxChannels = 1 << 14;

// Every size, named as the record and `vclone inspect` name it.
std::vector<std::pair<const char *, int64_t *>> named_sizes(ModelShape &s) {
  // The pointers aim into s, so s must be writable and must outlive the vector; callers holding a
  // const shape copy it first. model_shape_values and model_shape_from_values depend on this order
  // and on its count of 27, so inserting or moving an entry changes how stored values are read.
  return {{"layers", &s.gpt.layers},
          {"width", &s.gpt.width},
          {"heads", &s.gpt.heads},
          {"inner_width", &s.gpt.inner_width},
          {"text_vocab", &s.gpt.text_vocab},
          {"audio_vocab", &s.gpt.audio_vocab},
          {"text_positions", &s.gpt.text_positions},
          {"audio_positions", &s.gpt.audio_positions},
          {"cond_latents", &s.gpt.cond_latents},
          {"text_start", &s.gpt.text_start},
          {"text_stop", &s.gpt.text_stop},
          {"conditioning_blocks", &s.conditioning.blocks},
          {"conditioning_heads", &s.conditioning.heads},
          {"perceiver_depth", &s.conditioning.perceiver_depth},
          {"perceiver_heads", &s.conditioning.perceiver_heads},
          {"perceiver_head_width", &s.conditioning.perceiver_head_width},
          {"speaker_channels_1", &s.speaker.channels[0]},
          {"speaker_channels_2", &s.speaker.channels[1]},
          {"speaker_channels_3", &s.speaker.channels[2]},
          {"speaker_channels_4", &s.speaker.channels[3]},
          {"speaker_blocks_1", &s.speaker.blocks[0]},
          {"speaker_blocks_2", &s.speaker.blocks[1]},
          {"speaker_blocks_3", &s.speaker.blocks[2]},
          {"speaker_blocks_4", &s.speaker.blocks[3]},
          {"speaker_attention", &s.speaker.attention},
          {"speaker_embedding", &s.speaker.embedding},
          {"vocoder_channels", &s.vocoder.channels}};
}

// The shape of a tensor of the archive; empty when absent.
std::vector<int64_t> shape_of(TensorManifest *manifest, const std::string &name) {
  auto found = manifest->entries.find(name);
  return found == manifest->entries.end() ? std::vector<int64_t>() : found->second.shape;
}

std::string sizes_text(const std::vector<int64_t> &sizes) {
  std::string text = "[";
  // Formats a shape for messages, e.g. "[1024, 512]"; an empty shape gives "[]".
  for (size_t i = 0; i < sizes.size(); i++) text += (i ? ", " : "") + std::to_string(sizes[i]);
  return text + "]";
}

// How many of name(0), name(1), ... the archive holds, counting from 0.
int64_t count_present(TensorManifest *manifest, const std::function<std::string(int64_t)> &name) {
  // Counting stops at the first gap: with h.0, h.1 and h.3 present the result is 2. It also stops
  // at kMaxLayers + 1, and check_model_shape refuses that count.
  int64_t count = 0;
  while (count <= kMaxLayers && manifest->entries.count(name(count))) count++;
  return count;
}

// Reads sizes from the tensors, refusing one that disagrees with what the
// record set explicitly.
class TensorSizes {
 public:
  // record_ is held by reference, so the JSON must outlive this object, as the local in
  // read_model_shape does.
  TensorSizes(TensorManifest *manifest, const nlohmann::json &record, std::string *error)
      : manifest_(manifest), record_(record), error_(error) {}

  // field = dimension `dim` of tensor `name`, when present; `key` names the
  // record's member for the same size.
  bool take(const char *key, const std::string &name, size_t dim, int64_t &field) {
    const std::vector<int64_t> sizes = shape_of(manifest_, name);
    // An absent tensor (empty shape) or one with no dimension dim leaves field at its record or
    // default value, so that binding later names the missing tensor.
    if (sizes.size() <= dim) return true;
    return agree(key, name, sizes, sizes[dim], field);
  }

  // field = a count of tensors present, when any is.
  bool count(const char *key, const std::function<std::string(int64_t)> &name, int64_t &field) {
    const int64_t found = count_present(manifest_, name);
    // With no tensor at index 0, the field keeps its value.
    if (found == 0) return true;
    // In read_model_shape the record has already passed apply_model_record, which requires every
    // named size to be an integer, so get meets only integers here.
    if (record_.contains(key) && record_[key].get<int64_t>() != found) {
      if (error_)
        *error_ = std::string(kRecord) + " says " + key + " " + record_[key].dump() +
                  ", but the archive has " + std::to_string(found) + " (" + name(0) + " ...)";
      return false;
    }
    field = found;
    return true;
  }

  // A value the record does not name is taken as it is; one it names must be equal. E.g. a
  // text_embedding.weight of [8000, 1024] agrees with "width": 1024 and is refused against
  // "width": 512. field is written only after the check passes.
  bool agree(const char *key, const std::string &name, const std::vector<int64_t> &sizes,
             int64_t value, int64_t &field) {
    if (record_.contains(key) && record_[key].get<int64_t>() != value) {
      if (error_)
        *error_ = name + " has shape " + sizes_text(sizes) + ", but " + kRecord + " says " + key +
                  " " + record_[key].dump();
      return false;
    }
    field = value;
    return true;
  }

 private:
  TensorManifest *manifest_;
  const nlohmann::json &record_;
  std::string *error_;
};

// Rows of text_embedding give text_vocab and its columns give width. heads, text_start, text_stop
// and alignment_heads come from no tensor, so they keep the record's or the default values.
bool read_gpt_sizes(TensorSizes &t, GptShape &g) {
  const std::string p = "gpt.";
  return t.take("text_vocab", p + "text_embedding.weight", 0, g.text_vocab) &&
         t.take("width", p + "text_embedding.weight", 1, g.width) &&
         t.take("audio_vocab", p + "mel_embedding.weight", 0, g.audio_vocab) &&
         t.take("text_positions", p + "text_pos_embedding.emb.weight", 0, g.text_positions) &&
         t.take("audio_positions", p + "mel_pos_embedding.emb.weight", 0, g.audio_positions) &&
         t.take("cond_latents", p + "conditioning_perceiver.latents", 0, g.cond_latents) &&
         // The layer matrices are stored [in, out].
         t.take("inner_width", p + "gpt.h.0.mlp.c_fc.weight", 1, g.inner_width) &&
         t.count(
             "layers", [&](int64_t i) { return p + "gpt.h." + std::to_string(i) + ".ln_1.weight"; },
             g.layers);
}

// Block and depth counts come from counting tensors; conditioning_heads and perceiver_heads come
// only from the record or the defaults.
bool read_conditioning_sizes(TensorSizes &t, TensorManifest *manifest, ConditioningShape &c,
                             std::string *error) {
  const std::string p = "gpt.conditioning_encoder.attn.";
  const std::string q = "gpt.conditioning_perceiver.layers.";
  if (!t.count(
          "conditioning_blocks", [&](int64_t i) { return p + std::to_string(i) + ".qkv.weight"; },
          c.blocks) ||
      !t.count(
          "perceiver_depth", [&](int64_t i) { return q + std::to_string(i) + ".0.to_q.weight"; },
          c.perceiver_depth))
    return false;
  // to_q gives heads x head width together; the record says how it divides.
  const std::vector<int64_t> to_q = shape_of(manifest, q + "0.0.to_q.weight");
  // Skipped when to_q is absent or perceiver_heads is not positive, which avoids dividing by zero;
  // check_model_shape then refuses a non-positive head count, and the head width keeps its earlier
  // value.
  if (to_q.size() == 2 && c.perceiver_heads > 0) {
    int64_t width = 0;
    // An explicit perceiver_head_width in the record is compared first, so a mismatch with the
    // record is reported before a remainder is.
    if (!t.agree("perceiver_head_width", q + "0.0.to_q.weight", to_q, to_q[0] / c.perceiver_heads,
                 width))
      return false;
    // Integer division hides a remainder: 512 rows over 8 heads give 64, and 64 x 8 = 512 passes,
    // while 500 rows give 62, and 62 x 8 = 496 is refused.
    if (width * c.perceiver_heads != to_q[0]) {
      if (error)
        *error = "perceiver_heads " + std::to_string(c.perceiver_heads) + " does not divide the " +
                 std::to_string(to_q[0]) + " rows of " + q + "0.0.to_q.weight";
      return false;
    }
    // agree wrote only into the local width; c changes once both checks have passed.
    c.perceiver_head_width = width;
  }
  return true;
}

// The archive names the stages layer1 to layer4, which are stored at indices 0 to 3. A stage's
// channels are dim 0 of its first block's conv1, and its block count is how many conv1 tensors run
// on from index 0.
bool read_speaker_sizes(TensorSizes &t, SpeakerShape &s) {
  const std::string p = "hifigan_decoder.speaker_encoder.";
  for (size_t stage = 0; stage < 4; stage++) {
    const std::string layer = p + "layer" + std::to_string(stage + 1) + ".";
    const std::string n = std::to_string(stage + 1);
    if (!t.take(("speaker_channels_" + n).c_str(), layer + "0.conv1.weight", 0,
                s.channels[stage]) ||
        !t.count(("speaker_blocks_" + n).c_str(),
                 [&](int64_t i) { return layer + std::to_string(i) + ".conv1.weight"; },
                 s.blocks[stage]))
      return false;
  }
  return t.take("speaker_attention", p + "attention.0.weight", 0, s.attention) &&
         t.take("speaker_embedding", p + "fc.weight", 0, s.embedding);
}

bool read_vocoder_sizes(TensorSizes &t, TensorManifest *manifest, VocoderShape &v) {
  // The plain weight is read when present; otherwise the weight-normalised form's original1, which
  // keeps the weight's full shape. If neither exists, take leaves the default.
  const std::string base = "hifigan_decoder.waveform_decoder.conv_pre";
  const std::string plain = base + ".weight";
  return t.take(
      "vocoder_channels",
      manifest->entries.count(plain) ? plain : base + ".parametrizations.weight.original1", 0,
      v.channels);
}

// Inclusive at both ends: for layers, 1 and 256 pass, while 0 and 257 fail; 257 is where a capped
// count_present lands.
bool positive_within(const char *name, int64_t value, int64_t bound, std::string *error) {
  if (value >= 1 && value <= bound) return true;
  if (error)
    *error = std::string(name) + " is " + std::to_string(value) + ", must be 1 to " +
             std::to_string(bound);
  return false;
}

bool divides(const char *heads_name, int64_t heads, const char *width_name, int64_t width,
             std::string *error) {
  // heads > 0 is tested first, so a zero count never reaches the modulo. A width of 1024 with 16
  // heads passes; with 12 heads it leaves 4 and fails.
  if (heads > 0 && width % heads == 0) return true;
  if (error)
    *error = std::string(heads_name) + " " + std::to_string(heads) + " does not divide " +
             width_name + " " + std::to_string(width);
  return false;
}

std::string pair_text(const AttentionHead &h) {
  return "[" + std::to_string(h.layer) + ", " + std::to_string(h.head) + "]";
}

// An empty list stands for the default; a chosen one names heads of the
// decoder, each once.
bool alignment_heads_fit(const GptShape &g, std::string *error) {
  const std::vector<AttentionHead> &heads = g.alignment_heads;
  if (heads.empty()) return true;
  auto refuse = [&](const std::string &why) {
    if (error) *error = std::string(kAlignmentHeads) + ": " + why;
    return false;
  };
  // Reached only after check_model_shape has bounded layers and heads, so all is at most 256 x
  // 16384. A list longer than all must repeat an entry or leave the decoder, so it is refused
  // before seen is allocated.
  const int64_t all = g.layers * g.heads;
  if (static_cast<int64_t>(heads.size()) > all)
    return refuse(std::to_string(heads.size()) + " entries, but the decoder has " +
                  std::to_string(all) + " heads (" + std::to_string(g.layers) + " layers of " +
                  std::to_string(g.heads) + ")");
  std::vector<char> seen(static_cast<size_t>(all), 0);
  for (size_t i = 0; i < heads.size(); i++) {
    const AttentionHead &h = heads[i];
    if (h.layer < 0 || h.layer >= g.layers || h.head < 0 || h.head >= g.heads)
      return refuse("entry " + std::to_string(i) + " " + pair_text(h) +
                    " is outside the decoder's " + std::to_string(g.layers) + " layers of " +
                    std::to_string(g.heads) + " heads");
    // There is one slot per head, indexed by layer x heads + head: with 30 layers of 16 heads,
    // [29, 15] is slot 479, the last of 480.
    char &mark = seen[static_cast<size_t>(h.layer * g.heads + h.head)];
    if (mark) return refuse("entry " + std::to_string(i) + " " + pair_text(h) + " is listed twice");
    mark = 1;
  }
  return true;
}

bool read_record(TensorManifest *manifest, nlohmann::json &record, std::string *error) {
  record = nlohmann::json::object();
  // Without a reader or a model.json, the record stays an empty object, which read_model_shape
  // takes as nothing to apply.
  if (!manifest->reader || !manifest->reader->hasRecord(kRecord)) return true;
  auto [data, size] = manifest->reader->getRecord(kRecord);
  const char *text = static_cast<const char *>(data.get());
  ModelShape ignored;
  // Checked on a throwaway shape, because apply_model_record may write some members before
  // refusing. Once it passes, the throwing parse below meets only text that parses.
  if (!apply_model_record(std::string(text, text + size), ignored, error)) return false;
  record = nlohmann::json::parse(text, text + size);
  return true;
}

}  // namespace

std::string model_record(const ModelShape &shape) {
  // named_sizes needs writable fields, hence the copy; its values are only read.
  ModelShape copy = shape;
  // Every named size is written, defaults included. When the archive is read back, each size is
  // therefore compared with the tensors that fix it.
  nlohmann::json record = {{"kind", kKind}, {"format_version", kFormat}};
  for (const auto &[name, value] : named_sizes(copy)) record[name] = *value;
  // Absent, the default applies; a list is written only when one was chosen.
  if (!shape.gpt.alignment_heads.empty()) {
    nlohmann::json heads = nlohmann::json::array();
    for (const AttentionHead &h : shape.gpt.alignment_heads) heads.push_back({h.layer, h.head});
    record[kAlignmentHeads] = heads;
  }
  return record.dump();
}

bool apply_model_record(const std::string &text, ModelShape &shape, std::string *error) {
  // With exceptions off, bad text parses to a discarded value that is not an object, so it is
  // refused below instead of throwing.
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  auto fail = [&](const std::string &why) {
    if (error) *error = std::string(kRecord) + ": " + why;
    return false;
  };
  if (!record.is_object() || record.value("kind", std::string()) != kKind)
    return fail(std::string("not a record of kind \"") + kKind + "\"");
  // find, not operator[]: on a const object a missing member is undefined.
  const auto version = record.find("format_version");
  if (version == record.end() || !version->is_number_integer() ||
      version->get<int64_t>() != kFormat)
    return fail("format version " + (version == record.end() ? "none" : version->dump()) +
                "; this library reads version " + std::to_string(kFormat));
  // Members are written into shape as they pass, so a later refusal leaves the earlier ones
  // applied; callers that need shape unchanged pass a copy, as read_record does. Keys other than
  // the named sizes, kind, format_version and alignment_heads are ignored.
  for (const auto &[name, value] : named_sizes(shape)) {
    if (!record.contains(name)) continue;
    const nlohmann::json &member = record[name];
    if (!member.is_number_integer()) return fail(std::string(name) + " is not an integer");
    *value = member.get<int64_t>();
  }
  const auto heads = record.find(kAlignmentHeads);
  if (heads != record.end()) {
    // Whether the pairs fit the layers is checked with the other sizes, once
    // the tensors have told how many there are.
    if (!heads->is_array()) return fail(std::string(kAlignmentHeads) + " is not a list");
    // Refused because the default is expressed by leaving the member out, and model_record writes
    // the member only for a chosen list.
    if (heads->empty()) return fail(std::string(kAlignmentHeads) + " is empty");
    std::vector<AttentionHead> read;
    for (size_t i = 0; i < heads->size(); i++) {
      const nlohmann::json &pair = (*heads)[i];
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
          !pair[1].is_number_integer())
        return fail(std::string(kAlignmentHeads) + " entry " + std::to_string(i) + " (" +
                    pair.dump() + ") is not a [layer, head] pair of integers");
      read.push_back({pair[0].get<int64_t>(), pair[1].get<int64_t>()});
    }
    // Replaces any list shape already held instead of adding to it.
    shape.gpt.alignment_heads = std::move(read);
  }
  return true;
}

bool read_model_shape(TensorManifest *manifest, ModelShape &shape, std::string *error) {
  nlohmann::json record;
  if (!read_record(manifest, record, error)) return false;
  // The result is ignored and no error is passed, since read_record has just accepted this same
  // record; dump serialises the parsed object again for it.
  if (!record.empty()) apply_model_record(record.dump(), shape, nullptr);
  TensorSizes sizes(manifest, record, error);
  // Tensor sizes then override the record's. The chain stops at the first refusal, leaving that
  // step's reason in *error. Conditioning runs after the record is applied because it divides by
  // the record's perceiver_heads.
  return read_gpt_sizes(sizes, shape.gpt) &&
         read_conditioning_sizes(sizes, manifest, shape.conditioning, error) &&
         read_speaker_sizes(sizes, shape.speaker) &&
         read_vocoder_sizes(sizes, manifest, shape.vocoder) && check_model_shape(shape, error);
}

bool check_model_shape(const ModelShape &shape, std::string *error) {
  const GptShape &g = shape.gpt;
  const ConditioningShape &c = shape.conditioning;
  const SpeakerShape &s = shape.speaker;
  // heads and conditioning_heads may be at most width, and divides then narrows them to exact
  // divisors.
  bool fits = positive_within("layers", g.layers, kMaxLayers, error) &&
              positive_within("width", g.width, kMaxWidth, error) &&
              positive_within("heads", g.heads, g.width, error) &&
              divides("heads", g.heads, "width", g.width, error) &&
              positive_within("inner_width", g.inner_width, 8 * kMaxWidth, error) &&
              positive_within("text_vocab", g.text_vocab, kMaxVocabulary, error) &&
              positive_within("audio_vocab", g.audio_vocab, kMaxVocabulary, error) &&
              positive_within("text_positions", g.text_positions, kMaxPositions, error) &&
              positive_within("audio_positions", g.audio_positions, kMaxPositions, error) &&
              positive_within("cond_latents", g.cond_latents, kMaxPositions, error) &&
              positive_within("conditioning_blocks", c.blocks, kMaxLayers, error) &&
              positive_within("conditioning_heads", c.heads, g.width, error) &&
              divides("conditioning_heads", c.heads, "width", g.width, error) &&
              positive_within("perceiver_depth", c.perceiver_depth, kMaxLayers, error) &&
              positive_within("perceiver_heads", c.perceiver_heads, kMaxWidth, error) &&
              positive_within("perceiver_head_width", c.perceiver_head_width, kMaxWidth, error) &&
              positive_within("speaker_attention", s.attention, kMaxChannels, error) &&
              positive_within("speaker_embedding", s.embedding, kMaxChannels, error) &&
              positive_within("vocoder_channels", shape.vocoder.channels, kMaxChannels, error);
  // Runs only while fits holds, so the first failing stage's message stays in *error.
  for (size_t i = 0; fits && i < 4; i++)
    fits = positive_within("speaker stage channels", s.channels[i], kMaxChannels, error) &&
           positive_within("speaker stage blocks", s.blocks[i], kMaxLayers, error);
  if (!fits) return false;
  auto refuse = [&](const std::string &why) {
    if (error) *error = why;
    return false;
  };
  // Start and stop codes are the audio vocabulary's last two; at least one
  // code must remain, and pass 2 needs room for the framing tokens.
  if (g.audio_vocab < 3) return refuse("audio_vocab " + std::to_string(g.audio_vocab) + " < 3");
  if (g.text_positions < 3 || g.audio_positions < 6)
    return refuse("text_positions must be at least 3 and audio_positions at least 6");
  for (auto [name, id] : {std::pair<const char *, int64_t>{"text_start", g.text_start},
                          std::pair<const char *, int64_t>{"text_stop", g.text_stop}})
    if (id < 0 || id >= g.text_vocab)
      return refuse(std::string(name) + " " + std::to_string(id) +
                    " is outside the text vocabulary (0 to " + std::to_string(g.text_vocab - 1) +
                    ")");
  // Relies on the checks above for positive layers and heads. The vocoder check below asks for a
  // multiple of 16 = 2^4 so that all four halvings stay whole: 512 gives 256, 128, 64 and 32.
  if (!alignment_heads_fit(g, error)) return false;
  // The vocoder halves its channels at each of its four stages.
  if (shape.vocoder.channels % 16 != 0)
    return refuse("vocoder_channels " + std::to_string(shape.vocoder.channels) +
                  " is no multiple of 16");
  return true;
}

// The values: every named size, then, for a chosen list of alignment heads,
// its length and its pairs. Files written before the list existed end after
// the sizes, and read with the default.
std::vector<int64_t> model_shape_values(const ModelShape &shape) {
  // The copy only lets named_sizes hand out pointers; the values are read and not changed.
  ModelShape copy = shape;
  std::vector<int64_t> values;
  for (const auto &[name, value] : named_sizes(copy)) values.push_back(*value);
  const std::vector<AttentionHead> &heads = shape.gpt.alignment_heads;
  if (!heads.empty()) {
    // With the default list nothing follows the 27 sizes. A list [[26, 0], [29, 15]] adds 2, 26,
    // 0, 29, 15, for 32 values.
    values.push_back(static_cast<int64_t>(heads.size()));
    for (const AttentionHead &h : heads) {
      values.push_back(h.layer);
      values.push_back(h.head);
    }
  }
  return values;
}

bool model_shape_from_values(const int64_t *values, size_t count, ModelShape &shape,
                             std::string *error) {
  ModelShape read;
  auto sizes = named_sizes(read);
  const size_t named = sizes.size();
  // After the sizes: nothing, or a length k >= 1 and k pairs.
  const size_t extra = count > named ? count - named : 0;
  // Any values after the sizes must be an odd count whose first value is the pair count. For 32
  // values there are 5 extra, and (5 - 1) / 2 = 2 must equal values[27]. A single extra value is
  // always refused, since its length would have to be 0, which model_shape_values never writes.
  const bool whole = count == named || (count > named && extra % 2 == 1 && values[named] >= 1 &&
                                        static_cast<uint64_t>(values[named]) == (extra - 1) / 2);
  if (!whole) {
    if (error)
      *error = "the model's shape has " + std::to_string(count) + " sizes; this library reads " +
               std::to_string(named) + ", or " + std::to_string(named) +
               " with a list of alignment heads after them";
    return false;
  }
  // read starts from the defaults, and every named size is overwritten. alignment_heads starts
  // empty, so values without a list read with the default heads.
  for (size_t i = 0; i < named; i++) *sizes[i].second = values[i];
  // Pairs start just after the length; the whole test has already made their count match it.
  for (size_t i = named + 1; i + 1 < count; i += 2)
    read.gpt.alignment_heads.push_back({values[i], values[i + 1]});
  // shape is assigned only after the check, so on refusal the caller's shape is unchanged.
  if (!check_model_shape(read, error)) return false;
  shape = read;
  return true;
}

std::string model_shape_text(const ModelShape &shape) {
  ModelShape copy = shape;
  std::string text;
  for (const auto &[name, value] : named_sizes(copy))
    text += std::string(name) + ": " + std::to_string(*value) + "\n";
  // The heads in use, default or chosen, as the record would list them.
  text += std::string(kAlignmentHeads) + ": [";
  // Unlike the record and the values, the text lists the default heads when no list was chosen.
  const std::vector<AttentionHead> heads = shape.gpt.alignment_heads_in_use();
  for (size_t i = 0; i < heads.size(); i++) text += (i ? ", " : "") + pair_text(heads[i]);
  return text + "]\n";
}
