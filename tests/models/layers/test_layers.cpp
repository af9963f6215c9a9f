// Each layer against the libtorch layer it stands in for, on small shapes:
// the same parameters and buffers, drawn alike from the global generator or
// not drawn at all, and forward bit for bit.
#include "models/layers/layers.h"

#include <c10/core/GradMode.h>
#include <gtest/gtest.h>
#include <torch/nn.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A layer built and ready to run.
struct Built {
  std::shared_ptr<torch::nn::Module> module;
  std::function<at::Tensor(const at::Tensor &)> forward;
};

template <class Holder>
Built built(Holder layer) {
  return {layer.ptr(), [layer](const at::Tensor &x) mutable { return layer->forward(x); }};
}

struct Case {
  const char *name;
  std::function<Built(InitialValues)> ours;
  std::function<Built()> libtorch;
  std::vector<int64_t> input;  // sizes; ids below id_count when that is set
  int64_t id_count = 0;
};

std::vector<Case> cases() {
  namespace nn = torch::nn;
  return {
      {"Linear over 3 axes",
       [](InitialValues v) { return built(Linear(5, 3, v)); },
       [] { return built(nn::Linear(5, 3)); },
       {2, 4, 5}},
      {"Linear over 2 axes",
       [](InitialValues v) { return built(Linear(5, 3, v)); },
       [] { return built(nn::Linear(5, 3)); },
       {4, 5}},
      {"Linear without bias",
       [](InitialValues v) { return built(Linear(5, 3, v, false)); },
       [] { return built(nn::Linear(nn::LinearOptions(5, 3).bias(false))); },
       {2, 4, 5}},
      {"Conv1d strided, dilated",
       [](InitialValues v) {
         return built(Conv1d(4, 6, 3, v, ConvSettings{2, 1, 2}));
       },
       [] {
         return built(nn::Conv1d(nn::Conv1dOptions(4, 6, 3).stride(2).padding(1).dilation(2)));
       },
       {2, 4, 11}},
      {"Conv1d without bias",
       [](InitialValues v) {
         return built(Conv1d(4, 2, 7, v, ConvSettings{1, 3, 1, false}));
       },
       [] { return built(nn::Conv1d(nn::Conv1dOptions(4, 2, 7).padding(3).bias(false))); },
       {1, 4, 9}},
      {"Conv2d strided",
       [](InitialValues v) {
         return built(Conv2d(3, 5, 3, v, ConvSettings{2, 1}));
       },
       [] { return built(nn::Conv2d(nn::Conv2dOptions(3, 5, 3).stride(2).padding(1))); },
       {2, 3, 7, 9}},
      {"ConvTranspose1d",
       [](InitialValues v) {
         return built(ConvTranspose1d(4, 3, 8, v, ConvSettings{4, 2}));
       },
       [] {
         return built(
             nn::ConvTranspose1d(nn::ConvTranspose1dOptions(4, 3, 8).stride(4).padding(2)));
       },
       {2, 4, 5}},
      {"Embedding",
       [](InitialValues v) { return built(Embedding(10, 6, v)); },
       [] { return built(nn::Embedding(10, 6)); },
       {2, 3},
       10},
      {"LayerNorm",
       [](InitialValues v) { return built(LayerNorm(6, v)); },
       [] { return built(nn::LayerNorm(nn::LayerNormOptions({6}))); },
       {2, 3, 6}},
      {"GroupNorm",
       [](InitialValues v) { return built(GroupNorm(2, 6, v)); },
       [] { return built(nn::GroupNorm(2, 6)); },
       {2, 6, 5}},
      {"BatchNorm as BatchNorm1d",
       [](InitialValues v) { return built(BatchNorm(4, v)); },
       [] { return built(nn::BatchNorm1d(4)); },
       {3, 4, 5}},
      {"BatchNorm as BatchNorm2d",
       [](InitialValues v) { return built(BatchNorm(4, v)); },
       [] { return built(nn::BatchNorm2d(4)); },
       {2, 4, 3, 5}},
  };
}

using Named = std::vector<std::pair<std::string, at::Tensor>>;

// Parameters, then buffers, in registration order.
Named tensors_of(const torch::nn::Module &module) {
  Named all;
  for (const auto &item : module.named_parameters()) all.emplace_back(item.key(), item.value());
  for (const auto &item : module.named_buffers()) all.emplace_back(item.key(), item.value());
  return all;
}

// Names, shapes and types alike; values too when compare_values.
void expect_same_tensors(const Named &ours, const Named &libtorch, bool compare_values) {
  ASSERT_EQ(ours.size(), libtorch.size());
  for (size_t i = 0; i < ours.size(); i++) {
    SCOPED_TRACE(libtorch[i].first);
    EXPECT_EQ(ours[i].first, libtorch[i].first);
    EXPECT_EQ(ours[i].second.sizes(), libtorch[i].second.sizes());
    EXPECT_EQ(ours[i].second.scalar_type(), libtorch[i].second.scalar_type());
    EXPECT_EQ(ours[i].second.requires_grad(), libtorch[i].second.requires_grad());
    if (compare_values) {
      EXPECT_TRUE(torch::equal(ours[i].second, libtorch[i].second));
    }
  }
}

at::Tensor input_for(const Case &c) {
  return c.id_count > 0 ? torch::randint(c.id_count, c.input, torch::kInt64)
                        : torch::randn(c.input);
}

}  // namespace

// Drawn, a layer takes the same values from the global generator as
// libtorch's and leaves it at the same point; not drawn, it takes none.
TEST(Layers, DrawAsLibtorchOrNotAtAll) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    torch::manual_seed(3);
    const Built libtorch = c.libtorch();
    const at::Tensor after_libtorch = torch::rand({8});

    torch::manual_seed(3);
    const Built drawn = c.ours(InitialValues::kDrawn);
    EXPECT_TRUE(torch::equal(torch::rand({8}), after_libtorch));
    expect_same_tensors(tensors_of(*drawn.module), tensors_of(*libtorch.module), true);

    torch::manual_seed(3);
    const at::Tensor untouched = torch::rand({8});
    torch::manual_seed(3);
    const Built none = c.ours(InitialValues::kNone);
    EXPECT_TRUE(torch::equal(torch::rand({8}), untouched));
    expect_same_tensors(tensors_of(*none.module), tensors_of(*libtorch.module), false);
  }
}

// With the same values in every tensor (scales and running statistics away
// from their initial ones and zeros), the outputs are equal bit for bit, in
// evaluation and in training mode, and so are the running statistics
// training updates.
TEST(Layers, ComputeAsLibtorchBitForBit) {
  c10::NoGradGuard no_grad;
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    torch::manual_seed(4);
    const Built ours = c.ours(InitialValues::kNone);
    const Built libtorch = c.libtorch();
    const Named mine = tensors_of(*ours.module), theirs = tensors_of(*libtorch.module);
    for (size_t i = 0; i < mine.size(); i++) {
      if (mine[i].second.is_floating_point())
        mine[i].second.uniform_(0.5, 1.5);
      else
        mine[i].second.fill_(7);
      theirs[i].second.copy_(mine[i].second);
    }
    for (bool training : {false, true}) {
      SCOPED_TRACE(training ? "training" : "evaluation");
      ours.module->train(training);
      libtorch.module->train(training);
      const at::Tensor x = input_for(c);
      EXPECT_TRUE(torch::equal(ours.forward(x), libtorch.forward(x)));
      expect_same_tensors(tensors_of(*ours.module), tensors_of(*libtorch.module), true);
    }
  }
}
