#include "models/speaker_encoder/speaker_encoder.h"
#include "util/log.h"

#include <ATen/ops/cat.h>
#include <ATen/ops/constant_pad_nd.h>
#include <ATen/ops/conv2d.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/sigmoid.h>
#include <ATen/ops/softmax.h>
#include <ATen/ops/sqrt.h>
#include <ATen/ops/tanh.h>
#include <torch/nn/functional/instancenorm.h>
#include <torch/nn/functional/normalization.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Output time columns computed at once. Over a 25 s reference each whole
// activation of the first stages is ~20 MB, and a convolution of one needs as
// much again for its reordered copies; a stretch of 256 columns needs about
// 2 MB, so a block holds little more than its input and output.
constexpr int64_t kColumnsPerStretch = 256;

// A tensor of `width` time columns (the last dimension), filled a stretch at
// a time by columns(first, last).
at::Tensor by_stretches(int64_t width,
                        const std::function<at::Tensor(int64_t, int64_t)> &columns) {
  TORCH_CHECK(width > 0, "speaker encoder: no time columns");
  at::Tensor out;
  for (int64_t first = 0; first < width; first += kColumnsPerStretch) {
    const int64_t last = std::min(width, first + kColumnsPerStretch);
    at::Tensor stretch = columns(first, last);
    if (!out.defined()) {
      std::vector<int64_t> sizes = stretch.sizes().vec();
      sizes.back() = width;
      out = at::empty(sizes, stretch.options());
    }
    out.slice(3, first, last).copy_(stretch);
  }
  return out;
}

// Output columns [first, last) of a 3x3 convolution (padding 1, the given
// stride) over an input of `width` columns, of which x holds those from
// x_begin on. The window's columns outside the input are the zeros that the
// padding gives them.
at::Tensor conv3x3_columns(const Conv2dImpl &conv, const at::Tensor &x, int64_t x_begin,
                           int64_t width, int64_t first, int64_t last, int64_t stride) {
  const int64_t begin = stride * first - 1;
  const int64_t end = stride * (last - 1) + 2;
  const int64_t inside_begin = std::max<int64_t>(begin, 0);
  const int64_t inside_end = std::min(end, width);
  at::Tensor window = x.slice(3, inside_begin - x_begin, inside_end - x_begin);
  if (inside_begin != begin || inside_end != end)
    window = at::constant_pad_nd(window, {inside_begin - begin, end - inside_end});
  return at::conv2d(window, conv.weight, conv.bias, {stride, stride}, {1, 0});
}

// Columns of a width-`width` input that a stride-`stride` 3x3 or 1x1 layer
// with padding 1 or 0 gives.
int64_t strided_width(int64_t width, int64_t stride) { return (width - 1) / stride + 1; }

Conv2d conv3x3(int in, int out, int stride, InitialValues init) {
  return Conv2d(in, out, 3, init, ConvSettings{stride, /*padding=*/1});
}

constexpr int kSpeakerMelBands = 64;

// One residual stage: the first block changes channels and stride, the rest
// keep them.
torch::nn::ModuleList make_stage(int in, int out, int stride, int count, InitialValues init,
                                 std::vector<ResBlock2d> &blocks) {
  torch::nn::ModuleList stage;
  for (int i = 0; i < count; ++i) {
    ResBlock2d block = i == 0 ? ResBlock2d(in, out, stride, init) : ResBlock2d(out, out, 1, init);
    stage->push_back(block);
    blocks.push_back(block);
  }
  return stage;
}

}  // namespace

SEBlock2dImpl::SEBlock2dImpl(int channels, InitialValues init) {
  const int reduced = std::max(channels / 8, 1);
  squeeze_ = Linear(channels, reduced, init);
  excite_ = Linear(reduced, channels, init);
  fc = register_module("fc", torch::nn::ModuleList(squeeze_, excite_));
}

at::Tensor SEBlock2dImpl::gate(const at::Tensor &x) {
  at::Tensor y = x.mean({2, 3});
  y = at::sigmoid(excite_(at::relu(squeeze_(y))));
  return y.unsqueeze(-1).unsqueeze(-1);
}

at::Tensor SEBlock2dImpl::forward(at::Tensor x) { return x * gate(x); }

ResBlock2dImpl::ResBlock2dImpl(int in_channels, int out_channels, int stride, InitialValues init)
    : has_downsample(in_channels != out_channels || stride != 1), stride_(stride) {
  conv1 = register_module("conv1", conv3x3(in_channels, out_channels, stride, init));
  bn1 = register_module("bn1", BatchNorm(out_channels, init));
  conv2 = register_module("conv2", conv3x3(out_channels, out_channels, 1, init));
  bn2 = register_module("bn2", BatchNorm(out_channels, init));
  se = register_module("se", SEBlock2d(out_channels, init));
  if (has_downsample) {
    downsample = register_module(
        "downsample",
        torch::nn::Sequential(Conv2d(in_channels, out_channels, 1, init, ConvSettings{stride}),
                              BatchNorm(out_channels, init)));
  }
}

at::Tensor ResBlock2dImpl::main_path_columns(const at::Tensor &x, int64_t first, int64_t last) {
  const int64_t width = x.size(3);
  const int64_t mid_width = strided_width(width, stride_);
  // conv2 needs one column of conv1's output either side.
  const int64_t mid_first = std::max<int64_t>(first - 1, 0);
  const int64_t mid_last = std::min(last + 1, mid_width);
  at::Tensor mid = conv3x3_columns(*conv1, x, 0, width, mid_first, mid_last, stride_);
  mid = bn1(mid).relu_();
  return bn2(conv3x3_columns(*conv2, mid, mid_first, mid_width, first, last, 1));
}

// The squeeze-and-excitation gate needs the main path's means over all of
// time, so the main path is made whole first; the gate and the residual are
// then applied in place.
at::Tensor ResBlock2dImpl::forward(at::Tensor x) {
  const int64_t width = strided_width(x.size(3), stride_);
  at::Tensor out = by_stretches(
      width, [&](int64_t first, int64_t last) { return main_path_columns(x, first, last); });
  out.mul_(se->gate(out));
  if (!has_downsample) {
    out += x;
    return out.relu_();
  }
  for (int64_t first = 0; first < width; first += kColumnsPerStretch) {
    const int64_t last = std::min(width, first + kColumnsPerStretch);
    out.slice(3, first, last) +=
        downsample->forward(x.slice(3, stride_ * first, stride_ * (last - 1) + 1));
  }
  return out.relu_();
}

SpeakerEncoderImpl::SpeakerEncoderImpl(const SpeakerShape &shape, InitialValues init) {
  std::array<int, 4> c{}, n{};
  for (size_t i = 0; i < 4; i++) {
    c[i] = static_cast<int>(shape.channels[i]);
    n[i] = static_cast<int>(shape.blocks[i]);
  }
  // Three stride-2 stages leave 8 of the 64 mel bands.
  const int pooled = c[3] * (kSpeakerMelBands / 8);
  const int attention_channels = static_cast<int>(shape.attention);
  conv1 = register_module("conv1", conv3x3(1, c[0], 1, init));
  bn1 = register_module("bn1", BatchNorm(c[0], init));
  layer1 = register_module("layer1", make_stage(c[0], c[0], 1, n[0], init, blocks_));
  layer2 = register_module("layer2", make_stage(c[0], c[1], 2, n[1], init, blocks_));
  layer3 = register_module("layer3", make_stage(c[1], c[2], 2, n[2], init, blocks_));
  layer4 = register_module("layer4", make_stage(c[2], c[3], 2, n[3], init, blocks_));

  attention_in_ = Conv1d(pooled, attention_channels, 1, init);
  attention_bn_ = BatchNorm(attention_channels, init);
  attention_out_ = Conv1d(attention_channels, pooled, 1, init);
  attention = register_module(
      "attention",
      torch::nn::ModuleList(attention_in_, Conv1d(1, 1, 1, init), attention_bn_, attention_out_));
  fc = register_module("fc", Linear(2 * pooled, shape.embedding, init));
}

at::Tensor SpeakerEncoderImpl::pool(at::Tensor x) {
  at::Tensor w = attention_out_(attention_bn_(at::tanh(attention_in_(x))));
  w = at::softmax(w, 2);
  at::Tensor mu = (x * w).sum(2);
  at::Tensor var = (w * (x - mu.unsqueeze(2)).pow(2)).sum(2);
  at::Tensor sigma = at::sqrt(var.clamp_min(1e-6f));
  return at::cat({mu, sigma}, 1);
}

at::Tensor SpeakerEncoderImpl::forward(at::Tensor mel) {
  // Each band of each utterance to zero mean and unit variance over time,
  // with no learned scale or shift.
  namespace F = torch::nn::functional;
  const at::Tensor normalized = F::instance_norm(mel, F::InstanceNormFuncOptions()).unsqueeze(1);
  const int64_t width = normalized.size(3);
  at::Tensor x = by_stretches(width, [&](int64_t first, int64_t last) {
    return bn1(conv3x3_columns(*conv1, normalized, 0, width, first, last, 1)).relu_();
  });
  for (auto &block : blocks_) x = block(x);

  const int B = static_cast<int>(x.size(0));
  const int C = static_cast<int>(x.size(1));
  const int H = static_cast<int>(x.size(2));
  const int W = static_cast<int>(x.size(3));
  log_line(kLogDebug, "[speaker_encoder] After ResNet: [%d, %d, %d, %d]\n", B, C, H, W);

  at::Tensor e = fc(pool(x.reshape({B, C * H, W})));
  e = F::normalize(e, F::NormalizeFuncOptions().dim(-1));
  log_line(kLogDebug, "[speaker_encoder] Output: [%ld, %ld]\n", static_cast<long>(e.size(0)),
           static_cast<long>(e.size(1)));
  return e;
}
