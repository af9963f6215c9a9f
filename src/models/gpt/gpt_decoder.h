// Acoustic token model: a GPT-2 style decoder over one joint sequence of the
// conditioning latents, the text tokens and the audio codes. Its sizes come
// from the model file (GptShape); with the usual 30 layers of width 1024:
//
//   conditioning latents  32        the latent itself, no position
//   text                  n + 2     261, ids, 0      + text_pos_embedding row j
//   audio                 1 + M(+1) 1024, codes(, 1025) + mel_pos_embedding row j
//
// Pass 1 (generate_codes) samples codes with an attention cache; pass 2
// (compute_latents) runs the whole sequence again and returns the normalised
// hidden states of the audio part.
#pragma once

#include "models/layers/layers.h"

#include <ATen/core/Tensor.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/pimpl.h>

#include <ATen/core/Generator.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ReducedMatrix;
class StepThreads;

// One attention head of one layer, both counted from 0.
struct AttentionHead {
  int64_t layer = 0;
  int64_t head = 0;
  bool operator==(const AttentionHead &other) const {
    return layer == other.layer && head == other.head;
  }
};

// Every size of the decoder. The defaults are the trained model's; a model
// file may describe another (engine/model_shape.h reads it).
struct GptShape {
  int64_t layers = 30;
  int64_t width = 1024;
  int64_t heads = 16;
  int64_t inner_width = 4096;
  int64_t text_vocab = 6681;
  int64_t audio_vocab = 1026;
  int64_t text_positions = 404;
  int64_t audio_positions = 608;
  int64_t cond_latents = 32;
  int64_t text_start = 261;
  int64_t text_stop = 0;
  // The heads whose attention on the text follows the words being spoken
  // (AttentionTrace). Empty: every head of the last kDefaultAlignmentLayers
  // layers, or of every layer when there are fewer.
  std::vector<AttentionHead> alignment_heads;
  static constexpr int64_t kDefaultAlignmentLayers = 4;

  // alignment_heads, or the default when it is empty.
  std::vector<AttentionHead> alignment_heads_in_use() const;

  constexpr int64_t head_width() const { return width / heads; }
  // The audio start and stop codes are the vocabulary's last two entries.
  constexpr int64_t audio_start() const { return audio_vocab - 2; }
  constexpr int64_t audio_stop() const { return audio_vocab - 1; }
  // The text segment adds the start and stop tokens to the ids.
  constexpr int max_text_tokens() const { return static_cast<int>(text_positions - 2); }
  // Pass 2 places the audio start token, the codes and the stop token, so
  // no more codes than this can be turned into latents.
  constexpr int max_codes() const { return static_cast<int>(audio_positions - 2); }
};

// The attention of pass 1's drawing positions on the text ids, for timing
// the words. Row r belongs to code r: row 0 to the audio start token, whose
// output draws code 0, row r > 0 to the step that feeds code r - 1 back. It
// holds one float per text id (the framing tokens left out): the mean, over
// the traced heads, of that position's softmax attention weight on the id.
// Given to a generation (GenerationSetup::trace), it is filled on every path
// (the prompt pass, fused steps alone or shared with other generations,
// steps through the layers) and ends with one row per code returned. One
// generation at a time may fill it.
class AttentionTrace {
 public:
  // Traces the mean over these heads (usually GptShape::alignment_heads_in_use()).
  explicit AttentionTrace(std::vector<AttentionHead> heads);

  const std::vector<AttentionHead> &heads() const { return heads_; }
  int64_t tokens() const { return tokens_; }
  int64_t rows() const { return rows_; }
  // One past the last key position take() reads.
  int64_t text_end() const { return first_ + tokens_; }
  // rows() x tokens() floats, row-major.
  const std::vector<float> &weights() const { return weights_; }

  // ---- Filled by the decoder ----
  // Starts over for a sequence whose text ids are at key positions first ..
  // first + tokens - 1 of a decoder of `layers` layers of `heads` heads;
  // throws std::invalid_argument for a traced head outside them, a repeated
  // one or none.
  void start(int64_t first, int64_t tokens, int64_t layers, int64_t heads);
  // Whether any head of the layer is traced.
  bool traces_layer(int64_t layer) const {
    return layer >= 0 && layer < layers_ && layer_traced_[static_cast<size_t>(layer)];
  }
  // Keeps the text part of one head's attention weights (over the key
  // positions 0 .. first + tokens - 1 at least) for the current row when the
  // head is traced. Each head has a slot of its own, so the heads of one
  // step may be taken on different threads.
  void take(int64_t layer, int64_t head, const float *weights) {
    if (layer < 0 || layer >= layers_ || head < 0 || head >= heads_per_layer_) return;
    const int slot = slot_of_[static_cast<size_t>(layer * heads_per_layer_ + head)];
    if (slot < 0) return;
    const float *text = weights + first_;
    float *kept = slots_.data() + static_cast<size_t>(slot) * static_cast<size_t>(tokens_);
    for (int64_t j = 0; j < tokens_; j++) kept[j] = text[j];
    filled_[static_cast<size_t>(slot)] = 1;
  }
  // Appends the mean of the slots as the next row and empties them; a row
  // whose heads were not all taken is appended as zeros.
  void add_row();
  // Removes the last row (the one that drew the stop code).
  void drop_last_row();

 private:
  std::vector<AttentionHead> heads_;
  int64_t first_ = 0, tokens_ = 0, rows_ = 0, layers_ = 0, heads_per_layer_ = 0;
  std::vector<int> slot_of_;        // layers x heads: the head's slot, or -1
  std::vector<char> layer_traced_;  // per layer
  std::vector<float> slots_;        // a row of tokens floats per traced head
  std::vector<char> filled_;        // per slot: taken since the last row
  std::vector<float> weights_;
};

// Keys and values of one generation, one entry per layer, each
// [B, heads, S, head width].
// Entries share storage with the tensors the layers computed.
//
// With a capacity, each layer keeps its keys and values in a buffer
// [B, 16, capacity, 64] allocated at its first call, writes new positions
// into it in place, and its entries are views of the filled part; a step
// then costs no copy of the positions before it. Without one, or past it,
// entries grow by concatenation.
struct KvCache {
  std::vector<at::Tensor> keys;
  std::vector<at::Tensor> values;
  int64_t capacity = 0;
  // The type keys and values are kept in: float32, or bf16 for the reduced
  // decoders (kv_cache_type), which halves what each step reads of them.
  // The layers attend over the kept values either way.
  at::ScalarType stored = at::kFloat;
  std::vector<at::Tensor> key_buffers;
  std::vector<at::Tensor> value_buffers;
  // When set, the layers and the fused step put the attention weights of the
  // last position they run into it (B = 1). Not copied with the entries.
  AttentionTrace *trace = nullptr;
};

// How pass 1 draws its codes.
struct CodeSampling {
  float temperature = 0.75f;
  int top_k = 50;
  float top_p = 0.85f;
  float repetition_penalty = 5.0f;
  int max_codes = 602;
  // Draws from this generator; none: from libtorch's global one.
  std::optional<at::Generator> generator;

  static CodeSampling of(float temperature, int top_k, float top_p, float repetition_penalty,
                         int max_codes) {
    CodeSampling sampling;
    sampling.temperature = temperature;
    sampling.top_k = top_k;
    sampling.top_p = top_p;
    sampling.repetition_penalty = repetition_penalty;
    sampling.max_codes = max_codes;
    return sampling;
  }
};

// Receives, in order, the final_norm state (width floats, valid during the
// call) of every position a code is drawn from: the audio start token, then
// each code fed back. Row r of them is row r of the latents pass 2 would
// return. Returning false stops the generation before the next code.
using StateObserver = std::function<bool(int64_t row, const float *state)>;

// Where pass 1's single-position steps run. Without one, a generation runs
// a fused step of its own; a batch (the engine's DecodeBatch) shares each
// step among concurrent generations, reading every weight once for all.
class StepSource {
 public:
  virtual ~StepSource() = default;
  // Runs the step for x (width floats) at the cache's next position, extends
  // the cache and points *logits (audio vocabulary) and *state (width) at this
  // generation's results, valid until its next call. false when this source
  // cannot continue the cache; the caller then runs the layers itself.
  virtual bool step(const float *x, KvCache &cache, const float **logits, const float **state) = 0;
  // Runs fn while no step of another generation runs: the decoder's workers
  // and layers are then the caller's (the prompt pass, pass 2).
  virtual void exclusive(const std::function<void()> &fn) = 0;
  // Brackets work of the caller's own between its steps (the observer), so
  // that the steps of others need not wait for it.
  virtual void step_away() {}
  virtual void step_back() {}
};

// What a generation is given besides its inputs and how it draws; each member
// is optional.
struct GenerationSetup {
  // Shown every state (when set).
  StateObserver observe;
  // Tells whether observe ended the generation (when given).
  bool *stopped = nullptr;
  // How many threads share the fused step (0: the decoder's count).
  int threads = 0;
  // The layers' keys and values for cond_latents, from conditioning_cache:
  // only the text and the audio start token then pass through the layers.
  const KvCache *conditioning = nullptr;
  // Runs the steps and lends the decoder for the rest (none: a fused step of
  // the generation's own).
  StepSource *source = nullptr;
  // Receives the attention on the text of every position a code is drawn
  // from, restarted for this generation.
  AttentionTrace *trace = nullptr;
};

// A learned table of position vectors.
class LearnedPosEmbeddingImpl : public torch::nn::Module {
 public:
  LearnedPosEmbeddingImpl(int32_t positions, int32_t width, InitialValues init);

  // Rows 0 .. length - 1 as [1, length, width].
  at::Tensor forward(int length);
  // One row as [1, 1, width].
  at::Tensor embed_position(int position);

  Embedding emb{nullptr};
};
TORCH_MODULE(LearnedPosEmbedding);

// y = x W^T + b with W [out, in], as Linear (its initial values too), with
// the decoder's own products.
class DenseImpl : public torch::nn::Module {
 public:
  DenseImpl(int64_t in_features, int64_t out_features, InitialValues init);
  at::Tensor forward(const at::Tensor &x);

  at::Tensor weight;
  at::Tensor bias;
  // When set (decoder_precision.h), forward reads W from here; weight may
  // then be released to an empty tensor.
  std::shared_ptr<ReducedMatrix> reduced;
};
TORCH_MODULE(Dense);

// One pre-norm transformer layer: causal self-attention and a tanh-GELU MLP.
class GPT2LayerImpl : public torch::nn::Module {
 public:
  // layer_index selects this layer's entry in a KvCache.
  GPT2LayerImpl(int32_t layer_index, const GptShape &shape,
                InitialValues init = InitialValues::kDrawn);

  // x: [B, T, width] -> [B, T, width]. With a cache, attends over the cached
  // positions too and appends this call's keys and values.
  at::Tensor forward(at::Tensor x, KvCache *cache);

  int32_t layer_index;
  int64_t width;
  int64_t heads;
  LayerNorm ln_1{nullptr};
  LayerNorm ln_2{nullptr};
  Dense c_attn{nullptr};
  Dense c_proj{nullptr};
  Dense c_fc{nullptr};
  Dense c_proj_mlp{nullptr};
};
TORCH_MODULE(GPT2Layer);

class GPTDecoderImpl : public torch::nn::Module {
 public:
  explicit GPTDecoderImpl(InitialValues init = InitialValues::kDrawn);
  explicit GPTDecoderImpl(const GptShape &shape, InitialValues init = InitialValues::kDrawn);

  // The sizes this decoder was built with.
  const GptShape shape;

  // The layers and gpt_ln_f. x: [B, T, width] -> [B, T, width]. With a
  // cache, continues the sequence the cache holds.
  at::Tensor run_layers(at::Tensor x, KvCache *cache);

  // Pass 1. cond_latents [1, width, cond_latents], text_tokens int64 [1, n] -> codes
  // int64 [1, M], without the stop token. Draws at least one code and at most
  // max_codes, but never more than shape.max_codes(); the progress lines report
  // against that effective limit.
  at::Tensor generate_codes(at::Tensor cond_latents, at::Tensor text_tokens, float temperature,
                            int top_k, float top_p, float repetition_penalty, int max_codes);

  // Pass 1 as above, drawing as `sampling` says, with what `setup` gives.
  at::Tensor generate_codes(at::Tensor cond_latents, at::Tensor text_tokens,
                            const CodeSampling &sampling, const GenerationSetup &setup = {});

  // The layers' keys and values for the conditioning positions alone. They
  // depend on the voice only (causal attention, and no position embedding
  // there), so a voice that speaks again skips a third of the prompt pass.
  KvCache conditioning_cache(at::Tensor cond_latents);

  // Pass 2. -> latents [1, M - 3, width]: the final_norm states at the audio
  // start token and at codes 0 .. M - 5.
  at::Tensor compute_latents(at::Tensor cond_latents, at::Tensor text_tokens, at::Tensor codes);

  // Draws one code from logits [audio vocabulary] after the processing chain of
  // process_logits (sampling.h). history is the codes drawn so far.
  static int sample_next_code(at::Tensor logits, float temperature, int top_k, float top_p,
                              float repetition_penalty, const std::vector<int32_t> &history,
                              std::optional<at::Generator> generator = std::nullopt);

  // Conditioning latents followed by the text segment: [1, latents + n + 2, width].
  at::Tensor embed_prefix(at::Tensor cond_latents, at::Tensor text_tokens);
  // One audio token at an audio position: [1, 1, width].
  at::Tensor embed_audio_token(int64_t token, int position);
  // mel_head logits [audio vocabulary] of the last position of run_layers output h.
  at::Tensor next_code_logits(at::Tensor h);

  // Compute threads of this decoder's passes: its workers' count, and the
  // calling thread's libtorch count during a pass. 0 (the default): libtorch's
  // count at the time of the pass.
  void set_threads(int threads);
  int threads() const;
  // The decoder's workers with `threads` threads (the caller's included),
  // started on first use and kept while the decoder lives: one set for every
  // pass of this decoder at its count. Its passes must not overlap.
  StepThreads &workers(int threads);

  // Pass 1 runs every step after the prefix through FusedDecodeStep
  // (fused_decode_step.h). Off, the steps go through run_layers and
  // next_code_logits, the reference the fused step is checked against.
  bool fused_decode = true;
  // A reduced decoder's generations keep their keys and values in bf16
  // (kv_cache_type, decoder_precision.h); set, in float32, as f32 does, so
  // that tests can compare the two.
  bool float32_cache = false;

  Embedding text_embedding{nullptr};
  Embedding mel_embedding{nullptr};
  LearnedPosEmbedding text_pos_embedding{nullptr};
  LearnedPosEmbedding mel_pos_embedding{nullptr};
  torch::nn::ModuleList gpt{nullptr};
  LayerNorm gpt_ln_f{nullptr};
  LayerNorm final_norm{nullptr};
  Linear text_head{nullptr};
  // A Dense rather than a Linear (same parameters, same initial draws), so
  // that every caller of mel_head reads its reduced weight once one is set.
  Dense mel_head{nullptr};

 private:
  int threads_ = 0;
  std::vector<std::shared_ptr<StepThreads>> workers_;
};
TORCH_MODULE(GPTDecoder);
