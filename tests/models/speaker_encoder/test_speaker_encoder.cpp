/*
 * Checks the speaker encoder, built once through a shared fixture, against what its structure and
 * arithmetic must give. The checks cover parameter and buffer names and shapes, which residual
 * blocks downsample, the logged shapes and the unit-length embeddings, and a whole-tensor
 * recomputation of the network against its forward. They also cover invariance to a constant shift
 * of one mel bin, an attention entry that has no effect, and the edge cases of the attention
 * pooling. The last tests build ResBlock2d and SEBlock2d on their own and check their residual
 * path, their stretch-by-stretch computation and their channel gate.
 */
#include "models/speaker_encoder/speaker_encoder.h"

#include "support/shared_module_test.h"

#include <gtest/gtest.h>
#include <torch/nn.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

class SpeakerEncoderTest : public SharedModuleTest<SpeakerEncoderTest, SpeakerEncoder> {
 public:
  // Seeding the global generator right before construction makes the drawn weights the same on
  // every build, so tolerances and expected values hold from run to run.
  static SpeakerEncoder build() {
    torch::manual_seed(31);
    return SpeakerEncoder();
  }
};

struct Row {
  const char *name;
  std::vector<int64_t> shape;
};

// n must not exceed names.size(); the iterator range is built without a check.
std::vector<std::string> prefix(const std::vector<std::string> &names, size_t n) {
  return {names.begin(), names.begin() + n};
}

// Same precondition as prefix: n must be at most names.size().
std::vector<std::string> suffix(const std::vector<std::string> &names, size_t n) {
  return {names.end() - n, names.end()};
}

// The block as one whole-tensor expression: what forward computes a stretch
// of time columns at a time.
at::Tensor whole_block(ResBlock2dImpl &block, const at::Tensor &x) {
  // conv1, bn1, relu, conv2 and bn2 are applied to all columns at once, in the same order the
  // block uses.
  at::Tensor out = block.bn2(block.conv2(torch::relu(block.bn1(block.conv1(x)))));
  out = block.se->forward(out);
  // The residual is x itself when the block keeps its shape, and downsample(x) when it changes
  // channels or stride; it is added in place before the final relu.
  out += block.has_downsample ? block.downsample->forward(x) : x;
  return torch::relu(out);
}

}  // namespace

TEST_F(SpeakerEncoderTest, ParameterNamesAndShapes) {
  auto params = module()->named_parameters();
  // The parameter count pins down the whole layout, so an added or dropped layer fails here even
  // if the spot checks below still pass.
  ASSERT_EQ(params.size(), 218u);
  EXPECT_EQ(prefix(params.keys(), 8),
            (std::vector<std::string>{"conv1.weight", "conv1.bias", "bn1.weight", "bn1.bias",
                                      "layer1.0.conv1.weight", "layer1.0.conv1.bias",
                                      "layer1.0.bn1.weight", "layer1.0.bn1.bias"}));
  EXPECT_EQ(
      suffix(params.keys(), 12),
      (std::vector<std::string>{"layer4.2.se.fc.1.weight", "layer4.2.se.fc.1.bias",
                                "attention.0.weight", "attention.0.bias", "attention.1.weight",
                                "attention.1.bias", "attention.2.weight", "attention.2.bias",
                                "attention.3.weight", "attention.3.bias", "fc.weight", "fc.bias"}));

  // The squeeze-excite sizes show a reduction of 8: 32 channels give fc.0 [4, 32], 128 give [16,
  // 128] and 256 give fc.1 [256, 32]. attention.0 reads 2048 channels, and fc takes 4096 = 2 ×
  // 2048 inputs, which are the pooled means and deviations side by side.
  const std::vector<Row> table = {
      {"conv1.weight", {32, 1, 3, 3}},
      {"layer1.0.conv2.weight", {32, 32, 3, 3}},
      {"layer1.2.se.fc.0.weight", {4, 32}},
      {"layer2.0.conv1.weight", {64, 32, 3, 3}},
      {"layer2.0.downsample.0.weight", {64, 32, 1, 1}},
      {"layer2.0.downsample.0.bias", {64}},
      {"layer2.0.downsample.1.weight", {64}},
      {"layer3.5.se.fc.1.bias", {128}},
      {"layer3.5.se.fc.0.weight", {16, 128}},
      {"layer4.0.downsample.0.weight", {256, 128, 1, 1}},
      {"layer4.2.se.fc.1.weight", {256, 32}},
      {"attention.0.weight", {128, 2048, 1}},
      {"attention.1.weight", {1, 1, 1}},
      {"attention.2.weight", {128}},
      {"attention.3.weight", {2048, 128, 1}},
      {"attention.3.bias", {2048}},
      {"fc.weight", {512, 4096}},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.name);
    const at::Tensor *p = params.find(row.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sizes().vec(), row.shape);
  }
}

TEST_F(SpeakerEncoderTest, BufferNamesAndShapes) {
  auto buffers = module()->named_buffers();
  // Each batch norm holds three buffers, so 111 = 37 × 3. The 37 batch norms are bn1, two in each
  // of the 3 + 4 + 6 + 3 = 16 blocks, three downsample norms and attention.2.
  ASSERT_EQ(buffers.size(), 111u);  // 37 batch norms
  EXPECT_EQ(prefix(buffers.keys(), 4),
            (std::vector<std::string>{"bn1.running_mean", "bn1.running_var",
                                      "bn1.num_batches_tracked", "layer1.0.bn1.running_mean"}));
  EXPECT_EQ(suffix(buffers.keys(), 3),
            (std::vector<std::string>{"attention.2.running_mean", "attention.2.running_var",
                                      "attention.2.num_batches_tracked"}));
  const std::vector<Row> table = {
      {"bn1.running_var", {32}},
      {"layer2.0.downsample.1.running_mean", {64}},
      {"layer3.4.bn2.running_var", {128}},
      {"attention.2.running_var", {128}},
      {"layer4.2.bn2.num_batches_tracked", {}},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.name);
    const at::Tensor *b = buffers.find(row.name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->sizes().vec(), row.shape);
  }
  // num_batches_tracked is a 64-bit integer scalar, unlike the float running statistics.
  EXPECT_EQ(buffers["bn1.num_batches_tracked"].scalar_type(), torch::kLong);
}

// Stage sizes are 3, 4, 6 and 3 blocks. Only block 0 of layers 2 to 4 changes the channel count,
// so only those blocks need a downsample.
TEST_F(SpeakerEncoderTest, OnlyFirstBlockOfLaterStagesDownsamples) {
  struct Stage {
    const char *name;
    torch::nn::ModuleList list;
    size_t blocks;
    bool first_downsamples;
  };
  const auto &e = *module();
  for (const Stage &s : {Stage{"layer1", e.layer1, 3, false}, Stage{"layer2", e.layer2, 4, true},
                         Stage{"layer3", e.layer3, 6, true}, Stage{"layer4", e.layer4, 3, true}}) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(s.list->size(), s.blocks);
    for (size_t i = 0; i < s.blocks; ++i) {
      SCOPED_TRACE(i);
      auto block = s.list->ptr<ResBlock2dImpl>(i);
      const bool expected = i == 0 && s.first_downsamples;
      EXPECT_EQ(block->has_downsample, expected);
      // Checking the registered child as well as the flag keeps has_downsample and the module tree
      // in agreement, since named parameters come from the tree.
      EXPECT_EQ(block->named_children().contains("downsample"), expected);
    }
  }
}

TEST_F(SpeakerEncoderTest, LogsShapesAndReturnsUnitRows) {
  struct Case {
    int64_t frames;
    int64_t pooled;  // ceil(frames / 8)
  };
  // The pooled width rounds frames / 8 up: 100 gives 13, 8 gives 1, 9 gives 2 and 57 gives 8. The
  // 8 rows in the log are the 64 mel bins divided by 8.
  for (const Case &c : {Case{100, 13}, Case{8, 1}, Case{9, 2}, Case{57, 8}}) {
    SCOPED_TRACE(c.frames);
    std::string log;
    at::Tensor e = run(torch::randn({1, 64, c.frames}), &log);
    EXPECT_EQ(log, "[speaker_encoder] After ResNet: [1, 256, 8, " + std::to_string(c.pooled) +
                       "]\n[speaker_encoder] Output: [1, 512]\n");
    EXPECT_EQ(e.sizes().vec(), (std::vector<int64_t>{1, 512}));
    EXPECT_NEAR(e.norm().item<float>(), 1.0f, 1e-5);
  }
  // Inputs far from zero mean and unit scale still give every row a length of 1 along dim 1.
  at::Tensor pair = run(torch::randn({2, 64, 40}) * 4 - 20);
  EXPECT_TRUE(torch::allclose(pair.norm(2, 1), torch::ones({2}), 1e-5, 1e-5));
}

TEST_F(SpeakerEncoderTest, StretchesOfColumnsGiveTheWholeEncoder) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(39);
  SpeakerEncoderImpl &e = *module();
  at::Tensor mel = torch::randn({1, 64, 601});
  namespace F = torch::nn::functional;
  // Instance norm over the [1, 64, T] mel standardises each band over time before the stem sees it
  // as a one-channel image.
  const at::Tensor bands = F::instance_norm(mel, F::InstanceNormFuncOptions());
  at::Tensor x = torch::relu(e.bn1(e.conv1(bands.unsqueeze(1))));
  for (const torch::nn::ModuleList &stage : {e.layer1, e.layer2, e.layer3, e.layer4})
    for (size_t i = 0; i < stage->size(); ++i) x = whole_block(*stage->ptr<ResBlock2dImpl>(i), x);
  // The reshape folds 256 channels × 8 rows into the 2048 rows that pool expects, keeping the time
  // axis last.
  at::Tensor expected = e.fc(e.pool(x.reshape({1, -1, x.size(3)})));
  expected = expected / expected.norm(2, 1, true);
  EXPECT_TRUE(torch::allclose(run(mel), expected, 1e-5, 1e-6));
}

TEST_F(SpeakerEncoderTest, ConstantOffsetOfOneBinChangesNothing) {
  torch::manual_seed(32);
  at::Tensor mel = torch::randn({1, 64, 50});
  at::Tensor shifted = mel.clone();
  // Adding 6 to bin 17 in every frame shifts only that band's mean over time. The instance norm
  // subtracts that mean, so the encoder input changes only by rounding, hence the loose tolerance.
  shifted[0][17] += 6.0f;
  at::Tensor base = run(mel);
  EXPECT_TRUE(torch::allclose(run(shifted), base, 1e-4, 1e-5));
  // Whereas a different recording does move the embedding.
  EXPECT_FALSE(torch::allclose(run(torch::randn({1, 64, 50})), base, 1e-2, 1e-3));
}

TEST_F(SpeakerEncoderTest, PlaceholderAttentionEntryIsUnused) {
  torch::manual_seed(33);
  at::Tensor mel = torch::randn({1, 64, 30});
  at::Tensor before = run(mel);
  // Entry 1 of attention is filled with extreme values, and the output must stay bit for bit the
  // same.
  auto placeholder = module()->attention->ptr<Conv1dImpl>(1);
  at::Tensor weight = placeholder->weight.detach().clone(),
             bias = placeholder->bias.detach().clone();
  {
    // In-place writes to parameters that require gradients are only allowed with gradient
    // recording off.
    torch::NoGradGuard no_grad;
    placeholder->weight.fill_(-7);
    placeholder->bias.fill_(1e4);
  }
  EXPECT_TRUE(torch::equal(run(mel), before));
  torch::NoGradGuard no_grad;
  // The saved copies are written back so that module() keeps its built weights for anything run
  // after this test.
  placeholder->weight.copy_(weight);
  placeholder->bias.copy_(bias);
}

TEST_F(SpeakerEncoderTest, SingleFramePoolsToItselfAndMinimumDeviation) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(34);
  // With one frame the mean is the frame itself, and the variance is 0, which is floored at 1e-6.
  // The deviation half is therefore sqrt(1e-6) = 1e-3 in every channel.
  at::Tensor x = torch::randn({2, 2048, 1});
  at::Tensor pooled = module()->pool(x);
  ASSERT_EQ(pooled.sizes().vec(), (std::vector<int64_t>{2, 4096}));
  EXPECT_TRUE(torch::allclose(pooled.narrow(1, 0, 2048), x.squeeze(2), 1e-6, 1e-6));
  EXPECT_TRUE(torch::allclose(pooled.narrow(1, 2048, 2048),
                              torch::full({2, 2048}, std::sqrt(1e-6f)), 1e-6, 0));
}

// With the last attention convolution zeroed every frame weighs the same, so
// the pooling yields the plain mean and the biased standard deviation.
TEST(SpeakerEncoderPooling, UniformWeightsGiveMeanAndDeviation) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(35);
  SpeakerEncoder encoder;
  encoder->eval();
  auto out_conv = encoder->attention->ptr<Conv1dImpl>(3);
  out_conv->weight.zero_();
  out_conv->bias.zero_();

  // With a mean near 1000 and a spread near 3, a variance taken as E[x²] − mean² in float would
  // lose most of its digits. That is why the reference below is computed in double.
  at::Tensor x = torch::randn({1, 2048, 5}) * 3 + 1000;  // large mean: centring matters
  // A constant channel has zero variance, so its deviation must come out as the floor: sqrt(1e-6)
  // = 1e-3, checked at index 2048 + 4.
  x[0][4].fill_(2.5f);                                   // a constant channel
  at::Tensor pooled = encoder->pool(x);
  at::Tensor mean = x.mean(2);
  // The biased variance divides by the 5 frames, not 4, matching weights of 1/5 each.
  at::Tensor deviation = x.to(torch::kDouble).var(2, /*unbiased=*/false).clamp_min(1e-6).sqrt();
  EXPECT_TRUE(torch::allclose(pooled.narrow(1, 0, 2048), mean, 1e-5, 1e-5));
  EXPECT_TRUE(
      torch::allclose(pooled.narrow(1, 2048, 2048), deviation.to(torch::kFloat), 1e-4, 1e-5));
  EXPECT_NEAR(pooled[0][2048 + 4].item<float>(), 1e-3f, 1e-6);
}

TEST(ResBlock2d, ResidualPath) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(36);
  struct Case {
    const char *name;
    int in, out, stride;
    std::vector<int64_t> out_shape;
  };
  // With stride 2, the 9 × 7 input becomes 5 × 4, so the residual must be downsampled to match.
  const std::vector<Case> cases = {
      {"identity residual", 32, 32, 1, {2, 32, 9, 7}},
      {"downsampled residual", 32, 64, 2, {2, 64, 5, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResBlock2d block(c.in, c.out, c.stride, InitialValues::kDrawn);
    block->eval();
    at::Tensor x = torch::randn({2, c.in, 9, 7});
    at::Tensor full = block->forward(x);
    EXPECT_EQ(full.sizes().vec(), c.out_shape);

    // Silence the main path: bn2 then sees zeros and adds its zero bias.
    block->conv2->weight.zero_();
    // Once conv2 gives zeros and the running statistics are fresh, bn2 also gives zeros. The SE
    // gate then scales zeros, so the sum is exactly the residual.
    block->conv2->bias.zero_();
    block->bn2->bias.zero_();
    at::Tensor residual_only = block->forward(x);
    at::Tensor expected =
        c.stride == 1 ? torch::relu(x) : torch::relu(block->downsample->forward(x));
    // Adding exact zeros leaves the residual unchanged, which is why exact equality can be
    // required instead of allclose.
    EXPECT_TRUE(torch::equal(residual_only, expected));
  }
}

TEST(ResBlock2d, StretchesOfColumnsGiveTheWholeComputation) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(38);
  struct Case {
    int in, out, stride;
  };
  // Widths about the 256-column stretch, for both strides: the edges of
  // stretches, a last stretch of one column, and an input narrower than one.
  const std::vector<int64_t> widths = {1, 2, 255, 256, 257, 511, 513, 700};
  for (const Case &c : std::vector<Case>{{32, 32, 1}, {32, 64, 2}, {64, 64, 1}}) {
    ResBlock2d block(c.in, c.out, c.stride, InitialValues::kDrawn);
    block->eval();
    // Holders share their module, so these copies write into the block's own buffers. Random
    // running statistics keep the eval-mode batch norm from being close to the identity, which
    // could hide a column-range mistake.
    for (BatchNorm bn : {block->bn1, block->bn2}) {
      bn->running_mean.uniform_(-0.5, 0.5);
      bn->running_var.uniform_(0.5, 2.0);
    }
    for (int64_t width : widths) {
      SCOPED_TRACE(std::to_string(c.in) + "->" + std::to_string(c.out) + " stride " +
                   std::to_string(c.stride) + ", width " + std::to_string(width));
      // A height of 5 with the varying width exercises only the splitting along the last axis.
      at::Tensor x = torch::randn({1, c.in, 5, width});
      at::Tensor got = block->forward(x);
      at::Tensor expected = whole_block(*block, x);
      ASSERT_EQ(got.sizes(), expected.sizes());
      EXPECT_TRUE(torch::allclose(got, expected, 1e-5, 1e-5))
          << (got - expected).abs().max().item<float>();
    }
  }
}

TEST(SEBlock2d, GatesEachChannelByItsMean) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(37);
  SEBlock2d se(64, InitialValues::kDrawn);
  at::Tensor x = torch::randn({2, 64, 3, 5});
  at::Tensor out = se->forward(x);
  auto squeeze = se->fc->ptr<LinearImpl>(0);
  auto excite = se->fc->ptr<LinearImpl>(1);
  ASSERT_EQ(squeeze->weight.sizes().vec(), (std::vector<int64_t>{8, 64}));
  for (int64_t b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    // Each channel's mean is taken over its 3 × 5 = 15 positions.
    at::Tensor means = x[b].reshape({64, 15}).mean(1);
    // The gate is sigmoid(fc.1(relu(fc.0(mean)))), one value per channel in (0, 1), broadcast over
    // rows and columns below.
    at::Tensor gate = torch::sigmoid(excite->forward(torch::relu(squeeze->forward(means))));
    EXPECT_TRUE(torch::allclose(out[b], x[b] * gate.view({64, 1, 1}), 1e-6, 1e-6));
  }
}
