/*
 * Builds each layer by registering its parameters and buffers on unwritten storage, then either
 * writes libtorch's initial values or leaves them as they are, as InitialValues says.
 * register_linear serves Linear and every convolution kind, and register_affine serves the three
 * norms. The order of registration inside these helpers fixes the order of each module's
 * parameters. Every forward hands the stored tensors straight to one ATen or torch::nn::functional
 * call.
 */
#include "models/layers/layers.h"

#include <ATen/ops/conv1d.h>
#include <ATen/ops/conv2d.h>
#include <ATen/ops/conv_transpose1d.h>
#include <ATen/ops/empty.h>
#include <c10/core/GradMode.h>
#include <torch/nn/functional/batchnorm.h>
#include <torch/nn/functional/embedding.h>
#include <torch/nn/functional/linear.h>
#include <torch/nn/functional/normalization.h>
#include <torch/nn/init.h>

#include <cmath>
#include <tuple>
#include <vector>

namespace F = torch::nn::functional;

namespace {

// libtorch's norms' defaults, which the trained networks were made with.
constexpr double kNormEps = 1e-5;
constexpr double kBatchNormMomentum = 0.1;

// Float tensors of libtorch's default type, as its layers allocate them.
at::Tensor unwritten(at::IntArrayRef sizes) { return at::empty(sizes); }

// weight and bias (or none) of a linear layer or convolution, drawn when asked.
void register_linear(torch::nn::Module &layer, at::IntArrayRef weight_sizes, int64_t bias_size,
                     bool with_bias, InitialValues init, at::Tensor &weight, at::Tensor &bias) {
  // Weight is registered before bias. Without a bias the member is left as it was (undefined for a
  // fresh layer), and draw_linear_values then skips it.
  weight = layer.register_parameter("weight", unwritten(weight_sizes));
  if (with_bias) bias = layer.register_parameter("bias", unwritten({bias_size}));
  if (init == InitialValues::kDrawn) draw_linear_values(weight, bias);
}

// Ones for the scale and zeros for the shift, or nothing.
void register_affine(torch::nn::Module &layer, int64_t width, InitialValues init,
                     at::Tensor &weight, at::Tensor &bias) {
  weight = layer.register_parameter("weight", unwritten({width}));
  bias = layer.register_parameter("bias", unwritten({width}));
  // With kNone not even the ones and zeros are written.
  if (init == InitialValues::kNone) return;
  // Autograd refuses in-place writes to leaf tensors that require grad, so the fills must run with
  // gradients off.
  c10::NoGradGuard no_grad;
  weight.fill_(1);
  bias.zero_();
}

}  // namespace

void draw_linear_values(const at::Tensor &weight, const at::Tensor &bias) {
  torch::nn::init::kaiming_uniform_(weight, std::sqrt(5.0));
  if (!bias.defined()) return;
  // The fan in is dimension 1 times the kernel size. For a transposed convolution's [in, out,
  // kernel] weight it is therefore out * kernel.
  const int64_t fan_in = std::get<0>(torch::nn::init::_calculate_fan_in_and_fan_out(weight));
  // For example, a Conv1d of 512 inputs and kernel 7 has fan_in 3584, so its bias is drawn within
  // ±1/sqrt(3584) ≈ ±0.0167.
  const double bound = 1 / std::sqrt(static_cast<double>(fan_in));
  torch::nn::init::uniform_(bias, -bound, bound);
}

LinearImpl::LinearImpl(int64_t in_features, int64_t out_features, InitialValues init,
                       bool with_bias) {
  register_linear(*this, {out_features, in_features}, out_features, with_bias, init, weight, bias);
}

at::Tensor LinearImpl::forward(const at::Tensor &x) { return F::linear(x, weight, bias); }

namespace {

std::vector<int64_t> convolution_weight_sizes(ConvKind kind, int64_t in, int64_t out,
                                              int64_t kernel) {
  switch (kind) {
    // The transposed kind below puts the input channels first, while its bias still has
    // out_channels entries.
    case ConvKind::kConv1d: return {out, in, kernel};
    case ConvKind::kConv2d: return {out, in, kernel, kernel};
    case ConvKind::kConvTranspose1d: return {in, out, kernel};
  }
  // Every ConvKind has a case, so this return is never reached; it only gives the function an end.
  return {};
}

}  // namespace

template <ConvKind kind>
ConvolutionImpl<kind>::ConvolutionImpl(int64_t in_channels, int64_t out_channels, int64_t kernel,
                                       InitialValues init, ConvSettings conv)
    : kernel_size(kernel), settings(conv) {
  register_linear(*this, convolution_weight_sizes(kind, in_channels, out_channels, kernel),
                  out_channels, settings.bias, init, weight, bias);
}

template <ConvKind kind>
at::Tensor ConvolutionImpl<kind>::forward(const at::Tensor &x) {
  const int64_t s = settings.stride, p = settings.padding, d = settings.dilation;
  if constexpr (kind == ConvKind::kConv1d) {
    // Each setting applies alike to every spatial axis, and groups stay 1.
    return at::conv1d(x, weight, bias, {s}, {p}, {d});
  } else if constexpr (kind == ConvKind::kConv2d) {
    return at::conv2d(x, weight, bias, {s, s}, {p, p}, {d, d});
  } else {
    // With no output padding, the length is (L - 1) * s - 2p + d * (k - 1) + 1. For stride 8,
    // kernel 16, padding 4 and L = 10, that is 72 - 8 + 15 + 1 = 80, eight times the input.
    return at::conv_transpose1d(x, weight, bias, {s}, {p}, /*output_padding=*/{0}, /*groups=*/1,
                                {d});
  }
}

// The template's constructor and forward are defined only here, so each kind used elsewhere needs
// its instantiation in this list.
template class ConvolutionImpl<ConvKind::kConv1d>;
template class ConvolutionImpl<ConvKind::kConv2d>;
template class ConvolutionImpl<ConvKind::kConvTranspose1d>;

EmbeddingImpl::EmbeddingImpl(int64_t count, int64_t width, InitialValues init) {
  weight = register_parameter("weight", unwritten({count, width}));
  if (init == InitialValues::kDrawn) torch::nn::init::normal_(weight);
}

at::Tensor EmbeddingImpl::forward(const at::Tensor &ids) { return F::embedding(ids, weight); }

LayerNormImpl::LayerNormImpl(int64_t width_, InitialValues init) : width(width_) {
  register_affine(*this, width, init, weight, bias);
}

at::Tensor LayerNormImpl::forward(const at::Tensor &x) {
  return F::layer_norm(x, F::LayerNormFuncOptions({width}).weight(weight).bias(bias).eps(kNormEps));
}

GroupNormImpl::GroupNormImpl(int64_t groups_, int64_t channels, InitialValues init)
    : groups(groups_) {
  register_affine(*this, channels, init, weight, bias);
}

at::Tensor GroupNormImpl::forward(const at::Tensor &x) {
  return F::group_norm(x, F::GroupNormFuncOptions(groups).weight(weight).bias(bias).eps(kNormEps));
}

BatchNormImpl::BatchNormImpl(int64_t channels, InitialValues init) {
  register_affine(*this, channels, init, weight, bias);
  // Running statistics are buffers, not parameters: they are saved and loaded with the module but
  // never trained.
  running_mean = register_buffer("running_mean", unwritten({channels}));
  running_var = register_buffer("running_var", unwritten({channels}));
  num_batches_tracked = register_buffer("num_batches_tracked", at::empty({}, at::kLong));
  if (init == InitialValues::kNone) return;
  running_mean.zero_();
  running_var.fill_(1);
  num_batches_tracked.zero_();
}

at::Tensor BatchNormImpl::forward(const at::Tensor &x) {
  // The counter is only kept, never read. The fixed momentum, not the count, sets how fast the
  // running statistics move. In evaluation mode they normalise and stay unchanged.
  if (is_training()) num_batches_tracked += 1;
  return F::batch_norm(x, running_mean, running_var,
                       F::BatchNormFuncOptions()
                           .weight(weight)
                           .bias(bias)
                           .training(is_training())
                           .momentum(kBatchNormMomentum)
                           .eps(kNormEps));
}
