// The words of a caller's text that a piece speaks, from its tokens: each
// token knows the caller's bytes it came from, so the tokens of "five
// dollars fifty cents" (read from "$5.50") make one written word, and
// markup, spaces and the language tag make none.
#pragma once

#include "text/text_map.h"

#include <cstdint>
#include <string>
#include <vector>

struct WrittenWord {
  TextRange text;           // bytes of the caller's text, without punctuation around the word
  int32_t first_token = 0;  // the tokens that speak it: [first_token, end_token)
  int32_t end_token = 0;
};

// token_origin: for each token of the piece, the caller's bytes it came
// from (empty for the language tag and the spaces between words); spoken:
// whether a token spells a letter or a digit. Words in order of their
// tokens; tokens of punctuation alone belong to none.
std::vector<WrittenWord> written_words(const std::string &caller_text,
                                       const std::vector<TextRange> &token_origin,
                                       const std::vector<bool> &spoken);
