// Cardinals, digits, counted nouns, years, ordinals, Roman numerals and the
// say-as kinds, as the normaliser's reader reads them.
#include "text/reader.h"

#include <cstdlib>
#include <string>

namespace reading {

int roman_value(const std::string &text) {
  static const std::pair<int, const char *> kParts[] = {
      {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
      {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"}};
  int value = 0;
  for (char c : text) {
    const int digit = c == 'I'   ? 1
                      : c == 'V' ? 5
                      : c == 'X' ? 10
                      : c == 'L' ? 50
                      : c == 'C' ? 100
                      : c == 'D' ? 500
                      : c == 'M' ? 1000
                                 : 0;
    if (digit == 0) return 0;
  }
  size_t i = 0;
  for (const auto &[number, letters] : kParts) {
    const std::string part(letters);
    while (text.compare(i, part.size(), part) == 0) {
      value += number;
      i += part.size();
    }
  }
  return i == text.size() && value < 4000 ? value : 0;
}

// Where the language names the decimal point, "3.05" reads as the words for 3, then the decimal
// word, then 0 and 5 one digit at a time. Otherwise ICU reads the number whole, and a number ICU
// cannot read is read digit by digit.
std::string Reader::cardinal(const std::string &number, Gender gender) {
  const char *decimal_word = r_.number_reading.decimal_word;
  if (*decimal_word && number.find('.') != std::string::npos) {
    // ICU writes Japanese decimals with a middle dot; they are read "ten".
    const size_t point = number.find('.');
    std::string out = words_.cardinal(number.substr(0, point), gender) + decimal_word;
    for (char c : number.substr(point + 1)) out += words_.cardinal(std::string(1, c));
    return out;
  }
  std::string out = words_.cardinal(number, gender);
  return out.empty() ? digits(number) : out;
}

// Digits read one by one. Separators become a single comma between groups, never at the start and
// never in CJK languages, so "12-3" reads "one two, three" in English. Words are kept apart by
// spaces except in CJK languages.
std::string Reader::digits(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    std::string word;
    if (c >= '0' && c <= '9')
      word = words_.cardinal(std::string(1, c));
    else if (c == '+')
      word = r_.number_reading.plus;
    else if (c == '-' || c == ' ' || c == '/' || c == '(' || c == ')' || c == '.') {
      if (!out.empty() && out.back() != ',' && !cjk()) out += ",";
      continue;
    } else {
      // A letter or sign is read as itself, whole: its UTF-8 bytes stay
      // together, or a space between them would leave text that is not UTF-8.
      size_t end = i + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end++;
      word = text.substr(i, end - i);
      i = end - 1;
    }
    if (!out.empty() && !cjk()) out += ' ';
    out += word;
  }
  return out;
}

// The noun's form follows the plural category of the count. In CJK languages a noun form beginning
// with 百分之 goes before the number; otherwise the number, in the noun's gender, comes first.
std::string Reader::counted(const std::string &number, const NounForms &noun) {
  // strtod rather than stod: a number past a double's range is infinite
  // here (plural, in every language) instead of an exception.
  const std::string category = words_.plural_category(std::strtod(number.c_str(), nullptr));
  const std::string name = noun_form(noun, category);
  if (cjk() && name.rfind("百分之", 0) == 0) return name + cardinal(number);
  return cardinal(number, noun.gender) + (cjk() ? "" : " ") + name;
}

// Uses ICU's year reading where the language has year rules, and a plain cardinal otherwise or
// when ICU gives nothing.
std::string Reader::year(int64_t value) {
  if (r_.year_rules) {
    const std::string out = words_.year(value);
    if (!out.empty()) return out;
  }
  return cardinal(std::to_string(value));
}

// The first match decides: a case cue in the word before, then a month name right after end_at
// (compared as written), then the given ruleset.
std::string Reader::ordinal(int64_t value, const std::string &ruleset, int32_t at, int32_t end_at) {
  // Ordinals that decline: "am dritten", "der dritte", "dritter März".
  const NumberReading &reading = r_.number_reading;
  if (cued(reading.ordinal_case, word_before(at)))
    return words_.spell(value, reading.ordinal_case.ruleset);
  if (*reading.ordinal_month_ruleset) {
    const std::string next = word_after(end_at);
    for (const char *m : r_.months)
      if (next == m) return words_.spell(value, reading.ordinal_month_ruleset);
  }
  return words_.spell(value, ruleset);
}

// Only values 2 to 39 are read, and only next to a century word or after a capitalised word with
// spaces between ("Henry VIII"). The language's style for that case may still leave the numeral as
// text. A trailing point stays an ordinal mark only where ordinals are written with a point and
// the numeral is by a century word or before a lower-case word; otherwise the point is left to the
// text. Returns false when ICU spells nothing.
bool Reader::read_roman(int32_t at, int32_t &next, std::string &words) {
  auto m = match_at(g_.roman.get(), at);
  if (!m) return false;
  const int value = roman_value(utf8(group(*m, 1)));
  if (value < 2 || value > 39) return false;
  const std::string suffix = utf8(group(*m, 2));
  int32_t stop = end(*m);
  const std::string previous = word_before(at);
  const std::string following = word_after(stop);
  bool century = false;
  for (const char *w : r_.century_words)
    century |= lower(following) == lower(w) || previous == lower(w);
  // A ruler: a capitalised word right before ("Louis XIV", "Henry VIII").
  int32_t name_end = at;
  while (name_end > 0 && before(name_end) == ' ') name_end--;
  // name_end stops before the spaces; stepping back by the previous word's length finds its first
  // letter, which must be upper case.
  const bool after_name =
      name_end < at && name_end > 0 && is_letter(before(name_end)) && !previous.empty() &&
      u_isupper(text_.char32At(name_end - static_cast<int32_t>(u(previous).length())));
  const RomanStyle style = century      ? r_.roman_century
                           : after_name ? r_.roman_name
                                        : RomanStyle::kLeave;
  if (style == RomanStyle::kLeave) return false;
  bool dot_ordinals = false;
  for (const OrdinalMark &mark : r_.ordinals) dot_ordinals |= std::string(mark.suffix) == ".";
  const bool lower_next = !following.empty() && u_islower(u(following).char32At(0));
  if (suffix == "." && !(dot_ordinals && (century || lower_next))) {
    stop -= 1;  // a full stop, not an ordinal mark
  }
  std::string ruleset = "%spellout-ordinal";
  // Prefers the masculine ordinal ruleset where ICU has one; a case cue on the following word then
  // overrides it.
  for (const char *name : {"%spellout-ordinal-masculine", "%spellout-ordinal"})
    if (words_.has_ruleset(name)) {
      ruleset = name;
      break;
    }
  // Ordinals that agree with the case of the word after them ("века").
  for (const CaseCue &cue : r_.number_reading.roman_cases)
    if (cued(cue, lower(following))) ruleset = cue.ruleset;
  const bool as_ordinal =
      style == RomanStyle::kOrdinal || (style == RomanStyle::kOrdinalToTen && value <= 10);
  if (as_ordinal) {
    words = words_.spell(value, ruleset);
    if (!century && *r_.roman_article) words = std::string(r_.roman_article) + " " + words;
  } else {
    words = cardinal(std::to_string(value));
  }
  next = stop;
  return !words.empty();
}

// The character kinds read every non-space character alone, and digits of any script as their
// number. The number kinds must cover all of text_ from its start. Ordinals take only plain
// integers under ten digits, so stoll cannot overflow. Anything not read as its kind falls back to
// run(), the normal reading of the whole text.
std::string Reader::read_as(const std::string &kind, const std::string &format) {
  const std::string text = utf8(text_);
  if (kind == "characters" || kind == "spell-out" || kind == "verbatim") {
    std::string out;
    for (int32_t i = 0; i < text_.length();) {
      const UChar32 c = text_.char32At(i);
      i += U16_LENGTH(c);
      if (u_isspace(c)) continue;
      std::string item =
          u_isdigit(c) ? cardinal(std::string(1, static_cast<char>('0' + u_charDigitValue(c))))
                       : utf8(UnicodeString(c));
      out += (out.empty() || cjk() ? "" : " ") + item;
    }
    return out;
  }
  if (kind == "digits" || kind == "telephone") return digits(text);
  auto whole = [&](const RegexPattern *pattern) -> std::unique_ptr<RegexMatcher> {
    auto m = match_at(pattern, 0);
    return m && end(*m) == text_.length() ? std::move(m) : nullptr;
  };
  if (kind == "cardinal" || kind == "number") {
    if (auto m = whole(g_.number_only.get())) return cardinal(plain_number(text_, r_));
  }
  if (kind == "ordinal") {
    auto m = whole(g_.number_only.get());
    std::string value = m ? plain_number(text_, r_) : "";
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
        value.size() < 10) {
      for (const char *ruleset : {"%spellout-ordinal", "%spellout-ordinal-masculine"}) {
        const std::string out = words_.spell(std::stoll(value), ruleset);
        if (!out.empty()) return out;
      }
    }
  }
  if (kind == "date") {
    static const auto pattern = compile("([0-9]{1,4})[./-]([0-9]{1,2})[./-]([0-9]{1,4})");
    if (auto m = whole(pattern.get())) {
      int64_t p[3] = {to_int(group(*m, 1)), to_int(group(*m, 2)), to_int(group(*m, 3))};
      std::string order = format;
      // Without a format, a four-digit first group means year first; otherwise the language's
      // order decides. "5/3/24" in a day-first language gives day 5 and month 3, with 24 read as a
      // two-digit year.
      if (order.empty())
        order = group(*m, 1).length() == 4              ? "ymd"
                : r_.date_order == DateOrder::kMonthDay ? "mdy"
                                                        : "dmy";
      if (order.size() == 3) {
        int64_t y = -1, mo = -1, d = -1;
        // Letters other than y and m fill the day. A part the format does not name stays -1, which
        // date rejects for month or day.
        for (size_t i = 0; i < 3; i++) (order[i] == 'y' ? y : order[i] == 'm' ? mo : d) = p[i];
        const std::string out = date(y, mo, d, y < 100, 0);
        if (!out.empty()) return out;
      }
    }
  }
  if (kind == "time") {
    if (auto m = whole(g_.time.get())) {
      const std::string out =
          time(to_int(group(*m, 1)), to_int(group(*m, 2)),
               group(*m, 3).isEmpty() ? 0 : to_int(group(*m, 3)), utf8(group(*m, 4)), true);
      if (!out.empty()) return out;
    }
  }
  return utf8(run().text);
}

}  // namespace reading
