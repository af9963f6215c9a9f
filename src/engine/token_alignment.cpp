#include "engine/token_alignment.h"

#include <cmath>
#include <stdexcept>
#include <string>

std::vector<TokenSpan> align_tokens(const float *scores, int64_t rows, int64_t tokens) {
  if (rows < 0 || tokens < 0 || (rows > 0 && tokens > 0 && scores == nullptr))
    throw std::invalid_argument("align_tokens: " + std::to_string(rows) + " rows of " +
                                std::to_string(tokens) + " tokens");
  if (tokens == 0) return {};
  std::vector<TokenSpan> spans(static_cast<size_t>(tokens));
  if (rows == 0) return spans;

  const size_t n = static_cast<size_t>(tokens);
  // best[j]: the largest sum over rows 0 .. r with row r on token j; from[r][j]:
  // the token of row r - 1 on that path. Sums in double, so that rounding
  // rarely decides between paths.
  std::vector<double> best(n, 0.0), normed(n);
  std::vector<int32_t> from(static_cast<size_t>(rows) * n);
  for (int64_t r = 0; r < rows; r++) {
    const float *row = scores + r * tokens;
    double sum = 0;
    for (size_t j = 0; j < n; j++) sum += row[j];
    const bool counts = std::isfinite(sum) && sum > 0;
    for (size_t j = 0; j < n; j++) normed[j] = counts ? row[j] / sum : 0.0;
    int32_t *back = from.data() + static_cast<size_t>(r) * n;
    if (r == 0) {
      for (size_t j = 0; j < n; j++) {
        best[j] = normed[j];
        back[j] = 0;
      }
      continue;
    }
    // The best predecessor of token j is the best of tokens 0 .. j, the
    // lowest of equals: a running maximum that moves only when beaten.
    double top = best[0];
    int32_t top_token = 0;
    for (size_t j = 0; j < n; j++) {
      if (best[j] > top) {
        top = best[j];
        top_token = static_cast<int32_t>(j);
      }
      back[j] = top_token;
      best[j] = top + normed[j];
    }
  }

  std::vector<int32_t> token_of(static_cast<size_t>(rows));
  int32_t token = 0;
  for (size_t j = 1; j < n; j++)
    if (best[j] > best[static_cast<size_t>(token)]) token = static_cast<int32_t>(j);
  for (int64_t r = rows - 1; r >= 0; r--) {
    token_of[static_cast<size_t>(r)] = token;
    token = from[static_cast<size_t>(r) * n + static_cast<size_t>(token)];
  }

  // Tokens only rise from row to row: one sweep places every boundary.
  int64_t r = 0;
  for (int64_t j = 0; j < tokens; j++) {
    while (r < rows && token_of[static_cast<size_t>(r)] < j) r++;
    spans[static_cast<size_t>(j)].begin = r;
    while (r < rows && token_of[static_cast<size_t>(r)] <= j) r++;
    spans[static_cast<size_t>(j)].end = r;
  }
  return spans;
}

std::vector<TokenSpan> align_tokens(const std::vector<float> &scores, int64_t tokens) {
  if (tokens <= 0) {
    if (!scores.empty() || tokens < 0)
      throw std::invalid_argument("align_tokens: " + std::to_string(scores.size()) +
                                  " scores for " + std::to_string(tokens) + " tokens");
    return {};
  }
  if (scores.size() % static_cast<size_t>(tokens) != 0)
    throw std::invalid_argument("align_tokens: " + std::to_string(scores.size()) +
                                " scores are no whole rows of " + std::to_string(tokens) +
                                " tokens");
  return align_tokens(scores.data(), static_cast<int64_t>(scores.size()) / tokens, tokens);
}
