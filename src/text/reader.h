// The normaliser's reader, shared by the files that read each kind of
// written thing: normalizer.cpp (the grammar, the walk through a text and
// what is read where), read_numbers.cpp (cardinals, digits, ordinals,
// years, Roman numerals, say-as), read_dates_money.cpp (times, dates,
// money, units, abbreviations). Internal to src/text.
#pragma once

#include "text/language_rules.h"
#include "text/number_words.h"
#include "text/unit_map.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace reading {

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;

std::string utf8(const UnicodeString &text);
inline UnicodeString u(const std::string &text) { return UnicodeString::fromUTF8(text); }
inline bool is_letter(UChar32 c) {
  return u_isalpha(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}
inline bool is_word_char(UChar32 c) { return is_letter(c) || u_isdigit(c); }
// Digits of other scripts (Arabic-Indic, Devanagari, full-width) read as the
// ASCII ones they stand for.
UnicodeString ascii_digits(const UnicodeString &text);
// The noun's form for a count, by the language's plural category.
std::string noun_form(const NounForms &noun, const std::string &category);
std::string replace_all(std::string text, const std::string &key, const std::string &value);
std::string lower(const std::string &text);
// Whether word is one of the cue's words.
bool cued(const CaseCue &cue, const std::string &word);
// Value of a Roman numeral written in canonical form (II to MMMCMXCIX), 0
// otherwise, so "DIV" or "IIII" stay words.
int roman_value(const std::string &text);

// One language's patterns, compiled once and shared; every call makes its
// own matchers.
struct Grammar {
  const LanguageRules *rules;
  std::string number;  // pattern text of a written number
  std::unique_ptr<RegexPattern> time, time_h, am_pm_hour, iso_date, numeric_date, currency_after,
      unit_after, ordinal, phone, number_only, roman;
  std::vector<const Currency *> currencies;  // longest symbol first
  std::vector<const Unit *> units;
};

// An ICU pattern, or null when it does not compile.
std::unique_ptr<RegexPattern> compile(const std::string &pattern);

// The language's grammar, compiled on first use and shared.
const Grammar *grammar(const LanguageRules &rules);

// A number as written, in the plain form ICU reads: "-1234.5".
std::string plain_number(const UnicodeString &written, const LanguageRules &rules);

class Reader {
 public:
  Reader(const Grammar &g, const UnicodeString &text) : Reader(g, MappedUnits{text, {}}) {}
  // A text whose units know where they came from (origin may be empty: then
  // the result's is too).
  Reader(const Grammar &g, MappedUnits text)
      : g_(g),
        r_(*g.rules),
        words_(number_words(g.rules->locale)),
        mapped_(std::move(text)),
        text_(mapped_.text) {}

  // The spoken text; words read from a written thing come from all of it.
  MappedUnits run() {
    for (int32_t i = 0; i < text_.length();) {
      int32_t next = i;
      std::string words;
      if (read_at(i, next, words)) {
        emit(words, i, next);
        i = next;
        continue;
      }
      const UChar32 c = text_.char32At(i);
      add(UnicodeString(c), i, i + U16_LENGTH(c));
      i += U16_LENGTH(c);
    }
    return out_;
  }

  // The number in text_ read with a say-as kind; empty when it is not one.
  std::string read_as(const std::string &kind, const std::string &format);

 private:
  const Grammar &g_;
  const LanguageRules &r_;
  const NumberWords &words_;
  const MappedUnits mapped_;
  const UnicodeString &text_;
  MappedUnits out_;

  // Appends `added`, read from units [from, to) of the text (none: an empty
  // origin at from).
  void add(const UnicodeString &added, int32_t from, int32_t to) {
    if (mapped_.origin.empty()) {
      out_.text.append(added);
      return;
    }
    out_.append(added, to > from ? mapped_.source(from, to) : mapped_.source(from, from));
  }

  bool cjk() const { return r_.cjk; }

  // Matches pattern at exactly position at; groups go to the matcher.
  std::unique_ptr<RegexMatcher> match_at(const RegexPattern *pattern, int32_t at) {
    if (!pattern) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<RegexMatcher> m(pattern->matcher(text_, status));
    if (U_FAILURE(status)) return nullptr;
    m->useTransparentBounds(true);
    m->useAnchoringBounds(false);
    m->region(at, text_.length(), status);
    if (U_FAILURE(status) || !m->lookingAt(status) || U_FAILURE(status)) return nullptr;
    return m;
  }

  UnicodeString group(RegexMatcher &m, int n) {
    UErrorCode status = U_ZERO_ERROR;
    UnicodeString out = m.group(n, status);
    return U_FAILURE(status) ? UnicodeString() : out;
  }
  int32_t end(RegexMatcher &m) {
    UErrorCode status = U_ZERO_ERROR;
    return m.end(status);
  }
  static int64_t to_int(const UnicodeString &digits) {
    const std::string text = utf8(digits);
    return text.empty() || text.size() > 9 ? -1 : std::stoll(text);
  }

  UChar32 before(int32_t at) const {
    return at > 0 ? text_.char32At(text_.moveIndex32(at, -1)) : 0;
  }
  UChar32 after(int32_t at) const { return at < text_.length() ? text_.char32At(at) : 0; }

  // The word before position at (after spaces), lower-cased.
  std::string word_before(int32_t at) const {
    int32_t stop = at;
    while (stop > 0 && u_isspace(before(stop))) stop = text_.moveIndex32(stop, -1);
    int32_t start = stop;
    while (start > 0 && is_letter(before(start))) start = text_.moveIndex32(start, -1);
    UnicodeString word(text_, start, stop - start);
    word.toLower();
    return utf8(word);
  }
  // The word after position at (after spaces), as written.
  std::string word_after(int32_t at) const {
    int32_t start = at;
    while (start < text_.length() && u_isspace(after(start))) start = text_.moveIndex32(start, 1);
    int32_t stop = start;
    while (stop < text_.length() && is_letter(after(stop))) stop = text_.moveIndex32(stop, 1);
    return utf8(UnicodeString(text_, start, stop - start));
  }

  // Words replace text_[from, to); spaces keep them apart from letters and
  // digits around them, except in scripts written without spaces.
  void emit(const std::string &words, int32_t from, int32_t to) {
    if (!cjk() && !words.empty() && from > 0 && spaced(before(from))) add(" ", from, from);
    add(u(words), from, to);
    if (!cjk() && !words.empty() && to < text_.length() && spaced(after(to))) add(" ", to, to);
  }
  // Digits and letters of scripts whose words are apart; Hangul, kana and
  // ideographs take a number's counter or particle without a space.
  static bool spaced(UChar32 c) {
    if (u_isdigit(c)) return true;
    if (!is_letter(c)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode code = uscript_getScript(c, &status);
    return code != USCRIPT_HANGUL && code != USCRIPT_HAN && code != USCRIPT_HIRAGANA &&
           code != USCRIPT_KATAKANA;
  }

  // A match that took "a.m." ending a sentence leaves its last point to it.
  int32_t sentence_point(int32_t stop) const {
    if (stop == 0 || text_.charAt(stop - 1) != '.') return stop;
    int32_t look = stop;
    while (look < text_.length() && u_isspace(after(look))) look++;
    return look == text_.length() || u_isupper(after(look)) ? stop - 1 : stop;
  }

  bool read_at(int32_t at, int32_t &next, std::string &words);
  bool read_abbreviation(int32_t at, int32_t &next, std::string &words);
  bool read_currency_before(int32_t at, int32_t &next, std::string &words);
  bool read_roman(int32_t at, int32_t &next, std::string &words);

  std::string cardinal(const std::string &number, Gender gender = Gender::kNone);
  std::string digits(const std::string &text);
  std::string counted(const std::string &number, const NounForms &noun);
  std::string money(const std::string &number, const Currency &currency);
  std::string time(int64_t h, int64_t m, int64_t s, const std::string &am_pm, bool with_minutes);
  std::string date(int64_t y, int64_t m, int64_t d, bool two_digit_year, int32_t at);
  std::string ordinal(int64_t value, const std::string &ruleset, int32_t at, int32_t end_at);
  std::string year(int64_t value);
};

}  // namespace reading
