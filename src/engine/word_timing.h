// When each word of a piece is spoken: its written words (text/written_words.h)
// placed in time by the code rows the aligner gives their tokens, and the
// rows placed in the piece's samples as the vocoder spreads them.
#pragma once

#include "engine/pieces.h"
#include "vclone.h"

#include <cstdint>
#include <string>
#include <vector>

struct PiecePlacement {
  int64_t first_sample;  // where the piece starts in the call's output
  int64_t samples;       // how many it has
  int64_t rows;          // the latent rows they were made from
};

// scores: the attention of each code row on the piece's tokens, rows x
// piece.ids.size() floats (rows beyond placement.rows are not spoken; rows
// missing count as zeros). Text offsets are into caller_text, plus
// text_offset.
std::vector<vclone_word> piece_words(const Piece &piece, const std::string &caller_text,
                                     int64_t text_offset, const std::vector<float> &scores,
                                     const PiecePlacement &placement);
