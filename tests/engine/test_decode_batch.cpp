#include "engine/decode_batch.h"
#include "models/gpt/fused_decode_step.h"
#include "models/gpt/gpt_decoder.h"

#include <c10/core/GradMode.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

GptShape small_shape() {
  GptShape shape;
  shape.layers = 2;
  shape.width = 32;
  shape.heads = 2;
  shape.inner_width = 128;
  return shape;
}

// A batch whose every step fails as a real one could (out of memory, say).
class FailingBatch : public DecodeBatch {
 public:
  using DecodeBatch::DecodeBatch;

 protected:
  void run_rows(const std::vector<StepRow> &) override {
    throw std::runtime_error("no memory for the step's buffers");
  }
};

}  // namespace

// A failed shared step reaches every generation in it with its cause, not
// only the thread that happened to run it.
TEST(DecodeBatch, AFailedStepGivesEveryCallerItsCause) {
  torch::manual_seed(5);
  GPTDecoder decoder(small_shape());
  c10::NoGradGuard no_grad;
  FailingBatch batch(*decoder, 1, 2);
  // Two generations' caches, made first: the decoder's passes must not overlap.
  std::vector<KvCache> caches(2);
  for (KvCache &cache : caches) {
    cache.capacity = 4;
    decoder->run_layers(torch::randn({1, 2, 32}), &cache);
  }
  const at::Tensor x = torch::randn({32});
  std::vector<std::string> messages(caches.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < caches.size(); i++)
    callers.emplace_back([&, i] {
      DecodeBatch::Member member(batch);
      const float *logits = nullptr, *state = nullptr;
      try {
        member.step(x.data_ptr<float>(), caches[i], &logits, &state);
      } catch (const std::exception &e) {
        messages[i] = e.what();
      }
    });
  for (std::thread &caller : callers) caller.join();
  for (const std::string &message : messages)
    EXPECT_EQ(message, "the shared decode step failed: no memory for the step's buffers");
}
