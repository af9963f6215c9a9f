/*
 * Tests how tensors in an archive are bound into the engine's model: the key rules for decoder
 * parameters, copying with an optional transpose and dtype conversion, folding weight-norm pairs,
 * and binding a whole model that refuses missing or misshapen tensors. TensorArchive writes real
 * float data for the per-tensor tests. The whole-model test asks the project's Python generator
 * for every checkpoint name and shape, writes a manifest whose entries all read one zero-filled
 * record, and binds it into a single narrow model built once. Stderr or the log callback is
 * captured so that the exact messages are checked as well.
 */
#include "archive/manifest.h"
#include "engine/vclone_model.h"
#include "engine/weight_binding.h"
#include "support/archive_fixture.h"
#include "support/source_dir.h"
#include "util/log.h"

#include <gtest/gtest.h>
#include <torch/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

namespace {

// An archive of named float tensors, each in a record of its own.
class TensorArchive {
 public:
  // Writes one data record per tensor, in the map's key order, so record "data/i" holds the i-th
  // name's bytes and that name's manifest entry carries the index i.
  explicit TensorArchive(const std::map<std::string, at::Tensor> &tensors) {
    fixture::Records records;
    std::string manifest = "{";
    int index = 0;
    for (const auto &[name, tensor] : tensors) {
      // Made contiguous so that the raw bytes read from data_ptr follow the row-major order of the
      // recorded shape.
      at::Tensor values = tensor.contiguous();
      std::string shape;
      // Joins the sizes with commas, so {1024, 3072} becomes "1024,3072"; a zero-dimensional
      // tensor gives an empty string.
      for (int64_t size : values.sizes())
        shape += (shape.empty() ? "" : ",") + std::to_string(size);
      // The separator goes only before the second and later entries, which keeps the manifest a
      // well-formed JSON object.
      manifest += std::string(index ? ", " : "") +
                  fixture::manifest_entry(name, std::to_string(index), "0", shape, values.numel());
      // The byte count uses sizeof(float), so every tensor passed in must be float32.
      records.push_back({"data/" + std::to_string(index),
                         std::string(static_cast<const char *>(values.data_ptr()),
                                     values.numel() * sizeof(float))});
      index++;
    }
    records.push_back({"manifest.json", manifest + "}"});
    fixture::write_archive(dir_.file("model.pt"), records);
    // Opened only after the file is complete; the pointer is owned here and deleted in the
    // destructor.
    manifest_ = open_manifest(dir_.file("model.pt").c_str());
  }
  // The destructor body runs before members are destroyed, so the manifest is closed before dir_
  // removes the file.
  ~TensorArchive() { delete manifest_; }
  TensorManifest *manifest() const { return manifest_; }

 private:
  // Declared before manifest_, so the directory exists when the constructor calls dir_.file.
  fixture::TempDir dir_;
  TensorManifest *manifest_ = nullptr;
};

}  // namespace

// Each case maps a short parameter name to its archive key, and the key alone decides whether the
// stored matrix is transposed. For example, "gpt.7.c_proj_mlp.weight" becomes
// "gpt.gpt.h.7.mlp.c_proj.weight" and is transposed, while biases and norm weights are not.
TEST(WeightBinding, GptKeyRules) {
  struct Case {
    const char *parameter;
    const char *key;
    bool transposed;
  } cases[] = {
      {"gpt.7.ln_1.weight", "gpt.gpt.h.7.ln_1.weight", false},
      {"gpt.7.c_attn.weight", "gpt.gpt.h.7.attn.c_attn.weight", true},
      {"gpt.7.c_attn.bias", "gpt.gpt.h.7.attn.c_attn.bias", false},
      {"gpt.7.c_proj.weight", "gpt.gpt.h.7.attn.c_proj.weight", true},
      {"gpt.7.ln_2.bias", "gpt.gpt.h.7.ln_2.bias", false},
      {"gpt.7.c_fc.weight", "gpt.gpt.h.7.mlp.c_fc.weight", true},
      {"gpt.7.c_proj_mlp.weight", "gpt.gpt.h.7.mlp.c_proj.weight", true},
      {"gpt.7.c_proj_mlp.bias", "gpt.gpt.h.7.mlp.c_proj.bias", false},
      {"gpt.29.c_fc.bias", "gpt.gpt.h.29.mlp.c_fc.bias", false},
      {"gpt_ln_f.weight", "gpt.gpt.ln_f.weight", false},
      {"final_norm.bias", "gpt.final_norm.bias", false},
      {"text_pos_embedding.emb.weight", "gpt.text_pos_embedding.emb.weight", false},
      {"mel_head.weight", "gpt.mel_head.weight", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.parameter);
    EXPECT_EQ(gpt_archive_key(c.parameter), c.key);
    EXPECT_EQ(gpt_key_is_transposed(c.key), c.transposed);
  }
}

// The archive stores the matrix as [1024, 3072]. With the transpose flag set, it binds into a
// [3072, 1024] target as its transpose.
TEST(WeightBinding, TransposedMatrices) {
  at::Tensor in_out = torch::randn({1024, 3072});
  TensorArchive archive({{"right", in_out},
                         {"wrong", in_out.t().contiguous()},
                         {"vector", torch::arange(4, torch::kFloat32)}});

  at::Tensor target = torch::zeros({3072, 1024});
  // A return value of 1 means one tensor was bound.
  EXPECT_EQ(bind_tensor(archive.manifest(), "right", target, true), 1);
  EXPECT_TRUE(torch::equal(target, in_out.t()));

  at::Tensor untouched = torch::zeros({3072, 1024});
  testing::internal::CaptureStderr();
  // "wrong" is already stored as [3072, 1024], but with the transpose flag the expected stored
  // shape is [1024, 3072]. The mismatch is reported and 0 is returned.
  EXPECT_EQ(bind_tensor(archive.manifest(), "wrong", untouched, true), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vclone] Shape mismatch: wrong expected [1024,3072] got [3072,1024]\n");
  // On refusal the target keeps its zeros; nothing is partly copied.
  EXPECT_EQ(untouched.abs().sum().item<float>(), 0.0f);

  at::Tensor vector = torch::zeros({4});
  // The transpose flag leaves a one-dimensional tensor as it is.
  EXPECT_EQ(bind_tensor(archive.manifest(), "vector", vector, true), 1);
  EXPECT_TRUE(torch::equal(vector, torch::arange(4, torch::kFloat32)));
  // A name the manifest lacks binds nothing and returns 0.
  EXPECT_EQ(bind_tensor(archive.manifest(), "absent", vector, false), 0);
}

// Values are copied into a tensor that requires gradients, and a float scalar is converted into an
// int64 target.
TEST(WeightBinding, BindsIntoParametersAndConvertsDtype) {
  TensorArchive archive({{"w", torch::full({2, 2}, 3.0f)}, {"count", torch::tensor(7.0f)}});
  at::Tensor parameter = torch::zeros({2, 2}).requires_grad_(true);
  EXPECT_EQ(bind_tensor(archive.manifest(), "w", parameter, false), 1);
  // Detached so that torch::equal compares values only.
  EXPECT_TRUE(torch::equal(parameter.detach(), torch::full({2, 2}, 3.0f)));
  // A zero-dimensional int64 target; the archive holds 7.0 as a float scalar with an empty shape.
  at::Tensor counter = torch::zeros({}, torch::kInt64);
  EXPECT_EQ(bind_tensor(archive.manifest(), "count", counter, false), 1);
  EXPECT_EQ(counter.item<int64_t>(), 7);
}

// original0 is the magnitude [4,1,1] and original1 the direction [4,3,5]. The folded weight is
// checked by its per-row norms, which must equal the magnitudes, and by its normalised rows, which
// must equal the normalised direction.
TEST(WeightBinding, WeightNormFold) {
  at::Tensor direction = torch::randn({4, 3, 5});
  // Adding 0.5 keeps every magnitude away from zero, so dividing by the norms below is well
  // defined.
  at::Tensor magnitude = torch::rand({4, 1, 1}) + 0.5;
  TensorArchive archive({{"conv.parametrizations.weight.original0", magnitude},
                         {"conv.parametrizations.weight.original1", direction},
                         {"odd.parametrizations.weight.original0", torch::ones({3, 1, 1})},
                         {"odd.parametrizations.weight.original1", direction},
                         {"lonely.parametrizations.weight.original0", magnitude}});
  at::Tensor weight = torch::zeros({4, 3, 5});
  EXPECT_EQ(fold_weight_norm(archive.manifest(), "conv", weight), 1);
  // Each of the 4 output rows is flattened to 3*5 = 15 values before its L2 norm is taken.
  at::Tensor norms = weight.reshape({4, -1}).norm(2, {1});
  EXPECT_TRUE(torch::allclose(norms, magnitude.reshape({4}), 1e-5, 1e-6));
  EXPECT_TRUE(torch::allclose(
      weight / norms.reshape({4, 1, 1}),
      direction / direction.reshape({4, -1}).norm(2, {1}).reshape({4, 1, 1}), 1e-5, 1e-6));

  // The stored direction is [4,3,5] and the target is [4,3,7], so the fold is refused. The message
  // names the parametrizations prefix, not either half.
  at::Tensor wrong = torch::zeros({4, 3, 7});
  testing::internal::CaptureStderr();
  EXPECT_EQ(fold_weight_norm(archive.manifest(), "conv", wrong), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vclone] Shape mismatch: conv.parametrizations.weight expected [4,3,7] got [4,3,5]\n");

  // Factors that cannot broadcast are reported and leave the tensor unbound.
  testing::internal::CaptureStderr();
  // For "odd", a [3,1,1] magnitude against a [4,3,5] direction cannot broadcast (3 against 4), so
  // nothing is bound.
  EXPECT_EQ(fold_weight_norm(archive.manifest(), "odd", weight), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[vclone] Shape mismatch: odd.parametrizations.weight does not fold ("),
            std::string::npos);

  testing::internal::CaptureStderr();
  // With only original0 present, the fold returns 0 and writes nothing to stderr.
  EXPECT_EQ(fold_weight_norm(archive.manifest(), "lonely", weight), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

namespace {

using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// Binding follows the names and counts of a trained checkpoint, not its
// widths: the cases run on the trained model's layers and blocks at the
// tiny model's widths, so that each bind copies megabytes, not 1.9 GB.
ModelShape narrow_shape() {
  ModelShape shape;
  shape.gpt.width = 64;
  shape.gpt.heads = 4;
  shape.gpt.inner_width = 256;
  shape.conditioning.heads = 4;
  shape.conditioning.perceiver_heads = 2;
  shape.conditioning.perceiver_head_width = 16;
  // Exactly four channel widths, because python_shape_arguments reads indexes 0 to 3.
  shape.speaker.channels = {8, 16, 32, 64};
  shape.speaker.attention = 16;
  shape.speaker.embedding = 64;
  shape.vocoder.channels = 64;
  return shape;
}

// The generator's Shape arguments for the sizes narrow_shape changes.
std::string python_shape_arguments(const ModelShape &shape) {
  const auto n = [](int64_t value) { return std::to_string(value); };
  const auto &channels = shape.speaker.channels;
  // Builds the keyword arguments of the generator's Shape from the same values, so the Python
  // names and shapes match the C++ model built from narrow_shape.
  return "width=" + n(shape.gpt.width) + ", heads=" + n(shape.gpt.heads) +
         ", inner=" + n(shape.gpt.inner_width) + ", cond_heads=" + n(shape.conditioning.heads) +
         ", perceiver_heads=" + n(shape.conditioning.perceiver_heads) +
         ", perceiver_head_width=" + n(shape.conditioning.perceiver_head_width) +
         ", speaker_channels=[" + n(channels[0]) + ", " + n(channels[1]) + ", " + n(channels[2]) +
         ", " + n(channels[3]) + "], speaker_attention=" + n(shape.speaker.attention) +
         ", speaker_embedding=" + n(shape.speaker.embedding) +
         ", hifigan_channels=" + n(shape.vocoder.channels);
}

// Name and shape of every tensor the project's random-model generator writes
// (the keys of a trained checkpoint) at narrow_shape's sizes, without making
// their values.
Shapes checkpoint_shapes(bool weight_norm) {
  // The script puts the tools directory on the path and replaces m.normal so that each tensor is a
  // broadcast view of zeros rather than real data. It fills the dict t through each generator
  // function and prints one line per tensor as its name followed by its sizes.
  std::string command =
      std::string("/usr/bin/python3 -c \"import sys, torch; sys.path.insert(0, '") +
      fixture::source_dir() +
      "/tools'); import make_random_model as m; "
      "m.normal = lambda shape, std: torch.zeros([1] * len(shape)).expand(list(shape)); "
      "s = m.Shape(" + python_shape_arguments(narrow_shape()) + "); "
      "t = {}; m.conditioning_encoder(t, s); m.perceiver(t, s); m.gpt(t, s); "
      "m.speaker_encoder(t, s); m.hifigan(t, s, " +
      (weight_norm ? "True" : "False") +
      "); "
      "[print(k, *v.shape) for k, v in t.items()]\"";
  Shapes shapes;
  // If the pipe cannot open, an empty list is returned, and the test's count assertions then fail.
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return shapes;
  std::string text;
  char block[4096];
  // Reads all output in 4096-byte blocks before parsing.
  for (size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;) text.append(block, n);
  pclose(pipe);
  std::istringstream lines(text);
  // The first token is the name and the rest are sizes; a line with only a name gives an empty
  // shape, which is a scalar.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    std::vector<int64_t> shape;
    for (int64_t size; fields >> size;) shape.push_back(size);
    shapes.push_back({name, shape});
  }
  return shapes;
}

// An archive whose every entry reads the same zero-filled record from offset
// 0: every shape in a file of one largest tensor.
std::string shared_record_archive(const fixture::TempDir &dir, const std::string &name,
                                  const Shapes &shapes) {
  // Starts at 1 so that even a list of scalars gets a record of one float.
  int64_t largest = 1;
  std::string manifest = "{";
  for (const auto &[key, shape] : shapes) {
    int64_t numel = 1;
    std::string sizes;
    for (int64_t size : shape) {
      // A scalar's empty shape leaves numel at 1.
      numel *= size;
      sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
    }
    largest = std::max(largest, numel);
    // Every entry points at record "0". manifest.size() > 1 means an entry already follows the
    // opening "{".
    manifest +=
        (manifest.size() > 1 ? ", " : "") + fixture::manifest_entry(key, "0", "0", sizes, numel);
  }
  std::string path = dir.file(name);
  // The one record is as large as the largest tensor, so every entry reads inside it; all values
  // are zero.
  fixture::write_archive(
      path, {{"manifest.json", manifest + "}"},
             {"data/0", std::string(static_cast<size_t>(largest) * sizeof(float), '\0')}});
  return path;
}

// The modules at narrow_shape's sizes, made once and bound again per case.
vclone_model &narrow_model() {
  // A function-local static is initialised once, on the first call. Every case binds into the same
  // modules and overwrites what the previous case left.
  static std::unique_ptr<vclone_model> model = [] {
    auto m = std::make_unique<vclone_model>();
    m->shape = narrow_shape();
    construct_modules(*m);
    return m;
  }();
  return *model;
}

// ok is bind_model_weights' result, error is the text it fills in, and log holds the captured log
// lines joined with newlines.
struct Bound {
  bool ok;
  std::string error;
  std::string log;
};

Bound bind_archive(const std::string &path) {
  std::unique_ptr<TensorManifest> manifest(open_manifest(path.c_str()));
  if (!manifest) return {false, "cannot open " + path, ""};
  std::vector<std::string> lines;
  // The lambda captures nothing, so it converts to a plain function pointer; lines reaches it
  // through the user pointer. The callback is cleared right after binding so that no later log
  // line writes into this function's local vector.
  set_log_callback(
      [](int32_t, const char *line, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(line);
      },
      &lines);
  Bound bound;
  bound.ok = bind_model_weights(manifest.get(), narrow_model(), &bound.error);
  set_log_callback(nullptr, nullptr);
  // Each line gets a trailing newline, so log_part strings ending in "\n" can match whole lines.
  for (const std::string &line : lines) bound.log += line + "\n";
  return bound;
}

// Takes the list by value and removes every entry carrying each given name.
Shapes without(Shapes shapes, const std::vector<std::string> &names) {
  for (const std::string &name : names)
    shapes.erase(std::remove_if(shapes.begin(), shapes.end(),
                                [&](const auto &s) { return s.first == name; }),
                 shapes.end());
  return shapes;
}

// Replaces the shape of every entry with that name; a name not in the list changes nothing.
Shapes reshaped(Shapes shapes, const std::string &name, std::vector<int64_t> shape) {
  for (auto &entry : shapes)
    if (entry.first == name) entry.second = shape;
  return shapes;
}

}  // namespace

// Every tensor of a checkpoint must be there with its shape; before, an
// archive without the decoder's 372 tensors loaded and synthesised from
// zeros. Placeholders (never in a checkpoint) are not asked for.
TEST(WeightBinding, RefusesMissingAndMisshapenTensors) {
  const Shapes plain = checkpoint_shapes(false);
  const Shapes weight_norm = checkpoint_shapes(true);
  ASSERT_EQ(plain.size(), 918u);  // mel_stats is read by the loader itself
  ASSERT_EQ(weight_norm.size(), 996u);
  // rfind(prefix, 0) == 0 is a prefix test. The list keeps everything outside "gpt.", plus the
  // "gpt.conditioning_" entries, so only the decoder's tensors are dropped.
  Shapes no_decoder;
  for (const auto &entry : plain)
    if (entry.first.rfind("gpt.", 0) != 0 || entry.first.rfind("gpt.conditioning_", 0) == 0)
      no_decoder.push_back(entry);

  // The count lines of a complete bind, in order. Each case checks only that its log contains its
  // own log_part.
  const std::string all_counts =
      "[vclone] ConditioningEncoder: 38/38 weights\n[vclone] PerceiverResampler: 16/20 weights\n"
      "[vclone] GPTDecoder: 372/372 weights\n[vclone] SpeakerEncoder: 216 weights loaded\n"
      "[vclone] HifiDecoder: 165/165 weights\n";
  const std::string c_attn = "gpt.gpt.h.7.attn.c_attn.weight";
  const std::string wn = "hifigan_decoder.waveform_decoder.ups.1.parametrizations.weight.original0";
  struct Case {
    const char *name;
    Shapes shapes;
    std::string error;     // empty: binds
    std::string log_part;  // a count line that shows the gap
  } cases[] = {
      {"complete", plain, "", all_counts},
      {"complete, weight-norm pairs", weight_norm, "", all_counts},
      {"one decoder tensor missing", without(plain, {c_attn}), "missing: " + c_attn,
       "[vclone] GPTDecoder: 371/372 weights\n"},
      {"no decoder at all", no_decoder,
       "missing: gpt.text_embedding.weight, gpt.mel_embedding.weight, "
       "gpt.text_pos_embedding.emb.weight (and 369 more)",
       "[vclone] GPTDecoder: 0/372 weights\n"},
      {"a speaker-encoder statistic and a weight-norm half missing",
       without(weight_norm, {"hifigan_decoder.speaker_encoder.bn1.running_var", wn}),
       "missing: hifigan_decoder.speaker_encoder.bn1.running_var, " + wn,
       "[vclone] HifiDecoder: 164/165 weights\n"},
      {"a perceiver weight missing",
       without(plain, {"gpt.conditioning_perceiver.layers.1.1.2.bias"}),
       "missing: gpt.conditioning_perceiver.layers.1.1.2.bias",
       "[vclone] PerceiverResampler: 15/20 weights\n"},
      {"a decoder matrix stored [out, in]", reshaped(plain, c_attn, {192, 64}),
       "shape mismatch: " + c_attn + " expected [64,192] got [192,64]",
       "[vclone] GPTDecoder: 371/372 weights\n"},
      {"missing and misshapen together",
       reshaped(without(plain, {"gpt.mel_head.bias"}), "gpt.final_norm.weight", {63}),
       "missing: gpt.mel_head.bias; shape mismatch: gpt.final_norm.weight expected [64] got "
       "[63]",
       "[vclone] GPTDecoder: 370/372 weights\n"},
  };
  // One directory for all cases; each case writes its own file, 0.pt, 1.pt, and so on.
  fixture::TempDir dir;
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bound bound =
        bind_archive(shared_record_archive(dir, std::to_string(index++) + ".pt", c.shapes));
    // A bind succeeds exactly when no error text is expected.
    EXPECT_EQ(bound.ok, c.error.empty());
    EXPECT_EQ(bound.error, c.error);
    // The whole log is printed when the expected count line is not found.
    EXPECT_NE(bound.log.find(c.log_part), std::string::npos) << bound.log;
  }
}
