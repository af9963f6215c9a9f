/*
 * Converts a mapped UTF-8 text to ICU UTF-16 units and back, carrying an origin for every unit. of
 * walks the bytes and the units side by side. utf8 re-encodes each code point with its units'
 * source, and source and append follow MappedText's rules.
 */
#include "text/unit_map.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string>

MappedUnits MappedUnits::of(const MappedText &mapped) {
  MappedUnits units;
  units.text = icu::UnicodeString::fromUTF8(mapped.text);
  units.origin.reserve(static_cast<size_t>(units.text.length()));
  const auto *bytes = reinterpret_cast<const uint8_t *>(mapped.text.data());
  const auto length = static_cast<int32_t>(mapped.text.size());
  int32_t b = 0;
  for (int32_t u = 0; u < units.text.length();) {
    const int32_t start = b;
    UChar32 c = 0;
    // Each step reads one UTF-8 character and one UTF-16 character together, so units take the
    // origin of the bytes they were decoded from. Both units of a surrogate pair get the same
    // range.
    if (b < length) U8_NEXT(bytes, b, length, c);
    const UChar32 read = units.text.char32At(u);
    const int32_t width = U16_LENGTH(read);
    const TextRange from = start < length
                               ? mapped.source(static_cast<size_t>(start), static_cast<size_t>(b))
                               : mapped.source(0, mapped.text.size());
    units.origin.insert(units.origin.end(), static_cast<size_t>(width), from);
    u += width;
  }
  return units;
}

MappedText MappedUnits::utf8() const {
  MappedText out;
  for (int32_t u = 0; u < text.length();) {
    const UChar32 c = text.char32At(u);
    const int32_t width = U16_LENGTH(c);
    std::string bytes;
    icu::UnicodeString(c).toUTF8String(bytes);
    out.append(bytes, source(u, u + width));
    u += width;
  }
  return out;
}

TextRange MappedUnits::source(int32_t begin, int32_t end) const {
  MappedText view;
  // Clamps both bounds to the origin count, then reuses MappedText::source on the slice.
  view.origin.assign(origin.begin() + std::min<size_t>(begin, origin.size()),
                     origin.begin() + std::min<size_t>(std::max(begin, end), origin.size()));
  if (view.origin.empty()) {
    // An empty slice gives an empty range at that unit's begin, or at the last unit's end when
    // begin is past it.
    const int32_t at = begin < static_cast<int32_t>(origin.size()) ? origin[begin].begin
                       : origin.empty()                            ? 0
                                                                   : origin.back().end;
    return {at, at};
  }
  return view.source(0, view.origin.size());
}

void MappedUnits::append(const MappedUnits &from, int32_t begin, int32_t end) {
  if (end <= begin) return;
  text.append(from.text, begin, end - begin);
  origin.insert(origin.end(), from.origin.begin() + begin, from.origin.begin() + end);
}

void MappedUnits::append(const icu::UnicodeString &added, TextRange range) {
  text.append(added);
  origin.insert(origin.end(), static_cast<size_t>(added.length()), range);
}
