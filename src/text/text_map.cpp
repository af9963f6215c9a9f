/*
 * Builds and combines byte-origin maps. identity maps each byte to itself, and append grows a map.
 * source merges the origins of a byte span. through restates origins that index a base text in
 * that base's own origins. matched_in recovers origins for a splitter piece by matching its bytes
 * in order.
 */
#include "text/text_map.h"

#include <algorithm>

MappedText MappedText::identity(const std::string &text, int32_t offset) {
  MappedText mapped;
  mapped.text = text;
  mapped.origin.resize(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // Example: with offset 10, byte 2 gets {12, 13}.
    const int32_t at = offset + static_cast<int32_t>(i);
    mapped.origin[i] = {at, at + 1};
  }
  return mapped;
}

void MappedText::append(const std::string &bytes, TextRange from) {
  text += bytes;
  origin.insert(origin.end(), bytes.size(), from);
}

void MappedText::append(const MappedText &other, size_t begin, size_t end) {
  end = std::min(end, other.text.size());
  if (begin >= end) return;
  text.append(other.text, begin, end - begin);
  origin.insert(origin.end(), other.origin.begin() + static_cast<long>(begin),
                other.origin.begin() + static_cast<long>(end));
}

TextRange MappedText::source(size_t begin, size_t end) const {
  end = std::min(end, origin.size());
  TextRange found{-1, -1};
  for (size_t i = begin; i < end; i++) {
    const TextRange &r = origin[i];
    // Added bytes have empty origins and are skipped, and the first non-empty origin seeds the
    // union. For example, {3,4}, {}, {7,9} give {3,9}.
    if (r.empty()) continue;
    if (found.begin < 0) {
      found = r;
    } else {
      found.begin = std::min(found.begin, r.begin);
      found.end = std::max(found.end, r.end);
    }
  }
  if (found.begin >= 0) return found;
  // When no byte had an origin, the result is an empty range at the first byte's begin, or at 0
  // when begin is past the end.
  const int32_t at = begin < origin.size() ? origin[begin].begin : 0;
  return {at, at};
}

MappedText through(const MappedText &base, const MappedText &derived) {
  MappedText out;
  out.text = derived.text;
  out.origin.resize(derived.origin.size());
  for (size_t i = 0; i < derived.origin.size(); i++) {
    const TextRange &r = derived.origin[i];
    // An empty derived origin still names a position in base.text. It is clamped, then moved to
    // that base byte's begin, or to base's end when it lies past the last byte.
    if (r.empty()) {
      const size_t at = std::min(static_cast<size_t>(std::max(r.begin, 0)), base.origin.size());
      const int32_t there = at < base.origin.size() ? base.origin[at].begin
                            : base.origin.empty()   ? 0
                                                    : base.origin.back().end;
      out.origin[i] = {there, there};
    } else {
      // A non-empty derived origin indexes base.text bytes, so base.source turns it into caller
      // bytes.
      out.origin[i] = base.source(static_cast<size_t>(r.begin), static_cast<size_t>(r.end));
    }
  }
  return out;
}

namespace {
bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

MappedText matched_in(const MappedText &source, const std::string &piece) {
  MappedText out;
  out.text = piece;
  out.origin.resize(piece.size());
  size_t at = 0;
  const std::string &text = source.text;
  for (size_t p = 0; p < piece.size(); p++) {
    size_t look = at;
    // Only white space (of any script) lies between what the piece took.
    while (look < text.size() && text[look] != piece[p]) look++;
    // The search skips ahead to the next equal byte. A white-space byte is taken only when it sits
    // exactly at `at`, so a joining space the splitter added gets an empty origin and does not
    // match some later space.
    if (look < text.size() && !(is_white(piece[p]) && look != at)) {
      out.origin[p] = source.origin[look];
      at = look + 1;
    } else {
      const int32_t there = at < source.origin.size() ? source.origin[at].begin
                            : source.origin.empty()   ? 0
                                                      : source.origin.back().end;
      out.origin[p] = {there, there};
    }
  }
  return out;
}
