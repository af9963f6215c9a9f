// A mapped text (text_map.h) in ICU's UTF-16 form, for the parts of the
// front end that rewrite text with ICU: each UTF-16 unit keeps the range of
// the caller's text it came from.
#pragma once

#include "text/text_map.h"

#include <unicode/unistr.h>

#include <vector>

struct MappedUnits {
  icu::UnicodeString text;
  std::vector<TextRange> origin;  // one per UTF-16 unit

  // The same text and origins as UTF-16 (invalid UTF-8 read as ICU reads it).
  static MappedUnits of(const MappedText &mapped);
  // Back to UTF-8: each byte of a character takes that character's origin.
  MappedText utf8() const;

  // What units [begin, end) came from (MappedText::source's rule).
  TextRange source(int32_t begin, int32_t end) const;
  // Appends units [begin, end) of `from` with their origins.
  void append(const MappedUnits &from, int32_t begin, int32_t end);
  // Appends a text that all came from `range`.
  void append(const icu::UnicodeString &added, TextRange range);
};
