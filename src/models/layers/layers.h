// The layers the networks are built of, in place of libtorch's torch::nn
// ones, which draw initial values in their constructors: random ones for
// linear layers, convolutions and embeddings, ones and zeros for norms. For
// the full-size model that costs seconds, and a load replaces every value at
// once. These layers draw them only when asked.
//
// Each registers the parameters and buffers of its libtorch counterpart under
// the same names and shapes, in the same order (archives and prepared files
// bind by those names), and computes forward through the same functional
// calls, so its results are bit-identical.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>

#include <cstdint>

// What the parameters and buffers of a layer or network hold once built.
enum class InitialValues {
  // libtorch's initialisation of the same layer, draw for draw from the
  // global generator: a seeded network is the one libtorch's layers make.
  kDrawn,
  // Allocated and never written, nothing drawn: for a network whose every
  // parameter and buffer is replaced before use, as loading does (it refuses
  // a file that lacks one).
  kNone,
};

// libtorch's initial values of a linear layer or convolution: weight
// Kaiming-uniform with a = sqrt(5), bias (when defined) uniform within
// 1 / sqrt(fan in). Exposed for layers that keep their own weight and bias.
void draw_linear_values(const at::Tensor &weight, const at::Tensor &bias);

// y = x W^T + b with W [out, in]: torch::nn::Linear. Without a bias, bias
// stays undefined and is no parameter.
class LinearImpl : public torch::nn::Module {
 public:
  LinearImpl(int64_t in_features, int64_t out_features, InitialValues init, bool with_bias = true);
  at::Tensor forward(const at::Tensor &x);

  at::Tensor weight;
  at::Tensor bias;
};
TORCH_MODULE(Linear);

// A convolution's settings besides its channels and kernel, the same along
// every axis. Groups are always 1 and padding is zeros.
struct ConvSettings {
  int64_t stride = 1;
  int64_t padding = 0;
  int64_t dilation = 1;
  bool bias = true;
};

// The convolutions the networks use, one class over their kind, with a
// square kernel and the same settings along every axis:
//   kConv1d           [B, in, L] -> [B, out, L'], weight [out, in, kernel]: torch::nn::Conv1d
//   kConv2d           [B, in, H, W] -> [B, out, H', W'], weight [out, in, kernel, kernel]:
//                     torch::nn::Conv2d
//   kConvTranspose1d  [B, in, L] -> [B, out, L'], weight [in, out, kernel]:
//                     torch::nn::ConvTranspose1d, no output padding
// Without a bias, bias stays undefined and is no parameter.
enum class ConvKind { kConv1d, kConv2d, kConvTranspose1d };

template <ConvKind kind>
class ConvolutionImpl : public torch::nn::Module {
 public:
  ConvolutionImpl(int64_t in_channels, int64_t out_channels, int64_t kernel_size,
                  InitialValues init, ConvSettings settings = {});
  at::Tensor forward(const at::Tensor &x);

  int64_t kernel_size;
  ConvSettings settings;
  at::Tensor weight;
  at::Tensor bias;
};
using Conv1dImpl = ConvolutionImpl<ConvKind::kConv1d>;
using Conv2dImpl = ConvolutionImpl<ConvKind::kConv2d>;
using ConvTranspose1dImpl = ConvolutionImpl<ConvKind::kConvTranspose1d>;
TORCH_MODULE(Conv1d);
TORCH_MODULE(Conv2d);
TORCH_MODULE(ConvTranspose1d);

// Rows of a table by index: torch::nn::Embedding.
class EmbeddingImpl : public torch::nn::Module {
 public:
  EmbeddingImpl(int64_t count, int64_t width, InitialValues init);
  // int64 ids [...] -> [..., width]
  at::Tensor forward(const at::Tensor &ids);

  at::Tensor weight;  // [count, width]
};
TORCH_MODULE(Embedding);

// Normalises the last axis, then scales and shifts it: torch::nn::LayerNorm
// over one axis (eps 1e-5).
class LayerNormImpl : public torch::nn::Module {
 public:
  LayerNormImpl(int64_t width, InitialValues init);
  at::Tensor forward(const at::Tensor &x);

  int64_t width;
  at::Tensor weight;
  at::Tensor bias;
};
TORCH_MODULE(LayerNorm);

// Normalises groups of channels of [B, C, ...]: torch::nn::GroupNorm (eps 1e-5).
class GroupNormImpl : public torch::nn::Module {
 public:
  GroupNormImpl(int64_t groups, int64_t channels, InitialValues init);
  at::Tensor forward(const at::Tensor &x);

  int64_t groups;
  at::Tensor weight;
  at::Tensor bias;
};
TORCH_MODULE(GroupNorm);

// Batch normalisation over the channels of [B, C, ...]: torch::nn::BatchNorm1d
// and BatchNorm2d (eps 1e-5, momentum 0.1, running statistics tracked). In
// training mode it normalises with the batch's statistics and updates the
// running ones, as they do.
class BatchNormImpl : public torch::nn::Module {
 public:
  BatchNormImpl(int64_t channels, InitialValues init);
  at::Tensor forward(const at::Tensor &x);

  at::Tensor weight;
  at::Tensor bias;
  at::Tensor running_mean;
  at::Tensor running_var;
  at::Tensor num_batches_tracked;  // int64, no dimensions
};
TORCH_MODULE(BatchNorm);
