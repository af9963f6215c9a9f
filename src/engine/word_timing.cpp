/*
 * Places each written word of a piece in the call's output samples. The attention scores are cut
 * or zero-padded to the piece's rows, aligned to give each token a span of rows, and each word
 * then runs from its first token's begin row to its last token's end row, with rows mapped to
 * samples.
 */
#include "engine/word_timing.h"

#include "engine/token_alignment.h"
#include "text/written_words.h"

#include <algorithm>

std::vector<vclone_word> piece_words(const Piece &piece, const std::string &caller_text,
                                     int64_t text_offset, const std::vector<float> &scores,
                                     const PiecePlacement &placement) {
  const auto tokens = static_cast<int64_t>(piece.ids.size());
  const int64_t rows = std::max<int64_t>(placement.rows, 0);
  std::vector<float> spoken_rows(static_cast<size_t>(rows * tokens), 0.0f);
  // Scores past rows x tokens are dropped, and absent rows stay zero, which the aligner counts as
  // a row of zeros.
  std::copy_n(scores.begin(), std::min(scores.size(), spoken_rows.size()), spoken_rows.begin());
  const std::vector<TokenRows> spans = align_tokens(spoken_rows, tokens);
  // Row r starts at this sample of the call: the vocoder spreads the rows
  // evenly over the piece's samples.
  auto sample_of = [&](int64_t row) {
    // With no rows, every word starts and ends at the piece's first sample.
    if (rows == 0) return placement.first_sample;
    // Rounds to the nearest sample: for 3 rows over 1000 samples, row 1 gives (1000 + 1) / 3 =
    // 333, and row 3 gives 1000, the piece's end.
    return placement.first_sample + (row * placement.samples + rows / 2) / rows;
  };
  std::vector<vclone_word> words;
  for (const WrittenWord &written :
       written_words(caller_text, piece.token_origin, piece.token_spoken)) {
    vclone_word word{};
    word.text_begin = static_cast<int32_t>(text_offset + written.text.begin);
    word.text_end = static_cast<int32_t>(text_offset + written.text.end);
    word.start_sample = sample_of(spans[static_cast<size_t>(written.first_token)].begin);
    word.end_sample = sample_of(spans[static_cast<size_t>(written.end_token - 1)].end);
    words.push_back(word);
  }
  return words;
}
