#include "models/gpt/fused_decode_step.h"

#include <torch/types.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

constexpr float kLayerNormEps = 1e-5f;

// Rows of a matrix with `cols` columns in the smallest piece a thread
// claims: 64 KB, and whole four-row blocks of the kernels.
int64_t grain_for(int64_t cols) { return std::max<int64_t>(4, 16384 / cols / 4 * 4); }

// Sum of term(i) over i in [0, width), in eight interleaved partial sums
// that the compiler keeps in vector registers; a width that is no multiple
// of eight adds its tail to the first partial sums.
template <class Term>
float width_sum(int64_t width, const Term &term) {
  float part[8] = {};
  int64_t i = 0;
  for (; i + 8 <= width; i += 8)
    for (int j = 0; j < 8; j++) part[j] += term(i + j);
  for (int j = 0; i < width; i++, j++) part[j] += term(i);
  return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// out = (x - mean) / sqrt(var + eps) * weight + bias over the width; out may
// be x.
void layer_norm(int64_t width, const float *x, const float *weight, const float *bias,
                float *out) {
  const float mean = width_sum(width, [&](int64_t i) { return x[i]; }) / width;
  const float var =
      width_sum(width, [&](int64_t i) { return (x[i] - mean) * (x[i] - mean); }) / width;
  const float rstd = 1.0f / std::sqrt(var + kLayerNormEps);
  for (int64_t i = 0; i < width; i++) out[i] = (x[i] - mean) * rstd * weight[i] + bias[i];
}

}  // namespace

FusedDecodeStep::FusedDecodeStep(GPTDecoderImpl &decoder, int threads, const DecodeKernels &kernels)
    : kernels_(kernels),
      width_(decoder.shape.width),
      heads_(decoder.shape.heads),
      head_width_(decoder.shape.head_width()),
      inner_width_(decoder.shape.inner_width),
      logit_count_(decoder.shape.audio_vocab),
      // Scaling q before the products gives the same scores as scaling the
      // products when this is a power of two (1/8 for heads 64 wide).
      attention_scale_(1.0f / std::sqrt(static_cast<float>(decoder.shape.head_width()))),
      threads_(decoder.workers(threads)) {
  const int64_t width = width_, inner = inner_width_;
  auto raw = [this](const at::Tensor &t, int64_t numel) -> const float * {
    if (!t.defined() || t.scalar_type() != at::kFloat || !t.device().is_cpu() ||
        !t.is_contiguous() || t.numel() != numel) {
      params_usable_ = false;
      return nullptr;
    }
    return t.data_ptr<float>();
  };
  auto projection = [&](const at::Tensor &weight, const std::shared_ptr<ReducedMatrix> &reduced,
                        const at::Tensor &bias, int64_t rows, int64_t cols) -> Projection {
    if (reduced && (reduced->rows != rows || reduced->cols != cols)) params_usable_ = false;
    return {reduced ? nullptr : raw(weight, rows * cols), reduced.get(), raw(bias, rows), cols};
  };
  for (int i = 0; i < decoder.shape.layers; i++) {
    const GPT2LayerImpl &l = *decoder.gpt[i]->as<GPT2LayerImpl>();
    layers_.push_back(
        {raw(l.ln_1->weight, width), raw(l.ln_1->bias, width), raw(l.ln_2->weight, width),
         raw(l.ln_2->bias, width),
         projection(l.c_attn->weight, l.c_attn->reduced, l.c_attn->bias, 3 * width, width),
         projection(l.c_proj->weight, l.c_proj->reduced, l.c_proj->bias, width, width),
         projection(l.c_fc->weight, l.c_fc->reduced, l.c_fc->bias, inner, width),
         projection(l.c_proj_mlp->weight, l.c_proj_mlp->reduced, l.c_proj_mlp->bias, width,
                    inner)});
  }
  ln_f_weight_ = raw(decoder.gpt_ln_f->weight, width);
  ln_f_bias_ = raw(decoder.gpt_ln_f->bias, width);
  final_norm_weight_ = raw(decoder.final_norm->weight, width);
  final_norm_bias_ = raw(decoder.final_norm->bias, width);
  head_ = projection(decoder.mel_head->weight, decoder.mel_head->reduced, decoder.mel_head->bias,
                     logit_count_, width);
}

void FusedDecodeStep::prepare(const Projection &p, size_t count,
                              AlignedVector<float> RowState::*input) {
  if (p.reduced == nullptr) return;
  for (size_t i = 0; i < count; i++)
    rows_[i].prepared.prepare(*p.reduced, (rows_[i].*input).data());
}

void FusedDecodeStep::gather(size_t count, AlignedVector<float> RowState::*input,
                             AlignedVector<float> RowState::*output) {
  inputs_.resize(count);
  outputs_.resize(count);
  prepared_.resize(count);
  for (size_t i = 0; i < count; i++) {
    inputs_[i] = (rows_[i].*input).data();
    outputs_[i] = (rows_[i].*output).data();
    prepared_[i] = &rows_[i].prepared;
  }
}

void FusedDecodeStep::project_gathered(const Projection &p, size_t count, int64_t begin,
                                       int64_t end) const {
  const int n = static_cast<int>(count);
  if (p.reduced != nullptr)
    reduced_matvec_rows(*p.reduced, prepared_.data(), outputs_.data(), n, p.bias, begin, end);
  else
    kernels_.matvec_rows(p.weight, p.bias, inputs_.data(), outputs_.data(), n, p.cols, begin, end);
}

// Threads claim pieces of whole grains, so blocks start at multiples of the
// grain whatever the batch: every row of the matrix is always computed by the
// same kernel code, in the same tile or the same tail, and each batch row's
// sums by the same code as alone (matvec_rows).
template <class Finish>
void FusedDecodeStep::project_all(const Projection &p, size_t count,
                                  AlignedVector<float> RowState::*input,
                                  AlignedVector<float> RowState::*output, int64_t rows,
                                  int64_t grain, const Finish &finish) {
  gather(count, input, output);
  project_gathered_all(p, count, rows, grain, finish);
}

template <class Finish>
void FusedDecodeStep::project_gathered_all(const Projection &p, size_t count, int64_t rows,
                                           int64_t grain, const Finish &finish) {
  threads_.run(rows, grain, [&](int64_t begin, int64_t end) {
    for (int64_t block = begin; block < end; block += grain) {
      const int64_t block_end = std::min(end, block + grain);
      // Each weight of the block is read from memory once, for all rows.
      project_gathered(p, count, block, block_end);
      for (size_t i = 0; i < count; i++) finish(rows_[i], block, block_end);
    }
  });
}

bool FusedDecodeStep::accepts(const KvCache &cache) const {
  const size_t layers = layers_.size();
  if (!params_usable_ || cache.keys.size() != layers || cache.values.size() != layers ||
      cache.key_buffers.size() != layers || cache.value_buffers.size() != layers)
    return false;
  const int64_t position = cache.keys[0].size(2);
  if (position >= cache.capacity) return false;
  if (cache.stored != at::kFloat && cache.stored != at::kBFloat16) return false;
  auto fits = [&](const at::Tensor &entry, const at::Tensor &buffer) {
    return buffer.defined() && buffer.scalar_type() == cache.stored && buffer.is_contiguous() &&
           buffer.sizes() == at::IntArrayRef{1, heads_, cache.capacity, head_width_} &&
           entry.defined() && entry.dim() == 4 && entry.size(2) == position &&
           entry.data_ptr() == buffer.data_ptr();
  };
  for (size_t i = 0; i < layers; i++)
    if (!fits(cache.keys[i], cache.key_buffers[i]) ||
        !fits(cache.values[i], cache.value_buffers[i]))
      return false;
  return true;
}

at::Tensor FusedDecodeStep::step(const at::Tensor &x, KvCache &cache) {
  const at::Tensor input = x.contiguous();
  step_rows({{input.data_ptr<float>(), &cache}});
  return logits_[0];
}

void FusedDecodeStep::step_rows(const std::vector<StepRow> &batch) {
  const size_t count = batch.size();
  if (rows_.size() < count) rows_.resize(count);
  if (!logits_.defined() || logits_.size(0) < static_cast<int64_t>(count))
    logits_ = torch::empty({static_cast<int64_t>(count), logit_count_});
  for (size_t i = 0; i < count; i++) {
    RowState &row = rows_[i];
    row.x.assign(batch[i].x, batch[i].x + width_);
    row.x_mid.resize(width_);
    row.qkv.resize(3 * width_);
    row.attended.resize(width_);
    row.scaled_q.resize(width_);
    row.inner.resize(inner_width_);
    row.normed.resize(width_);
    row.position = batch[i].cache->keys[0].size(2);
    row.capacity = batch[i].cache->capacity;
    row.bf16_cache = batch[i].cache->stored == at::kBFloat16;
    row.trace = batch[i].cache->trace;
    if (row.trace && row.trace->text_end() > row.position + 1)
      throw std::invalid_argument("an attention trace reads key positions up to " +
                                  std::to_string(row.trace->text_end()) + ", but the step has " +
                                  std::to_string(row.position + 1));
    if (row.scores.size() < static_cast<size_t>(heads_ * row.capacity))
      row.scores.resize(heads_ * row.capacity);
  }

  for (size_t layer = 0; layer < layers_.size(); layer++) {
    for (size_t i = 0; i < count; i++) {
      rows_[i].keys = batch[i].cache->key_buffers[layer].data_ptr();
      rows_[i].values = batch[i].cache->value_buffers[layer].data_ptr();
    }
    run_layer(layers_[layer], layer, count);
  }

  for (size_t i = 0; i < count; i++) {
    RowState &row = rows_[i];
    layer_norm(width_, row.x.data(), ln_f_weight_, ln_f_bias_, row.normed.data());
    layer_norm(width_, row.normed.data(), final_norm_weight_, final_norm_bias_,
               row.normed.data());
  }
  prepare(head_, count, &RowState::normed);
  gather(count, &RowState::normed, &RowState::normed);
  for (size_t i = 0; i < count; i++) outputs_[i] = logits_.data_ptr<float>() + i * logit_count_;
  project_gathered_all(head_, count, logit_count_, grain_for(width_),
                       [](RowState &, int64_t, int64_t) {});

  for (size_t i = 0; i < count; i++) {
    KvCache &cache = *batch[i].cache;
    const int64_t position = rows_[i].position;
    for (size_t l = 0; l < layers_.size(); l++) {
      cache.keys[l] = cache.key_buffers[l].narrow(2, 0, position + 1);
      cache.values[l] = cache.value_buffers[l].narrow(2, 0, position + 1);
    }
  }
}

namespace {

// A key or value as the cache keeps it.
void keep(float *to, float value) { *to = value; }
void keep(uint16_t *to, float value) { *to = bf16_from_float(value); }

// The attention weights of the query over `rows` kept keys, and the values
// weighted by them, with the kernels for the cache's type.
void scores(const DecodeKernels &k, const float *keys, const float *q, float *weights,
            int64_t cols, int64_t rows) {
  k.matvec_rows(keys, nullptr, &q, &weights, 1, cols, 0, rows);
}
void scores(const DecodeKernels &k, const uint16_t *keys, const float *q, float *weights,
            int64_t cols, int64_t rows) {
  k.matvec_rows_bf16(keys, nullptr, &q, &weights, 1, cols, 0, rows);
}
void weigh(const DecodeKernels &k, const float *values, const float *weights, float *out,
           int64_t rows, int64_t cols) {
  k.weighted_row_sum(values, weights, out, rows, cols);
}
void weigh(const DecodeKernels &k, const uint16_t *values, const float *weights, float *out,
           int64_t rows, int64_t cols) {
  k.weighted_row_sum_bf16(values, weights, out, rows, cols);
}

}  // namespace

// Head j owns channels w j .. w j + w - 1 of q, k and v (w the head width),
// and rows of w values at [j, s] in the cache buffers. The new position's key
// and value go in as kept, and the query attends over them like the rest.
template <class Kept>
void FusedDecodeStep::attend_head(Kept *keys, Kept *values, RowState &row, size_t layer,
                                  int64_t head) {
  const int64_t width = width_, head_width = head_width_, position = row.position;
  Kept *head_keys = keys + head * row.capacity * head_width;
  Kept *head_values = values + head * row.capacity * head_width;
  const float *q = row.qkv.data() + head * head_width;
  for (int64_t c = 0; c < head_width; c++) {
    keep(head_keys + position * head_width + c, q[width + c]);
    keep(head_values + position * head_width + c, q[2 * width + c]);
  }
  float *scaled_q = row.scaled_q.data() + head * head_width;
  for (int64_t c = 0; c < head_width; c++) scaled_q[c] = q[c] * attention_scale_;
  float *weights = row.scores.data() + head * row.capacity;
  scores(kernels_, head_keys, scaled_q, weights, head_width, position + 1);
  kernels_.softmax(weights, position + 1);
  // Each head of a row fills a slot of its own.
  if (row.trace) row.trace->take(static_cast<int64_t>(layer), head, weights);
  weigh(kernels_, head_values, weights, row.attended.data() + head * head_width, position + 1,
        head_width);
}

// Five parallel phases; the layer norms between them are a microsecond of
// work per row, done by the calling thread alone.
void FusedDecodeStep::run_layer(const LayerParams &p, size_t layer, size_t count) {
  const int64_t width = width_, heads = heads_;
  // q, k and v of the new position.
  for (size_t i = 0; i < count; i++)
    layer_norm(width_, rows_[i].x.data(), p.ln_1_weight, p.ln_1_bias, rows_[i].normed.data());
  prepare(p.c_attn, count, &RowState::normed);
  project_all(p.c_attn, count, &RowState::normed, &RowState::qkv, 3 * width, grain_for(width),
              [](RowState &, int64_t, int64_t) {});

  // Attention over the cached positions and the new one, by row and head.
  threads_.run(static_cast<int64_t>(count) * heads, 1, [&](int64_t first, int64_t last) {
    for (int64_t task = first; task < last; task++) {
      RowState &row = rows_[static_cast<size_t>(task / heads)];
      const int64_t head = task % heads;
      if (row.bf16_cache)
        attend_head(static_cast<uint16_t *>(row.keys), static_cast<uint16_t *>(row.values), row,
                    layer, head);
      else
        attend_head(static_cast<float *>(row.keys), static_cast<float *>(row.values), row, layer,
                    head);
    }
  });

  // x + c_proj(attention).
  prepare(p.c_proj, count, &RowState::attended);
  project_all(p.c_proj, count, &RowState::attended, &RowState::x_mid, width, grain_for(width),
              [](RowState &row, int64_t begin, int64_t end) {
                for (int64_t r = begin; r < end; r++) row.x_mid[r] += row.x[r];
              });

  // gelu(c_fc(ln_2(x))).
  for (size_t i = 0; i < count; i++)
    layer_norm(width_, rows_[i].x_mid.data(), p.ln_2_weight, p.ln_2_bias, rows_[i].normed.data());
  prepare(p.c_fc, count, &RowState::normed);
  project_all(p.c_fc, count, &RowState::normed, &RowState::inner, inner_width_, grain_for(width),
              [this](RowState &row, int64_t begin, int64_t end) {
                kernels_.gelu_tanh(row.inner.data() + begin, end - begin);
              });

  // x + c_proj_mlp(inner).
  prepare(p.c_proj_mlp, count, &RowState::inner);
  project_all(p.c_proj_mlp, count, &RowState::inner, &RowState::x, width, grain_for(inner_width_),
              [](RowState &row, int64_t begin, int64_t end) {
                for (int64_t r = begin; r < end; r++) row.x[r] += row.x_mid[r];
              });
}
