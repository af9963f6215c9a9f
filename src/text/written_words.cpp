#include "text/written_words.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace {

// The range without punctuation at either end; the whole range when it is
// nothing but punctuation (a symbol the normaliser read aloud).
TextRange trimmed(const std::string &text, TextRange range) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
  // Whole characters: a token's share of a word may start inside one.
  auto continuation = [&](int32_t at) {
    return at < static_cast<int32_t>(text.size()) &&
           (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80;
  };
  int32_t begin = std::max<int32_t>(range.begin, 0);
  int32_t end = std::min<int32_t>(range.end, static_cast<int32_t>(text.size()));
  while (begin > 0 && continuation(begin)) begin--;
  while (end < static_cast<int32_t>(text.size()) && continuation(end)) end++;
  range = {begin, end};
  int32_t first = -1, last = -1;  // bytes of the first and after the last character kept
  for (int32_t i = begin; i < end;) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, end, c);
    if (c >= 0 && u_ispunct(c)) continue;
    if (first < 0) first = at;
    last = i;
  }
  if (first < 0) return range;
  return {first, last};
}

}  // namespace

std::vector<WrittenWord> written_words(const std::string &caller_text,
                                       const std::vector<TextRange> &token_origin,
                                       const std::vector<bool> &spoken) {
  std::vector<WrittenWord> words;
  const auto count = static_cast<int32_t>(token_origin.size());
  bool open = false;  // the last word may still take the next token
  for (int32_t t = 0; t < count; t++) {
    const TextRange &from = token_origin[static_cast<size_t>(t)];
    if (from.empty()) {
      open = false;
      continue;
    }
    WrittenWord *last = words.empty() ? nullptr : &words.back();
    // A token of the same spoken word, or of another read from the same
    // written one ("fifty" after "five dollars", both from "$5.50").
    if (last && (open || from.begin < last->text.end)) {
      last->text.begin = std::min(last->text.begin, from.begin);
      last->text.end = std::max(last->text.end, from.end);
      last->end_token = t + 1;
    } else {
      words.push_back({from, t, t + 1});
    }
    open = true;
  }
  // A word's text is what its spoken tokens came from: a mark spoken with
  // it may come from past markup ("42</say-as>." in SSML).
  std::vector<WrittenWord> kept;
  for (WrittenWord &word : words) {
    TextRange text{-1, -1};
    for (int32_t t = word.first_token; t < word.end_token; t++) {
      const TextRange &from = token_origin[static_cast<size_t>(t)];
      if (!spoken[static_cast<size_t>(t)] || from.empty()) continue;
      text = text.begin < 0
                 ? from
                 : TextRange{std::min(text.begin, from.begin), std::max(text.end, from.end)};
    }
    if (text.begin < 0) continue;
    word.text = trimmed(caller_text, text);
    kept.push_back(word);
  }
  return kept;
}
