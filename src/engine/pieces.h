// A text as the pieces the decoder speaks one at a time, with their tokens
// and, for each token, the bytes of the caller's text it came from.
#pragma once

#include "text/text_map.h"
#include "tokenizer/bpe_tokenizer.h"
#include "vclone.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>
#include <vector>

struct Piece {
  std::string text;
  std::vector<int32_t> ids;             // none: only the silence before it
  std::vector<TextRange> token_origin;  // per id: the caller's bytes (empty: none)
  std::vector<bool> token_spoken;       // per id: whether it spells a letter or digit
  float speed = 0.0f;                   // 0: the request's speed
  float pause_before = -1.0f;           // < 0: pause_seconds, after the first piece
};

struct vclone_model;

// The handle API's text through the front end (lexicon, then the normaliser
// when options.normalize, or SSML when options.ssml), each of its spans cut
// into pieces in the span's language, rate and pause, and any piece still
// over the decoder's token limit cut again with half the budget. False with
// the error recorded (malformed SSML, a span's unknown language, nothing to
// speak, a text too long without splitting; `hint` is appended to that one).
bool text_pieces(const vclone_model &model, const char *text, const char *language,
                 const vclone_options &options, const char *hint, std::vector<Piece> &pieces);

// The text as given, in one piece (the original interface's): no front end,
// no check of the language.
bool whole_text_piece(const vclone_model &model, const char *text, const char *language,
                      const char *hint, std::vector<Piece> &pieces);

// Token ids as the decoder's int64 [1, n] input.
at::Tensor token_tensor(const std::vector<int32_t> &ids);

// Whether the text holds nothing but white space (Unicode's, not only ASCII's)
// and invisible format characters.
bool is_blank(const char *text);
