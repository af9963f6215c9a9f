// The one way from a caller's text to the pieces the decoder speaks: the
// front end (lexicon, normaliser or SSML), then each span cut into pieces
// in its language. Every byte of a piece knows the bytes of the caller's
// text it came from, so a token, and so a word, can be traced back.
#pragma once

#include "text/text_front_end.h"
#include "text/text_map.h"

#include <cstddef>
#include <string>
#include <vector>

struct TextPiece {
  MappedText text;  // empty: only the silence before it (an SSML break)
  std::string language;
  float speed;
  float pause_before;  // < 0: the caller's pause between pieces, after the first
  size_t budget;       // the character budget it was cut with; 0: not cut
};

// The text's pieces in order. With split, each span is cut as the
// language's budget says (text_splitter.h); without, each span is one piece.
// False with the front end's message in error (malformed SSML).
bool text_pieces_of(const std::string &text, const std::string &language,
                    const TextOptions &options, bool split, std::vector<TextPiece> &pieces,
                    std::string &error);

// A piece cut again with a smaller budget (one whose tokens do not fit).
std::vector<TextPiece> cut_again(const TextPiece &piece, size_t budget);
