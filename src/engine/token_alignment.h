// Which code rows speak which text token, read from a codes x tokens matrix
// of attention scores (pass 1's AttentionTrace). Plain arithmetic, no
// libtorch: the engine turns the spans into word times.
#pragma once

#include <cstdint>
#include <vector>

// Code rows [begin, end) of one token.
struct TokenSpan {
  int64_t begin = 0;
  int64_t end = 0;
  bool operator==(const TokenSpan &other) const { return begin == other.begin && end == other.end; }
};

// scores: rows x tokens floats, row-major. Every row is assigned one token,
// tokens non-decreasing from row to row, so as to maximise the sum of the
// assigned cells after each row is divided by its sum over the tokens (a row
// whose sum is not positive, or not finite, counts as zeros). Of several best
// assignments, each row takes the lowest token it can.
//
// Returns one span per token: begin is the first row whose token is at least
// j, end the first whose token is above j. The spans are in order, touch,
// cover [0, rows) and do not overlap; a token given no row has begin == end
// at the boundary where it would lie. Empty for no tokens; every span {0, 0}
// for no rows. O(rows x tokens) time and memory.
std::vector<TokenSpan> align_tokens(const float *scores, int64_t rows, int64_t tokens);
std::vector<TokenSpan> align_tokens(const std::vector<float> &scores, int64_t tokens);
