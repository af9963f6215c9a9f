#include "models/gpt/gpt_decoder.h"

#include "kernels/compute_threads.h"
#include "kernels/float_matmul.h"
#include "kernels/reduced_kernels.h"
#include "kernels/step_threads.h"

#include <ATen/Parallel.h>
#include <torch/nn/functional/activation.h>
#include <torch/types.h>

#include <algorithm>
#include <cmath>

namespace {

// Blocked scores get a large finite value rather than -inf, so a softmax row
// can never be all -inf and turn into NaNs.
constexpr double kBlockedScore = -1e9;

// Writes fresh [B, 16, T, 64] after the `held` positions of this layer's
// buffer and makes the cache entry the view of all filled positions.
at::Tensor append_in_place(std::vector<at::Tensor> &buffers, std::vector<at::Tensor> &entries,
                           size_t slot, int64_t held, const at::Tensor &fresh, int64_t capacity,
                           at::ScalarType stored) {
  if (buffers.size() <= slot) buffers.resize(slot + 1);
  at::Tensor &buffer = buffers[slot];
  if (!buffer.defined()) {
    buffer = torch::empty({fresh.size(0), fresh.size(1), capacity, fresh.size(3)},
                          fresh.options().dtype(stored));
    if (held > 0) buffer.narrow(2, 0, held).copy_(entries[slot]);
  }
  buffer.narrow(2, held, fresh.size(2)).copy_(fresh);
  at::Tensor filled = buffer.narrow(2, 0, held + fresh.size(2));
  if (slot < entries.size())
    entries[slot] = filled;
  else
    entries.push_back(filled);
  return filled;
}

// The reduced and float products of the layers run on the workers a pass
// lends them (WorkerScope), all of them.
int projection_threads() {
  const StepThreads *workers = scoped_workers();
  return workers ? workers->threads() : at::get_num_threads();
}

// x [..., cols] -> [..., rows] through one of the hand-written products,
// called as product(x, positions, bias or null, y) on float32 buffers.
template <class Product>
at::Tensor hand_written_linear(int64_t rows, int64_t cols, const at::Tensor &x,
                               const at::Tensor &bias, const Product &product) {
  const at::Tensor input = x.to(torch::kFloat).contiguous();
  TORCH_CHECK(input.size(-1) == cols, "projection: input width ", input.size(-1), ", expected ",
              cols);
  std::vector<int64_t> sizes = input.sizes().vec();
  sizes.back() = rows;
  at::Tensor out = torch::empty(sizes);
  const at::Tensor b = bias.defined() ? bias.to(torch::kFloat).contiguous() : at::Tensor();
  product(input.data_ptr<float>(), input.numel() / cols,
          b.defined() ? b.data_ptr<float>() : nullptr, out.data_ptr<float>());
  return out;
}

at::Tensor reduced_linear(const ReducedMatrix &matrix, const at::Tensor &x,
                          const at::Tensor &bias) {
  return hand_written_linear(matrix.rows, matrix.cols, x, bias,
                             [&](const float *in, int64_t positions, const float *b, float *y) {
                               reduced_matmul(matrix, in, positions, b, y, projection_threads());
                             });
}

at::Tensor float_linear(const at::Tensor &weight, const at::Tensor &x, const at::Tensor &bias) {
  const float *w = weight.data_ptr<float>();
  const int64_t rows = weight.size(0), cols = weight.size(1);
  return hand_written_linear(
      rows, cols, x, bias, [&](const float *in, int64_t positions, const float *b, float *y) {
        float_matmul(w, rows, cols, in, positions, b, y, projection_threads());
      });
}

// Hands the trace the attention weights p [1, heads, T, S] of the last of
// the T positions.
void trace_last_position(AttentionTrace &trace, int64_t layer, const at::Tensor &p) {
  const int64_t keys = p.size(3);
  TORCH_CHECK(p.size(0) == 1, "an attention trace follows one sequence, not ", p.size(0));
  TORCH_CHECK(keys >= trace.text_end(), "an attention trace reads key positions up to ",
              trace.text_end(), ", but the layer has ", keys);
  const at::Tensor last = p.select(0, 0).select(1, p.size(2) - 1).to(torch::kFloat).contiguous();
  const float *weights = last.data_ptr<float>();
  for (int64_t head = 0; head < p.size(1); head++) trace.take(layer, head, weights + head * keys);
}

}  // namespace

std::vector<AttentionHead> GptShape::alignment_heads_in_use() const {
  if (!alignment_heads.empty()) return alignment_heads;
  std::vector<AttentionHead> all;
  for (int64_t layer = std::max<int64_t>(0, layers - kDefaultAlignmentLayers); layer < layers;
       layer++)
    for (int64_t head = 0; head < heads; head++) all.push_back({layer, head});
  return all;
}

LearnedPosEmbeddingImpl::LearnedPosEmbeddingImpl(int32_t positions, int32_t width,
                                                 InitialValues init) {
  emb = register_module("emb", Embedding(positions, width, init));
}

at::Tensor LearnedPosEmbeddingImpl::forward(int length) {
  return emb(torch::arange(0, length, torch::kInt64)).unsqueeze(0);
}

at::Tensor LearnedPosEmbeddingImpl::embed_position(int position) {
  return emb(torch::full({1}, position, torch::kInt64)).unsqueeze(0);
}

DenseImpl::DenseImpl(int64_t in_features, int64_t out_features, InitialValues init) {
  weight = register_parameter("weight", torch::empty({out_features, in_features}));
  bias = register_parameter("bias", torch::empty({out_features}));
  if (init == InitialValues::kDrawn) draw_linear_values(weight, bias);
}

at::Tensor DenseImpl::forward(const at::Tensor &x) {
  if (reduced) return reduced_linear(*reduced, x, bias);
  const int64_t positions = x.dim() > 0 ? x.numel() / std::max<int64_t>(1, x.size(-1)) : 0;
  if (positions > 1 && positions <= kFloatMatmulMaxPositions && x.scalar_type() == at::kFloat &&
      weight.scalar_type() == at::kFloat && weight.is_contiguous() &&
      x.size(-1) == weight.size(1) && float_matmul_usable(weight.size(1)))
    return float_linear(weight, x, bias);
  return torch::linear(x, weight, bias);
}

GPT2LayerImpl::GPT2LayerImpl(int32_t index, const GptShape &shape, InitialValues init)
    : layer_index(index), width(shape.width), heads(shape.heads) {
  const int64_t inner = shape.inner_width;
  ln_1 = register_module("ln_1", LayerNorm(width, init));
  ln_2 = register_module("ln_2", LayerNorm(width, init));
  c_attn = register_module("c_attn", Dense(width, 3 * width, init));
  c_proj = register_module("c_proj", Dense(width, width, init));
  c_fc = register_module("c_fc", Dense(width, inner, init));
  c_proj_mlp = register_module("c_proj_mlp", Dense(inner, width, init));
}

at::Tensor GPT2LayerImpl::forward(at::Tensor x, KvCache *cache) {
  const int64_t B = x.size(0);
  const int64_t T = x.size(1);

  at::Tensor residual = x;
  std::vector<at::Tensor> qkv = c_attn(ln_1(x)).chunk(3, -1);
  const int64_t head_width = width / heads;
  auto split_heads = [&](const at::Tensor &t) {
    return t.reshape({B, T, heads, head_width}).permute({0, 2, 1, 3});
  };
  at::Tensor q = split_heads(qkv[0]);
  at::Tensor k = split_heads(qkv[1]);
  at::Tensor v = split_heads(qkv[2]);

  if (cache != nullptr) {
    // Layers run in order from 0, so on an empty cache appending lands each
    // layer at its own index.
    const size_t slot = static_cast<size_t>(layer_index);
    const int64_t held = slot < cache->keys.size() ? cache->keys[slot].size(2) : 0;
    const at::ScalarType stored = cache->stored;
    if (held + T <= cache->capacity) {
      k = append_in_place(cache->key_buffers, cache->keys, slot, held, k, cache->capacity, stored);
      v = append_in_place(cache->value_buffers, cache->values, slot, held, v, cache->capacity,
                          stored);
    } else if (slot < cache->keys.size()) {
      k = torch::cat({cache->keys[slot], k.to(stored)}, 2);
      v = torch::cat({cache->values[slot], v.to(stored)}, 2);
      cache->keys[slot] = k;
      cache->values[slot] = v;
    } else {
      k = k.to(stored);
      v = v.to(stored);
      cache->keys.push_back(k);
      cache->values.push_back(v);
    }
    // Every position, this call's too, attends over the keys and values as
    // kept, as a step does.
    k = k.to(at::kFloat);
    v = v.to(at::kFloat);
  }
  const int64_t S = k.size(2);

  const float scale = 1.0f / sqrtf(static_cast<float>(head_width));
  at::Tensor scores = torch::matmul(q, k.transpose(-2, -1)) * scale;
  // A single new position after a cache may see every key.
  if (cache == nullptr || T > 1) {
    at::Tensor allowed = torch::ones({T, S}, torch::kBool).tril(S - T);
    at::Tensor blocked = torch::logical_not(allowed).view({1, 1, T, S});
    scores = scores.masked_fill(blocked, kBlockedScore);
  }
  at::Tensor p = torch::softmax(scores, -1);
  if (cache != nullptr && cache->trace != nullptr && cache->trace->traces_layer(layer_index))
    trace_last_position(*cache->trace, layer_index, p);
  at::Tensor a = torch::matmul(p, v).permute({0, 2, 1, 3}).reshape({B, T, width});
  x = residual + c_proj(a);

  residual = x;
  at::Tensor h = c_fc(ln_2(x));
  h = torch::gelu(h, "tanh");
  return residual + c_proj_mlp(h);
}

GPTDecoderImpl::GPTDecoderImpl(InitialValues init) : GPTDecoderImpl(GptShape(), init) {}

GPTDecoderImpl::GPTDecoderImpl(const GptShape &shape_, InitialValues init) : shape(shape_) {
  const int64_t width = shape.width;
  text_embedding = register_module("text_embedding", Embedding(shape.text_vocab, width, init));
  mel_embedding = register_module("mel_embedding", Embedding(shape.audio_vocab, width, init));
  text_pos_embedding = register_module(
      "text_pos_embedding", LearnedPosEmbedding(static_cast<int32_t>(shape.text_positions),
                                                static_cast<int32_t>(width), init));
  mel_pos_embedding = register_module(
      "mel_pos_embedding", LearnedPosEmbedding(static_cast<int32_t>(shape.audio_positions),
                                               static_cast<int32_t>(width), init));
  gpt = register_module("gpt", torch::nn::ModuleList());
  for (int i = 0; i < shape.layers; i++) gpt->push_back(GPT2Layer(i, shape, init));
  gpt_ln_f = register_module("gpt_ln_f", LayerNorm(width, init));
  final_norm = register_module("final_norm", LayerNorm(width, init));
  text_head = register_module("text_head", Linear(width, shape.text_vocab, init));
  mel_head = register_module("mel_head", Dense(width, shape.audio_vocab, init));
}

void GPTDecoderImpl::set_threads(int threads) { threads_ = threads; }

int GPTDecoderImpl::threads() const { return threads_ > 0 ? threads_ : at::get_num_threads(); }

StepThreads &GPTDecoderImpl::workers(int threads) {
  threads = std::max(1, threads);
  for (const auto &pool : workers_)
    if (pool->threads() == threads) return *pool;
  workers_.push_back(std::make_shared<StepThreads>(threads));
  return *workers_.back();
}

at::Tensor GPTDecoderImpl::run_layers(at::Tensor x, KvCache *cache) {
  WorkerScope scope(workers(threads()));
  // Over many positions the time goes to the matrix products, on the
  // decoder's workers or OpenBLAS's threads. The elementwise kernels in
  // between would each fork and join libtorch's OpenMP threads, which then
  // spin on the cores the products need, and every join waits for a thread
  // the system may have descheduled: measured here, a 40-position pass took
  // 8 times as long with two OpenMP threads as with one. So they run on the
  // calling thread alone (its own count only: see compute_threads.h).
  ComputeThreads serial(x.size(1) > 1 ? 1 : 0);
  for (int i = 0; i < shape.layers; i++) x = gpt[i]->as<GPT2LayerImpl>()->forward(x, cache);
  return gpt_ln_f(x);
}

at::Tensor GPTDecoderImpl::embed_prefix(at::Tensor cond_latents, at::Tensor text_tokens) {
  at::Tensor c = cond_latents.permute({0, 2, 1});
  at::Tensor text = torch::cat({torch::full({1, 1}, shape.text_start, torch::kInt64), text_tokens,
                                torch::full({1, 1}, shape.text_stop, torch::kInt64)},
                               1);
  at::Tensor t = text_embedding(text) + text_pos_embedding->forward(static_cast<int>(text.size(1)));
  return torch::cat({c, t}, 1);
}

at::Tensor GPTDecoderImpl::embed_audio_token(int64_t token, int position) {
  return mel_embedding(torch::full({1, 1}, token, torch::kInt64)) +
         mel_pos_embedding->embed_position(position);
}

at::Tensor GPTDecoderImpl::next_code_logits(at::Tensor h) {
  at::Tensor z = final_norm(h.select(1, -1).unsqueeze(1));
  return mel_head(z.squeeze(1)).squeeze(0);
}
