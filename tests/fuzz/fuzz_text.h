// Bodies of the fuzz targets for a caller's text: the normaliser (and SSML's
// <say-as> kinds) and the SSML reader. The first byte of an input picks the
// language, the rest is the text. Like fuzz_harness.h, a body returns
// normally for any input and aborts with a "[fuzz]" line when an invariant
// breaks; test_fuzz_replay runs every committed input through them.
#pragma once

#include "fuzz/fuzz_check.h"
#include "text/language_rules.h"
#include "text/normalizer.h"
#include "text/ssml.h"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace fuzz_text {

using fuzz::check;

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
inline bool valid_utf8(const std::string &text) {
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > n) return false;
    uint32_t cp = length == 1 ? c : c & (0x7f >> length);
    for (size_t k = 1; k < length; k++) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

// Every language with rules, then one without.
inline const std::vector<std::string> &languages() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> list;
    std::istringstream in(normalizer_languages());
    for (std::string code; in >> code;) list.push_back(code);
    list.push_back("xx");
    return list;
  }();
  return codes;
}

// The language an input's first byte picks, and the text after it.
inline std::string split_input(const uint8_t *data, size_t size, std::string *text) {
  if (size == 0) {
    text->clear();
    return languages()[0];
  }
  text->assign(reinterpret_cast<const char *>(data) + 1, size - 1);
  return languages()[data[0] % languages().size()];
}

// Numbers read as words grow, but by a bounded factor: a longer result
// means something is repeated without end.
inline void check_reading(const std::string &in, const std::string &out, const char *what) {
  check(out.size() <= 256 * in.size() + 1024, what);
  if (valid_utf8(in)) check(valid_utf8(out), "well-formed text read as malformed UTF-8");
}

inline void normalizer(const uint8_t *data, size_t size) {
  std::string text;
  const std::string language = split_input(data, size, &text);
  const std::string spoken = normalize_text(text, language);
  check_reading(text, spoken, "normalize_text's result out of proportion");
  if (!normalizer_knows(language))
    check(spoken == text, "a language without rules changed the text");
  check(normalize_text(text, language) == spoken, "normalize_text differs on the same input");

  // The <say-as> kinds on the same text; a short one only, since each kind
  // reads it again in full.
  if (text.size() > 256) return;
  for (const char *kind : {"characters", "spell-out", "cardinal", "ordinal", "digits", "date",
                           "time", "telephone", "unknown"})
    for (const char *format : {"", "mdy", "dmy", "ymd"}) {
      if (format[0] && std::string(kind) != "date") continue;
      check_reading(text, say_as(text, kind, format, language),
                    "say_as's result out of proportion");
    }
}

inline void ssml(const uint8_t *data, size_t size) {
  std::string document;
  const std::string language = split_input(data, size, &document);
  TextOptions options;
  options.ssml = true;
  std::vector<TextSpan> spans;
  std::string error;
  const bool parsed = parse_ssml(document, language, options, spans, error);
  if (!parsed) {
    check(!error.empty(), "a refused document gave no reason");
    return;
  }
  check(error.empty(), "an accepted document left an error");
  for (const TextSpan &span : spans) {
    // A closing break is a span of silence alone, in no language.
    check(span.text.empty() || !span.language.empty(), "a span of text without a language");
    check(std::isfinite(span.speed) && span.speed > 0, "a span's rate not finite and positive");
    check(std::isfinite(span.pause_before), "a span's pause not finite");
    check_reading(document, span.text, "a span out of proportion to its document");
  }
  std::vector<TextSpan> again;
  std::string error_again;
  check(parse_ssml(document, language, options, again, error_again), "a second parse refused");
  check(again.size() == spans.size(), "a second parse gave other spans");
  for (size_t i = 0; i < spans.size(); i++)
    check(again[i].text == spans[i].text && again[i].language == spans[i].language &&
              again[i].speed == spans[i].speed && again[i].pause_before == spans[i].pause_before,
          "a second parse gave other spans");
}

}  // namespace fuzz_text
