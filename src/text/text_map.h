// Where each byte of a text made from the caller's came from: the front end
// rewrites a text several times (lexicon, normaliser, SSML, splitting), and
// word timings must still point into the text as the caller passed it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bytes [begin, end) of the caller's text; empty where a byte was added
// (a space between words the normaliser wrote) rather than read.
struct TextRange {
  int32_t begin = 0, end = 0;
  bool empty() const { return begin >= end; }
};

// A text and, for each of its bytes, the range of the caller's text it came
// from (origin.size() == text.size()).
struct MappedText {
  std::string text;
  std::vector<TextRange> origin;

  // The text as the caller wrote it: each byte from itself, starting at `offset`.
  static MappedText identity(const std::string &text, int32_t offset = 0);
  // Appends bytes that all came from `from`.
  void append(const std::string &bytes, TextRange from);
  // Appends bytes [begin, end) of another mapped text with their origins.
  void append(const MappedText &other, size_t begin, size_t end);
  // What bytes [begin, end) of this text came from: the smallest range
  // holding every non-empty origin among them; empty (at the first origin)
  // when none has one.
  TextRange source(size_t begin, size_t end) const;
};

// `derived`'s origins refer to bytes of `base.text`; the result has the same
// text with origins in base's terms.
MappedText through(const MappedText &base, const MappedText &derived);

// `piece` with origins in `source`'s terms, for a piece made of source's
// text by cutting, trimming and joining with white space (the splitter): its
// bytes are matched in order, white space the source lacks getting an empty
// origin.
MappedText matched_in(const MappedText &source, const std::string &piece);
