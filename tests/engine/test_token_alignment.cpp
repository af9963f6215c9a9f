#include "engine/token_alignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Spans = std::vector<TokenRows>;

// Scores of a planted path: rows_of[j] rows on token j, in order, each with
// `on` at its token and `off` elsewhere.
std::vector<float> planted(const std::vector<int> &rows_of, float on = 1.0f, float off = 0.0f) {
  const size_t tokens = rows_of.size();
  std::vector<float> scores;
  for (size_t j = 0; j < tokens; j++)
    for (int r = 0; r < rows_of[j]; r++)
      for (size_t k = 0; k < tokens; k++) scores.push_back(k == j ? on : off);
  return scores;
}

// The spans a planted path must give: each token's rows in order.
Spans spans_of(const std::vector<int> &rows_of) {
  Spans spans;
  int64_t row = 0;
  for (int count : rows_of) {
    spans.push_back({row, row + count});
    row += count;
  }
  return spans;
}

std::string text(const Spans &spans) {
  std::string out;
  for (const TokenRows &s : spans)
    out += "[" + std::to_string(s.begin) + "," + std::to_string(s.end) + ") ";
  return out;
}

// The token of every row, read back from spans (which must tile the rows).
std::vector<int64_t> tokens_of(const Spans &spans, int64_t rows) {
  std::vector<int64_t> token(static_cast<size_t>(rows), -1);
  int64_t expected_begin = 0;
  for (size_t j = 0; j < spans.size(); j++) {
    EXPECT_EQ(spans[j].begin, expected_begin) << text(spans);
    EXPECT_LE(spans[j].begin, spans[j].end) << text(spans);
    for (int64_t r = spans[j].begin; r < spans[j].end; r++) token[static_cast<size_t>(r)] = j;
    expected_begin = spans[j].end;
  }
  EXPECT_EQ(expected_begin, rows) << text(spans);
  return token;
}

// Sum of the row-normalised cells an assignment picks.
double score_of(const std::vector<float> &scores, int64_t tokens,
                const std::vector<int64_t> &token) {
  double total = 0;
  for (size_t r = 0; r < token.size(); r++) {
    double sum = 0;
    for (int64_t k = 0; k < tokens; k++) sum += scores[r * tokens + k];
    if (sum > 0) total += scores[r * tokens + token[r]] / sum;
  }
  return total;
}

}  // namespace

// A path of one-hot rows, with and without a background, comes back exactly,
// tokens without rows included.
TEST(AlignTokens, RecoversAPlantedPath) {
  struct Case {
    const char *name;
    std::vector<int> rows_of;
  };
  const Case cases[] = {
      {"even", {3, 3, 3}},
      {"uneven", {1, 5, 2, 7}},
      {"a row each", {1, 1, 1, 1, 1}},
      {"first token without rows", {0, 3, 2}},
      {"middle token without rows", {2, 0, 3}},
      {"two middle tokens without rows", {2, 0, 0, 3}},
      {"last token without rows", {2, 3, 0}},
      {"one token of many takes every row", {0, 0, 6, 0}},
      {"one token", {7}},
      {"one row", {0, 1, 0}},
  };
  for (const Case &c : cases)
    for (float off : {0.0f, 0.2f}) {
      SCOPED_TRACE(std::string(c.name) + ", background " + std::to_string(off));
      const std::vector<float> scores = planted(c.rows_of, 1.0f, off);
      const Spans spans = align_tokens(scores, static_cast<int64_t>(c.rows_of.size()));
      EXPECT_EQ(spans, spans_of(c.rows_of)) << text(spans);
    }
}

// Noise everywhere and rows whose largest score lies far off the path: the
// monotone path still wins where picking each row's best token would jump
// ahead and back.
TEST(AlignTokens, FollowsThePathThroughNoiseAndStrayPeaks) {
  const std::vector<int> rows_of = {4, 6, 3, 5, 2, 6};
  const int64_t tokens = static_cast<int64_t>(rows_of.size());
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(0.0f, 0.5f);
  std::vector<float> scores = planted(rows_of, 1.0f, 0.0f);
  for (float &s : scores) s += noise(random);
  // Row 5 (token 1) peaks at token 4, row 15 (token 3) at token 0.
  scores[5 * tokens + 4] = 3.0f;
  scores[15 * tokens + 0] = 3.0f;
  const Spans spans = align_tokens(scores, tokens);
  EXPECT_EQ(spans, spans_of(rows_of)) << text(spans);
}

TEST(AlignTokens, FewerRowsThanTokens) {
  const int64_t tokens = 6;
  std::vector<float> scores(3 * tokens, 0.05f);
  scores[0 * tokens + 0] = 1.0f;
  scores[1 * tokens + 2] = 1.0f;
  scores[2 * tokens + 5] = 1.0f;
  const Spans spans = align_tokens(scores, tokens);
  EXPECT_EQ(spans, (Spans{{0, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 2}, {2, 3}})) << text(spans);
}

// A row without scores (missing, zeros, or not finite) adds nothing to any
// path; it goes to the lowest token it may take.
TEST(AlignTokens, RowsWithoutScoresTakeTheLowestTokenTheyMay) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    std::vector<int> rows_of;
    std::vector<int> blank;  // rows replaced by blank_value
    float blank_value;
    Spans expected;
  };
  const Case cases[] = {
      {"a zero row at a token's start stays with the token before",
       {2, 2},
       {2},
       0.0f,
       {{0, 3}, {3, 4}}},
      {"a zero first row goes to token 0", {0, 3}, {0}, 0.0f, {{0, 1}, {1, 3}}},
      {"zero rows at the end stay with the last token spoken",
       {2, 2, 0},
       {3},
       0.0f,
       {{0, 2}, {2, 4}, {4, 4}}},
      {"every row zero", {2, 2, 2}, {0, 1, 2, 3, 4, 5}, 0.0f, {{0, 6}, {6, 6}, {6, 6}}},
      {"a NaN row counts as zeros", {2, 2}, {2}, nan, {{0, 3}, {3, 4}}},
      {"an infinite row counts as zeros",
       {2, 2},
       {2},
       std::numeric_limits<float>::infinity(),
       {{0, 3}, {3, 4}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t tokens = static_cast<int64_t>(c.rows_of.size());
    std::vector<float> scores = planted(c.rows_of);
    for (int r : c.blank)
      for (int64_t k = 0; k < tokens; k++) scores[r * tokens + k] = c.blank_value;
    const Spans spans = align_tokens(scores, tokens);
    EXPECT_EQ(spans, c.expected) << text(spans);
  }
}

// Each row counts by its share, not its size: a faint row sure of token 0
// outweighs a loud one that leans to token 1.
TEST(AlignTokens, RowsAreNormalisedBeforeTheyCount) {
  const std::vector<float> scores = {4.0f, 6.0f,   // loud, leaning to token 1
                                     0.1f, 0.0f};  // faint, wholly token 0
  const Spans spans = align_tokens(scores, 2);
  EXPECT_EQ(spans, (Spans{{0, 2}, {2, 2}})) << text(spans);
}

// Against every monotone assignment of small random matrices: the best sum,
// and of the best the one lowest row by row (the exchange of two best paths'
// rows gives two best paths, so a lowest one exists).
TEST(AlignTokens, MatchesAnExhaustiveSearch) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 300; trial++) {
    const int64_t rows = 1 + trial % 6, tokens = 1 + (trial / 6) % 4;
    // Each row: four units spread over the tokens, or none. Quarters add up
    // exactly, so ties are exact and common.
    std::vector<float> scores(static_cast<size_t>(rows * tokens), 0.0f);
    for (int64_t r = 0; r < rows; r++)
      if (random() % 6 != 0)
        for (int unit = 0; unit < 4; unit++) scores[r * tokens + random() % tokens] += 1.0f;
    SCOPED_TRACE("trial " + std::to_string(trial));

    double best = -1;
    std::vector<int64_t> lowest;
    std::vector<int64_t> path(static_cast<size_t>(rows), 0);
    while (true) {
      const double score = score_of(scores, tokens, path);
      if (score > best + 1e-9) {
        best = score;
        lowest = path;
      } else if (score > best - 1e-9) {
        for (size_t r = 0; r < path.size(); r++) lowest[r] = std::min(lowest[r], path[r]);
      }
      // The next non-decreasing sequence, last row first.
      int64_t r = rows - 1;
      while (r >= 0 && path[static_cast<size_t>(r)] == tokens - 1) r--;
      if (r < 0) break;
      const int64_t next = path[static_cast<size_t>(r)] + 1;
      for (int64_t s = r; s < rows; s++) path[static_cast<size_t>(s)] = next;
    }

    const Spans spans = align_tokens(scores.data(), rows, tokens);
    ASSERT_EQ(spans.size(), static_cast<size_t>(tokens));
    const std::vector<int64_t> token = tokens_of(spans, rows);
    EXPECT_NEAR(score_of(scores, tokens, token), best, 1e-9);
    EXPECT_EQ(token, lowest) << text(spans);
  }
}

TEST(AlignTokens, EdgesAndMalformedInput) {
  EXPECT_EQ(align_tokens(nullptr, 0, 3), (Spans{{0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(align_tokens(std::vector<float>{}, 2), (Spans{{0, 0}, {0, 0}}));
  EXPECT_TRUE(align_tokens(nullptr, 0, 0).empty());
  EXPECT_TRUE(align_tokens(std::vector<float>{}, 0).empty());
  EXPECT_EQ(align_tokens(std::vector<float>{0.3f, 0.0f, 5.0f}, 1), (Spans{{0, 3}}));
  EXPECT_THROW(align_tokens(std::vector<float>(5, 1.0f), 2), std::invalid_argument);
  EXPECT_THROW(align_tokens(std::vector<float>(2, 1.0f), 0), std::invalid_argument);
  EXPECT_THROW(align_tokens(nullptr, 2, 2), std::invalid_argument);
  EXPECT_THROW(align_tokens(nullptr, -1, 2), std::invalid_argument);
}
