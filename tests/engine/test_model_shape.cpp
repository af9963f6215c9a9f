/*
 * Tests how a model's sizes are read from an archive: read_model_shape takes them from the tensor
 * shapes listed in the manifest and from an optional model.json record, and refuses values that
 * disagree or are out of range, with a message in an error string. A shape can also be flattened
 * to integers by model_shape_values and read back by model_shape_from_values, printed by
 * model_shape_text, or written by model_record and applied by apply_model_record. ShapeArchive
 * writes each test's archive to a temporary directory and opens its manifest. Refused reads must
 * leave the target shape as it was.
 */
#include "archive/manifest.h"
#include "engine/model_shape.h"
#include "support/archive_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Sizes = std::vector<int64_t>;

// The tensors that fix a small model's sizes: 2 layers of width 64, text
// vocabulary 512, 3 conditioning blocks, speaker stages of 8..64 channels
// with 1, 2, 1, 1 blocks, a vocoder of 64 channels.
std::map<std::string, Sizes> small_model_tensors() {
  // The text embedding fixes text vocabulary 512 and width 64, the 1026 mel rows the audio
  // vocabulary, two perceiver query layers a perceiver depth of 2, and conv_pre's 64 outputs the
  // vocoder channels.
  std::map<std::string, Sizes> t = {
      {"gpt.text_embedding.weight", {512, 64}},
      {"gpt.mel_embedding.weight", {1026, 64}},
      {"gpt.text_pos_embedding.emb.weight", {404, 64}},
      {"gpt.mel_pos_embedding.emb.weight", {608, 64}},
      {"gpt.conditioning_perceiver.latents", {32, 64}},
      {"gpt.conditioning_perceiver.layers.0.0.to_q.weight", {32, 64}},
      {"gpt.conditioning_perceiver.layers.1.0.to_q.weight", {32, 64}},
      {"hifigan_decoder.speaker_encoder.attention.0.weight", {16, 512, 1}},
      {"hifigan_decoder.speaker_encoder.fc.weight", {64, 1024}},
      {"hifigan_decoder.waveform_decoder.conv_pre.weight", {64, 64, 7}},
  };
  // Two numbered layers give layers 2; c_fc's 256 columns give the inner width.
  for (int layer = 0; layer < 2; layer++) {
    const std::string h = "gpt.gpt.h." + std::to_string(layer) + ".";
    t[h + "ln_1.weight"] = {64};
    t[h + "mlp.c_fc.weight"] = {64, 256};
  }
  // Three qkv weights give three conditioning blocks; their 192 rows are three times the width 64.
  for (int block = 0; block < 3; block++)
    t["gpt.conditioning_encoder.attn." + std::to_string(block) + ".qkv.weight"] = {192, 64, 1};
  // Each stage's conv1 takes the previous stage's channels in, and the first stage takes 8; layer
  // names count stages from 1.
  const int channels[] = {8, 16, 32, 64}, blocks[] = {1, 2, 1, 1};
  for (int stage = 0; stage < 4; stage++)
    for (int block = 0; block < blocks[stage]; block++)
      t["hifigan_decoder.speaker_encoder.layer" + std::to_string(stage + 1) + "." +
        std::to_string(block) + ".conv1.weight"] = {channels[stage], stage ? channels[stage - 1] : 8,
                                                    3, 3};
  return t;
}

// An archive whose manifest lists the tensors (each one value of data: the
// shape reading never reads values) and, when given, a model.json record.
class ShapeArchive {
 public:
  // Every manifest entry names the same one-float data record.
  ShapeArchive(const std::map<std::string, Sizes> &tensors, const std::string &record) {
    fixture::Records records = {{"data/0", fixture::float_bytes({0.0f})}};
    std::string manifest = "{";
    for (const auto &[name, sizes] : tensors) {
      std::string shape;
      // The element count is the product of the sizes; for example, [512, 64] gives 32768.
      long numel = 1;
      for (int64_t size : sizes) {
        shape += (shape.empty() ? "" : ",") + std::to_string(size);
        numel *= static_cast<long>(size);
      }
      // The manifest starts as a lone brace, so a size above 1 means an entry is already there and
      // needs a separating comma.
      manifest += (manifest.size() > 1 ? ", " : "") +
                  fixture::manifest_entry(name, "0", "0", shape, numel);
    }
    records.push_back({"manifest.json", manifest + "}"});
    // An empty record leaves model.json out of the archive altogether.
    if (!record.empty()) records.push_back({"model.json", record});
    fixture::write_archive(dir_.file("model.pt"), records);
    // Opening can fail, so the tests assert the manifest is not null before using it.
    manifest_.reset(open_manifest(dir_.file("model.pt").c_str()));
  }
  TensorManifest *manifest() const { return manifest_.get(); }

 private:
  // Declared before manifest_, so it is destroyed after it: members go in reverse order, and the
  // manifest is released before the directory.
  fixture::TempDir dir_;
  std::unique_ptr<TensorManifest> manifest_;
};

// Builds a model.json of the expected kind and format version 1, appending the given members after
// a comma; an empty string adds none.
std::string record(const std::string &members) {
  return R"({"kind": "vclone-model", "format_version": 1)" +
         (members.empty() ? "" : ", " + members) + "}";
}

}  // namespace

TEST(ModelShape, ReadsSizesFromTensorsAndTheRecord) {
  ShapeArchive archive(small_model_tensors(),
                       record(R"("heads": 4, "conditioning_heads": 4, "perceiver_heads": 2)"));
  ASSERT_NE(archive.manifest(), nullptr);
  ModelShape shape;
  std::string error;
  // On failure, the error text is printed with the assertion.
  ASSERT_TRUE(read_model_shape(archive.manifest(), shape, &error)) << error;
  const GptShape &g = shape.gpt;
  EXPECT_EQ(g.layers, 2);
  EXPECT_EQ(g.width, 64);
  EXPECT_EQ(g.heads, 4);
  // A width of 64 over 4 heads gives 16 per head.
  EXPECT_EQ(g.head_width(), 16);
  EXPECT_EQ(g.inner_width, 256);
  EXPECT_EQ(g.text_vocab, 512);
  EXPECT_EQ(g.audio_vocab, 1026);
  // The last two of the 1026 audio codes, 1024 and 1025.
  EXPECT_EQ(g.audio_start(), 1024);
  EXPECT_EQ(g.audio_stop(), 1025);
  EXPECT_EQ(g.text_start, 261);
  EXPECT_EQ(g.text_stop, 0);
  EXPECT_EQ(shape.conditioning.blocks, 3);
  EXPECT_EQ(shape.conditioning.heads, 4);
  // Its 32 query rows over 2 perceiver heads give a head width of 16.
  EXPECT_EQ(shape.conditioning.perceiver_depth, 2);
  EXPECT_EQ(shape.conditioning.perceiver_heads, 2);
  EXPECT_EQ(shape.conditioning.perceiver_head_width, 16);
  EXPECT_EQ(shape.speaker.channels, (std::array<int64_t, 4>{8, 16, 32, 64}));
  EXPECT_EQ(shape.speaker.blocks, (std::array<int64_t, 4>{1, 2, 1, 1}));
  EXPECT_EQ(shape.speaker.attention, 16);
  EXPECT_EQ(shape.speaker.embedding, 64);
  EXPECT_EQ(shape.vocoder.channels, 64);
  // The text lists layers, width and heads on consecutive lines.
  EXPECT_NE(model_shape_text(shape).find("layers: 2\nwidth: 64\nheads: 4\n"), std::string::npos);
}

TEST(ModelShape, AnArchiveWithoutRecordOrTensorsHasTheTrainedSizes) {
  // Only an unrelated tensor and no model.json: every size must equal a default ModelShape's,
  // compared through the flattened values.
  ShapeArchive archive({{"mel_stats", {80}}}, "");
  ModelShape shape;
  std::string error;
  ASSERT_TRUE(read_model_shape(archive.manifest(), shape, &error)) << error;
  EXPECT_EQ(model_shape_values(shape), model_shape_values(ModelShape()));
  EXPECT_EQ(shape.gpt.layers, 30);
  EXPECT_EQ(shape.gpt.width, 1024);
  EXPECT_EQ(shape.gpt.heads, 16);
  EXPECT_EQ(shape.gpt.max_codes(), 606);
  EXPECT_EQ(shape.gpt.max_text_tokens(), 402);
}

TEST(ModelShape, RefusesRecordsAndTensorsThatDisagreeOrAreOutOfReason) {
  // Each case holds a record, tensors that replace or add to the small model's, and a part of the
  // expected error; the newer-format case turns the record's trailing 1 into 2.
  struct Case {
    const char *name;
    std::string record;
    std::map<std::string, Sizes> changed;  // tensors replaced or added
    const char *message;                   // a part of the error
  } cases[] = {
      {"heads not dividing the width", record(R"("heads": 5)"), {}, "heads 5 does not divide width 64"},
      {"zero heads", record(R"("heads": 0)"), {}, "heads is 0"},
      {"negative heads", record(R"("heads": -4)"), {}, "heads is -4"},
      {"heads not an integer", record(R"("heads": "four")"), {}, "heads is not an integer"},
      {"another kind", R"({"kind": "vclone-voice", "format_version": 1})", {}, "kind"},
      {"a newer format", record("").replace(record("").find("1}"), 1, "2"), {}, "format version 2"},
      {"malformed", "{heads", {}, "model.json"},
      {"text start outside the vocabulary", record(R"("heads": 4, "text_start": 512)"), {},
       "text_start 512 is outside the text vocabulary (0 to 511)"},
      {"negative text stop", record(R"("heads": 4, "text_stop": -1)"), {}, "text_stop -1"},
      {"record width against the tensors", record(R"("heads": 4, "width": 128)"), {},
       "gpt.text_embedding.weight has shape [512, 64], but model.json says width 128"},
      {"record layers against the tensors", record(R"("heads": 4, "layers": 3)"), {},
       "says layers 3, but the archive has 2"},
      {"billions of positions", record(R"("heads": 4)"),
       {{"gpt.text_pos_embedding.emb.weight", {3000000000LL, 64}}}, "text_positions is 3000000000"},
      {"perceiver heads not dividing its queries", record(R"("heads": 4, "perceiver_heads": 3)"),
       {}, "perceiver_heads 3 does not divide the 32 rows of gpt.conditioning_perceiver.layers.0.0.to_q.weight"},
      {"a vocoder that cannot halve four times", record(R"("heads": 4)"),
       {{"hifigan_decoder.waveform_decoder.conv_pre.weight", {40, 64, 7}}},
       "vocoder_channels 40 is no multiple of 16"},
      // The small model has 2 layers of 4 heads.
      {"an alignment head past the last layer",
       record(R"("heads": 4, "alignment_heads": [[1, 0], [2, 0]])"), {},
       "alignment_heads: entry 1 [2, 0] is outside the decoder's 2 layers of 4 heads"},
      {"an alignment head past the last head", record(R"("heads": 4, "alignment_heads": [[0, 4]])"),
       {}, "alignment_heads: entry 0 [0, 4] is outside"},
      {"a negative alignment head", record(R"("heads": 4, "alignment_heads": [[0, -1]])"), {},
       "alignment_heads: entry 0 [0, -1] is outside"},
      {"an alignment head twice",
       record(R"("heads": 4, "alignment_heads": [[1, 3], [0, 1], [1, 3]])"), {},
       "alignment_heads: entry 2 [1, 3] is listed twice"},
      {"more alignment heads than the decoder has",
       record(R"("heads": 4, "alignment_heads": )"
              R"([[0,0],[0,1],[0,2],[0,3],[1,0],[1,1],[1,2],[1,3],[0,0]])"),
       {}, "alignment_heads: 9 entries, but the decoder has 8 heads (2 layers of 4)"},
      {"no alignment heads", record(R"("heads": 4, "alignment_heads": [])"), {},
       "alignment_heads is empty"},
      {"alignment heads not a list", record(R"("heads": 4, "alignment_heads": 3)"), {},
       "alignment_heads is not a list"},
      {"an alignment head not a pair",
       record(R"("heads": 4, "alignment_heads": [[0, 1], [1]])"), {},
       "alignment_heads entry 1 ([1]) is not a [layer, head] pair"},
      {"an alignment head of text", record(R"("heads": 4, "alignment_heads": [[0, "1"]])"), {},
       "alignment_heads entry 0"},
  };
  // Each case builds a fresh archive from the unchanged small model plus its changes.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Sizes> tensors = small_model_tensors();
    for (const auto &[name, sizes] : c.changed) tensors[name] = sizes;
    ShapeArchive archive(tensors, c.record);
    ASSERT_NE(archive.manifest(), nullptr);
    ModelShape shape;
    std::string error;
    EXPECT_FALSE(read_model_shape(archive.manifest(), shape, &error));
    // Only a part of the error has to match; the full text is printed on failure.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(ModelShape, ValuesRoundTripAndRefuseAnotherCount) {
  ModelShape shape;
  shape.gpt.layers = 2;
  shape.gpt.width = 64;
  shape.gpt.heads = 4;
  shape.speaker.blocks = {1, 1, 1, 1};
  // Flattens a small shape; reading the values back must give the same values.
  const std::vector<int64_t> values = model_shape_values(shape);
  ModelShape back;
  std::string error;
  ASSERT_TRUE(model_shape_from_values(values.data(), values.size(), back, &error)) << error;
  EXPECT_EQ(model_shape_values(back), values);
  // One value short is refused with a message about the sizes.
  EXPECT_FALSE(model_shape_from_values(values.data(), values.size() - 1, back, &error));
  EXPECT_NE(error.find("sizes"), std::string::npos) << error;
  std::vector<int64_t> bad = values;
  // 3 heads do not divide width 64, so these values are refused.
  bad[2] = 3;  // heads
  EXPECT_FALSE(model_shape_from_values(bad.data(), bad.size(), back, &error));
  EXPECT_EQ(back.gpt.heads, 4) << "a refused shape leaves the target as it was";
}

// Without a list every head of the last four layers (of every layer when
// there are fewer) is used; a list in the record is used as given, written
// back by model_record, stored after the sizes in a prepared file's values
// and printed as the last line of the shape's text.
TEST(ModelShape, AlignmentHeadsDefaultAndRoundTrip) {
  // Turns heads into (layer, head) pairs so the lists compare and print as plain pairs.
  auto pairs = [](const std::vector<AttentionHead> &heads) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const AttentionHead &h : heads) out.emplace_back(h.layer, h.head);
    return out;
  };
  using Pairs = std::vector<std::pair<int64_t, int64_t>>;

  ShapeArchive plain(small_model_tensors(), record(R"("heads": 4)"));
  ModelShape small;
  std::string error;
  ASSERT_TRUE(read_model_shape(plain.manifest(), small, &error)) << error;
  // With no list, none is stored, yet all eight heads of both layers are in use.
  EXPECT_TRUE(small.gpt.alignment_heads.empty());
  EXPECT_EQ(pairs(small.gpt.alignment_heads_in_use()),
            (Pairs{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}));
  const std::string text = model_shape_text(small);
  EXPECT_NE(text.find("\nalignment_heads: [[0, 0], [0, 1], [0, 2], [0, 3], [1, 0], [1, 1], "
                      "[1, 2], [1, 3]]\n"),
            std::string::npos)
      << text;

  // The default is 30 layers of 16 heads; the last four layers give 4 × 16 = 64 heads, from layer
  // 26 head 0 to layer 29 head 15.
  const std::vector<AttentionHead> trained = ModelShape().gpt.alignment_heads_in_use();
  ASSERT_EQ(trained.size(), 64u);
  EXPECT_EQ(trained.front(), (AttentionHead{26, 0}));
  EXPECT_EQ(trained.back(), (AttentionHead{29, 15}));

  // A given list keeps its order, unsorted, and replaces the default.
  ShapeArchive chosen(small_model_tensors(),
                      record(R"("heads": 4, "alignment_heads": [[1, 2], [0, 3], [1, 0]])"));
  ModelShape shape;
  ASSERT_TRUE(read_model_shape(chosen.manifest(), shape, &error)) << error;
  const Pairs expected = {{1, 2}, {0, 3}, {1, 0}};
  EXPECT_EQ(pairs(shape.gpt.alignment_heads), expected);
  EXPECT_EQ(pairs(shape.gpt.alignment_heads_in_use()), expected);
  EXPECT_NE(model_shape_text(shape).find("\nalignment_heads: [[1, 2], [0, 3], [1, 0]]\n"),
            std::string::npos);

  ModelShape from_record;
  // Written by model_record and applied to a fresh shape, the list comes back unchanged.
  ASSERT_TRUE(apply_model_record(model_record(shape), from_record, &error)) << error;
  EXPECT_EQ(pairs(from_record.gpt.alignment_heads), expected);
  ModelShape defaulted;
  // A record written without a list leaves the target's existing list as it was.
  defaulted.gpt.alignment_heads = {{3, 3}};
  ASSERT_TRUE(apply_model_record(model_record(small), defaulted, &error)) << error;
  EXPECT_EQ(pairs(defaulted.gpt.alignment_heads), (Pairs{{3, 3}})) << "no list written, none read";

  const std::vector<int64_t> values = model_shape_values(shape);
  const std::vector<int64_t> sizes = model_shape_values(small);
  // The list adds its length and three pairs: 1 + 3 × 2 = 7 values.
  ASSERT_EQ(values.size(), sizes.size() + 7);
  ModelShape back;
  ASSERT_TRUE(model_shape_from_values(values.data(), values.size(), back, &error)) << error;
  EXPECT_EQ(pairs(back.gpt.alignment_heads), expected);
  EXPECT_EQ(model_shape_values(back), values);
  // Values without the list, as every file written before it: the default.
  ASSERT_TRUE(model_shape_from_values(sizes.data(), sizes.size(), back, &error)) << error;
  EXPECT_TRUE(back.gpt.alignment_heads.empty());

  // A tail is a count followed by that many (layer, head) pairs; the count must be positive and
  // match the pairs, and pairs outside the decoder or repeated get the same messages as in a
  // record.
  struct Bad {
    const char *name;
    std::vector<int64_t> tail;  // after the sizes
    const char *message;
  } bad[] = {
      {"a length without pairs", {1}, "sizes"},
      {"a length above its pairs", {2, 1, 0}, "sizes"},
      {"a length below its pairs", {1, 1, 0, 0, 1}, "sizes"},
      {"a zero length", {0}, "sizes"},
      {"a negative length", {-1, 0, 0}, "sizes"},
      {"a head outside the decoder", {1, 2, 0}, "alignment_heads: entry 0 [2, 0] is outside"},
      {"a head twice", {2, 1, 1, 1, 1}, "alignment_heads: entry 1 [1, 1] is listed twice"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    std::vector<int64_t> v = sizes;
    v.insert(v.end(), b.tail.begin(), b.tail.end());
    // The target starts with the chosen list, which a refusal must keep.
    ModelShape target = shape;
    EXPECT_FALSE(model_shape_from_values(v.data(), v.size(), target, &error));
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
    EXPECT_EQ(pairs(target.gpt.alignment_heads), expected) << "a refused shape leaves the target";
  }
}
