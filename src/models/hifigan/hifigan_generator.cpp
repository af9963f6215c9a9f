#include "models/hifigan/hifigan_generator.h"

#include <ATen/Parallel.h>
#include <ATen/ThreadLocalState.h>
#include <ATen/ops/conv1d.h>
#include <ATen/ops/leaky_relu.h>
#include <ATen/ops/tanh.h>

#include <algorithm>

namespace {

constexpr double kLeakySlope = 0.1;
constexpr int kUpsampleRates[] = {8, 8, 2, 2};
constexpr int kUpsampleKernels[] = {16, 16, 4, 4};
constexpr int kResKernels[] = {3, 7, 11};
constexpr int kStages = 4;
constexpr int kBranches = 3;
// Output samples per input frame: the upsampling rates' product.
constexpr int64_t kOutputSpan = kUpsampleRates[0] * kUpsampleRates[1] * kUpsampleRates[2] *
                                kUpsampleRates[3];

Conv1d make_conv(int in, int out, int kernel, int padding, InitialValues init, int dilation = 1,
                 bool bias = true) {
  return Conv1d(in, out, kernel, init, ConvSettings{/*stride=*/1, padding, dilation, bias});
}

}  // namespace

HifiResBlockImpl::HifiResBlockImpl(int channels, int kernel_size, std::vector<int> dilations,
                                   InitialValues init) {
  convs1 = register_module("convs1", torch::nn::ModuleList());
  convs2 = register_module("convs2", torch::nn::ModuleList());
  for (int d : dilations) {
    convs1->push_back(
        make_conv(channels, channels, kernel_size, (kernel_size - 1) * d / 2, init, d));
    convs2->push_back(make_conv(channels, channels, kernel_size, (kernel_size - 1) / 2, init));
  }
}

// Both modules update in place only tensors they have just created, never
// their inputs: the results are those of out-of-place operations, with fewer
// large allocations.
at::Tensor HifiResBlockImpl::forward(at::Tensor x) {
  for (size_t i = 0; i < convs1->size(); i++) {
    at::Tensor t = at::leaky_relu(x, kLeakySlope);
    t = convs1[i]->as<Conv1dImpl>()->forward(t);
    at::leaky_relu_(t, kLeakySlope);
    t = convs2[i]->as<Conv1dImpl>()->forward(t);
    x = t.add_(x);
  }
  return x;
}

int64_t HifiResBlockImpl::reach() const {
  int64_t total = 0;
  for (const auto *list : {&convs1, &convs2}) {
    for (const auto &module : **list) {
      const Conv1dImpl &conv = *module->as<Conv1dImpl>();
      total += (conv.kernel_size - 1) * conv.settings.dilation / 2;
    }
  }
  return total;
}

UpsamplingConvolution::UpsamplingConvolution(const at::Tensor &transposed_weight,
                                             const at::Tensor &transposed_bias, int64_t rate)
    : stride(rate), out_channels(transposed_weight.size(1)) {
  TORCH_CHECK(
      transposed_weight.dim() == 3 && transposed_weight.size(2) == 2 * stride && stride % 2 == 0,
      "upsampling: kernel ", transposed_weight.size(-1), " is not twice the stride ", stride);
  const int64_t in = transposed_weight.size(0);
  // taps[ci, co, h, r] = weight[ci, co, h * stride + r]. Phase r's kernel
  // reads input q - 1 through tap r + stride (h = 1) and q through tap r
  // (h = 0), in that order.
  const at::Tensor taps = transposed_weight.reshape({in, out_channels, 2, stride});
  weight =
      taps.flip({2}).permute({3, 1, 0, 2}).reshape({stride * out_channels, in, 2}).contiguous();
  if (transposed_bias.defined()) bias = transposed_bias.repeat({stride}).contiguous();
}

at::Tensor UpsamplingConvolution::forward(const at::Tensor &x) const {
  const int64_t batch = x.size(0);
  const int64_t length = x.size(2);
  // z[b, r * out + co, q] for q in [0, length]: padding 1 gives input q - 1
  // at q = 0 and input q at q = length as the zeros they are.
  const at::Tensor z = at::conv1d(x, weight, bias, 1, 1);
  const at::Tensor interleaved = z.view({batch, stride, out_channels, length + 1})
                                     .permute({0, 2, 3, 1})
                                     .reshape({batch, out_channels, (length + 1) * stride});
  return interleaved.narrow(2, stride / 2, stride * length);
}

HifiganGeneratorImpl::HifiganGeneratorImpl(int input_channels, int speaker_channels, int channels,
                                           InitialValues init)
    : upsampling_(kStages) {
  // Each stage halves the channels of the one before.
  int kChannels[kStages + 1];
  for (int i = 0; i <= kStages; i++) kChannels[i] = channels >> i;
  conv_pre = register_module("conv_pre", make_conv(input_channels, kChannels[0], 7, 3, init));
  cond_layer = register_module("cond_layer", make_conv(speaker_channels, kChannels[0], 1, 0, init));
  ups = register_module("ups", torch::nn::ModuleList());
  for (int i = 0; i < kStages; i++) {
    ups->push_back(
        ConvTranspose1d(kChannels[i], kChannels[i + 1], kUpsampleKernels[i], init,
                        ConvSettings{kUpsampleRates[i],
                                     /*padding=*/(kUpsampleKernels[i] - kUpsampleRates[i]) / 2}));
  }
  conds = register_module("conds", torch::nn::ModuleList());
  for (int i = 0; i < kStages; i++)
    conds->push_back(make_conv(speaker_channels, kChannels[i + 1], 1, 0, init));
  resblocks = register_module("resblocks", torch::nn::ModuleList());
  for (int i = 0; i < kStages; i++) {
    for (int j = 0; j < kBranches; j++) {
      resblocks->push_back(
          HifiResBlock(kChannels[i + 1], kResKernels[j], std::vector<int>{1, 3, 5}, init));
    }
  }
  conv_post =
      register_module("conv_post", make_conv(kChannels[kStages], 1, 7, 3, init, 1, /*bias=*/false));
}

at::Tensor HifiganGeneratorImpl::forward(at::Tensor x, at::Tensor g) {
  const int64_t frames = x.size(2);
  return forward(std::move(x), std::move(g), 0, frames);
}

HifiganGeneratorImpl::Reaches HifiganGeneratorImpl::reaches() {
  // Walked back from the output: each layer adds its reach, in its own
  // samples, times the output samples one of them spans.
  const auto half_kernel = [](const Conv1d &conv) { return (conv->kernel_size - 1) / 2; };
  Reaches r;
  int64_t span = 1;  // output samples per sample at the current point
  int64_t rest = r.post = half_kernel(conv_post);
  for (int i = kStages - 1; i >= 0; i--) {
    rest = r.residual[i] = rest + residual_reach(i) * span;
    span *= kUpsampleRates[i];
    // The upsampling reads input samples q - 1 and q for output sample q.
    rest = r.upsampling[i] = rest + span;
  }
  r.pre = rest + half_kernel(conv_pre) * span;
  return r;
}

at::Tensor HifiganGeneratorImpl::forward(at::Tensor x, at::Tensor g, int64_t keep_begin,
                                         int64_t keep_end) {
  const Reaches reach = reaches();
  // x holds samples [offset, offset + x.size(2)) at `rate` samples a frame.
  int64_t rate = 1, offset = 0;
  // Drops what the layers from here on (reaching `rest` output samples)
  // need for no kept frame; the signal's true ends are never passed.
  const auto keep_needed = [&](int64_t rest) {
    const int64_t span = kOutputSpan / rate;
    const int64_t first = keep_begin * kOutputSpan - rest;
    const int64_t lo = first >= 0 ? first / span : -((-first + span - 1) / span);
    const int64_t hi = (keep_end * kOutputSpan + rest + span - 1) / span;
    const int64_t begin = std::max<int64_t>(lo - offset, 0);
    const int64_t end = std::min<int64_t>(hi - offset, x.size(2));
    if (begin == 0 && end == x.size(2)) return;
    x = x.narrow(2, begin, end - begin);
    offset += begin;
  };
  // Run in the weights' type (bf16 after set_vocoder_bf16) and answer in
  // the caller's, whoever calls.
  const at::ScalarType caller_type = x.scalar_type();
  const at::ScalarType weight_type = conv_pre->weight.scalar_type();
  keep_needed(reach.pre);
  x = x.to(weight_type);
  g = g.to(weight_type);
  x = conv_pre->forward(x);
  x.add_(cond_layer->forward(g));
  for (int i = 0; i < kStages; i++) {
    keep_needed(reach.upsampling[i]);
    at::leaky_relu_(x, kLeakySlope);
    x = upsample(i, x);
    rate *= kUpsampleRates[i];
    offset *= kUpsampleRates[i];
    x.add_(conds[i]->as<Conv1dImpl>()->forward(g));
    keep_needed(reach.residual[i]);
    x = residual_mean(i, x);
  }
  keep_needed(reach.post);
  at::leaky_relu_(x, kLeakySlope);
  x = conv_post->forward(x);
  x = x.narrow(2, keep_begin * kOutputSpan - offset, (keep_end - keep_begin) * kOutputSpan);
  return at::tanh_(x).to(caller_type);
}

// libtorch 1.13 runs transposed convolutions through a slow generic path
// (which also fails in bf16): a quarter of the vocoder's time in float32.
at::Tensor HifiganGeneratorImpl::upsample(int stage, const at::Tensor &x) {
  const ConvTranspose1dImpl &up = *ups[stage]->as<ConvTranspose1dImpl>();
  std::shared_ptr<const UpsamplingConvolution> convolution;
  {
    std::lock_guard<std::mutex> lock(upsampling_mutex_);
    UpsamplingCache &cache = upsampling_[stage];
    const void *weight = up.weight.unsafeGetTensorImpl();
    if (cache.weight != weight || cache.version != up.weight._version() ||
        cache.type != up.weight.scalar_type()) {
      c10::NoGradGuard no_grad;
      cache.convolution = std::make_shared<const UpsamplingConvolution>(
          up.weight.detach(), up.bias.defined() ? up.bias.detach() : at::Tensor(),
          kUpsampleRates[stage]);
      cache.weight = weight;
      cache.version = up.weight._version();
      cache.type = up.weight.scalar_type();
    }
    convolution = cache.convolution;
  }
  return convolution->forward(x.to(convolution->weight.scalar_type()));
}

int64_t HifiganGeneratorImpl::residual_reach(int stage) {
  int64_t reach = 0;
  for (int j = 0; j < kBranches; j++)
    reach = std::max(reach, resblocks[kBranches * stage + j]->as<HifiResBlockImpl>()->reach());
  return reach;
}

at::Tensor HifiganGeneratorImpl::residual_mean_slice(int stage, const at::Tensor &x) {
  // The first branch stands in for the zero start of the sum (0 + a == a);
  // every block has dilations, so its output is a new tensor.
  at::Tensor sum = resblocks[kBranches * stage]->as<HifiResBlockImpl>()->forward(x);
  for (int j = 1; j < kBranches; j++) {
    sum.add_(resblocks[kBranches * stage + j]->as<HifiResBlockImpl>()->forward(x));
  }
  return sum.div_(static_cast<double>(kBranches));
}

// Convolutions only look `reach` samples to either side, so each slice is
// computed with that much context around it and the context cut off again.
// Zero padding then applies only at the true ends of the signal, as in one
// pass over the whole of it. The threads share out whole slices, each running
// its operations single-threaded, which needs one synchronisation per stage
// instead of one per operation.
at::Tensor HifiganGeneratorImpl::residual_mean(int stage, const at::Tensor &x) {
  const int64_t length = x.size(2);
  const int64_t threads = at::get_num_threads();
  const int64_t target =
      std::max<int64_t>(1, slice_elements / std::max<int64_t>(1, x.size(0) * x.size(1)));
  if (length <= target) return residual_mean_slice(stage, x);
  int64_t count = (length + target - 1) / target;
  count = (count + threads - 1) / threads * threads;
  const int64_t slice = (length + count - 1) / count;
  count = (length + slice - 1) / slice;

  const int64_t reach = residual_reach(stage);
  // Pool threads start with default thread-local settings; they must run
  // under the caller's, its no-gradient mode above all.
  const at::ThreadLocalState caller_state;
  // Slices land in the output as they finish, so no more than one slice per
  // thread is held besides the input and the output.
  at::Tensor out = at::empty_like(x, at::MemoryFormat::Contiguous);
  at::parallel_for(0, count, 1, [&](int64_t first, int64_t last) {
    at::ThreadLocalStateGuard state_guard(caller_state);
    for (int64_t n = first; n < last; n++) {
      const int64_t start = n * slice;
      const int64_t end = std::min(length, start + slice);
      const int64_t lo = std::max<int64_t>(0, start - reach);
      const int64_t hi = std::min(length, end + reach);
      at::Tensor mean = residual_mean_slice(stage, x.slice(2, lo, hi).contiguous());
      out.slice(2, start, end).copy_(mean.slice(2, start - lo, end - lo));
    }
  });
  return out;
}
