/*
 * Turns written numbers, times, dates, money, units, ordinals, phone numbers and Roman numerals
 * into one language's words. make_grammar builds a language's ICU patterns from its LanguageRules,
 * and grammar caches each result by language code behind a lock. Reader::read_at tries those
 * patterns at one position in a fixed order. The normalize_text and say_as entry points fold
 * non-ASCII decimal digits to ASCII before reading, and return the text unchanged for a language
 * without rules.
 */
#include "text/normalizer.h"

#include "text/reader.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace reading {

namespace {

// Escapes a literal for an ICU regular expression.
std::string quoted(const std::string &literal) {
  std::string out;
  for (char c : literal) {
    // Escaping works byte by byte; the bytes of a non-ASCII UTF-8 symbol are all above 0x7F and
    // pass unescaped.
    if (std::string("\\^$.|?*+()[]{}-/").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string alternation(std::vector<std::string> items) {
  // Longest first, because ICU takes the first alternative that matches, and a symbol that is a
  // prefix of another would cut the longer one short. An empty list gives "(?!)", which never
  // matches.
  std::sort(items.begin(), items.end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  std::string out;
  for (const std::string &item : items) out += (out.empty() ? "" : "|") + quoted(item);
  return out.empty() ? "(?!)" : out;
}

Grammar *make_grammar(const LanguageRules &rules) {
  // The grammar keeps pointers into rules, its currencies and its units, so rules must outlive it.
  auto *g = new Grammar;
  g->rules = &rules;
  const std::string decimal = quoted(rules.decimal);
  const std::string group = std::string("[") + rules.group + "]";
  // A point after 1-2 or 4+ digits is a decimal point even where the comma
  // is one ("3.5" in German text), but "1.234" stays thousands there.
  const std::string loose_point =
      std::string(rules.decimal) == "," ? "|[0-9]+\\.(?:[0-9]{1,2}|[0-9]{4,})(?![0-9])" : "";
  // With decimal "," and group ".": "1.234,5" takes the grouped form, "3.5" the loose form and
  // "12345,6" the plain form. A grouped run needs whole groups of three with no digit after them.
  g->number = "[-−]?(?:[0-9]{1,3}(?:" + group + "[0-9]{3})+(?![0-9])(?:" + decimal + "[0-9]+)?" +
              loose_point + "|[0-9]+(?:" + decimal + "[0-9]+)?)";
  const std::string num = "(" + g->number + ")";
  g->time = compile(
      "([0-9]{1,2}):([0-5][0-9])(?::([0-5][0-9]))?(?![0-9])(?:\\s?([aApP])\\.?\\s?[mM]\\.?(?![\\p{"
      "L}]))?");
  // Patterns that a language's rules do not ask for stay empty pointers.
  if (rules.time_reading.hour_mark)
    g->time_h = compile("([0-9]{1,2})\\s?h\\s?([0-5][0-9])?(?![\\p{L}0-9])");
  if (rules.time_reading.am_pm_hour)
    g->am_pm_hour = compile("([0-9]{1,2})\\s?([aApP])\\.?[mM]\\.?(?![\\p{L}])");
  g->iso_date = compile("([12][0-9]{3})-([01]?[0-9])-([0-3]?[0-9])(?![0-9])");
  // The \2 backreference makes both separators the same, so "14.03.2024" matches and "14.03/2024"
  // does not. Group 5 takes a point right after the year.
  g->numeric_date = compile("([0-9]{1,4})([./-])([0-9]{1,2})\\2([0-9]{2,4})(\\.?)(?![0-9])");
  std::vector<std::string> symbols, unit_symbols;
  for (const Currency &c : rules.currencies) {
    symbols.push_back(c.symbol);
    g->currencies.push_back(&c);
  }
  for (const Unit &unit : rules.units) {
    unit_symbols.push_back(unit.symbol);
    g->units.push_back(&unit);
  }
  auto longest_first = [](auto *a, auto *b) {
    return std::string(a->symbol).size() > std::string(b->symbol).size();
  };
  // The sort is stable, so symbols of equal length keep the rules' order. read_at compares symbols
  // for equality in this order, so the first listed of two identical symbols wins.
  std::stable_sort(g->currencies.begin(), g->currencies.end(), longest_first);
  std::stable_sort(g->units.begin(), g->units.end(), longest_first);
  // A unit ends where a word would go on in Latin, Cyrillic or Greek script;
  // Korean, Japanese or Hindi particles may follow it directly.
  const std::string unit_end = "(?![\\p{Latin}\\p{Cyrillic}\\p{Greek}0-9])";
  g->currency_after = compile(num + "\\s?(" + alternation(symbols) + ")" + unit_end);
  g->unit_after = compile(num + "\\s?(" + alternation(unit_symbols) + ")" + unit_end);
  std::vector<std::string> marks;
  bool dot = false;
  for (const OrdinalMark &mark : rules.ordinals) {
    if (std::string(mark.suffix) == ".")
      dot = true;
    else
      marks.push_back(mark.suffix);
  }
  std::string ordinal;
  // When both kinds exist, groups 1–2 hold a suffix match and groups 3–4 a dot match; with only
  // the dot form, its groups are 1–2.
  if (!marks.empty()) ordinal = "([0-9]+)(" + alternation(marks) + ")(?![\\p{L}0-9])";
  // "3." is an ordinal only before a word: at a sentence's end it is a number.
  if (dot)
    ordinal += std::string(ordinal.empty() ? "" : "|") + "([0-9]{1,4})(\\.)(?=[ \\u00A0]+[\\p{L}])";
  if (!ordinal.empty()) g->ordinal = compile(ordinal);
  // Three forms: an international number after "+", a national number led by 0 with an optional
  // area code in parentheses, and a 3-3-4 grouping such as "(555) 123-4567".
  g->phone = compile(
      "\\+[0-9]{1,3}(?:[ -]?\\(?[0-9]{1,4}\\)?)(?:[ -]?[0-9]{2,4}){2,}(?![0-9])"
      "|\\(?0[0-9]{1,4}\\)?[ /-][0-9]{2,}(?:[ -][0-9]{2,})*(?![0-9])"
      "|\\(?[0-9]{3}\\)?[ -][0-9]{3}-[0-9]{4}(?![0-9])");
  g->number_only = compile(g->number);
  // At least two capitals are required, so a lone "I" or "V" is never taken.
  g->roman = compile("([IVXLCDM]{2,9})(e|ème|er|\\.)?(?![\\p{L}0-9])");
  return g;
}

}  // namespace

std::unique_ptr<RegexPattern> compile(const std::string &pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  std::unique_ptr<RegexPattern> compiled(RegexPattern::compile(u(pattern), where, status));
  if (U_FAILURE(status)) compiled.reset();
  return compiled;
}

// Each grammar is built once per rules.code and kept until exit. Because the map holds a
// unique_ptr for each, returned pointers stay valid as other languages are added. Rules that share
// a code get the grammar made from whichever came first.
const Grammar *grammar(const LanguageRules &rules) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Grammar>> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto &slot = made[rules.code];
  if (!slot) slot.reset(make_grammar(rules));
  return slot.get();
}

std::string utf8(const UnicodeString &text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Each non-ASCII decimal digit, such as an Arabic-Indic or fullwidth one, becomes its ASCII digit;
// everything else passes through. A digit outside the BMP shrinks from two UTF-16 units to one.
UnicodeString ascii_digits(const UnicodeString &text) {
  UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    const int32_t value = u_charDigitValue(c);
    if (value >= 0 && c > 0x7F && u_charType(c) == U_DECIMAL_DIGIT_NUMBER)
      out.append(static_cast<UChar>('0' + value));
    else
      out.append(c);
    i += U16_LENGTH(c);
  }
  return out;
}

std::string noun_form(const NounForms &noun, const std::string &category) {
  std::vector<std::string> forms;
  std::string all = noun.forms ? noun.forms : "";
  for (size_t start = 0;;) {
    const size_t bar = all.find('|', start);
    forms.push_back(all.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  size_t index = 0;
  // With two forms, "one" takes the first and every other category the second. With three or more,
  // one, few and many take the first three, and any other category takes the fourth when there are
  // exactly four, else the second ("a|b|c" with "other" gives "b"). A null list yields one empty
  // form, so the cap below cannot underflow.
  if (forms.size() == 2) index = category == "one" ? 0 : 1;
  if (forms.size() >= 3) {
    if (category == "one")
      index = 0;
    else if (category == "few")
      index = 1;
    else if (category == "many")
      index = 2;
    else
      index = forms.size() == 4 ? 3 : 1;
  }
  return forms[std::min(index, forms.size() - 1)];
}

bool cued(const CaseCue &cue, const std::string &word) {
  const std::string words = cue.words;
  // The word must exactly match one "|"-separated cue; an empty cue list matches nothing.
  for (size_t start = 0; start < words.size();) {
    const size_t bar = std::min(words.find('|', start), words.size());
    if (words.compare(start, bar - start, word) == 0) return true;
    start = bar + 1;
  }
  return false;
}

std::string replace_all(std::string text, const std::string &key, const std::string &value) {
  // Searching again after the inserted value keeps a value that contains the key from being
  // replaced again: key "x" with value "xx" turns "x" into "xx" once.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

std::string lower(const std::string &text) {
  UnicodeString copy = u(text);
  copy.toLower();
  return utf8(copy);
}

std::string plain_number(const UnicodeString &written, const LanguageRules &rules) {
  std::string out;
  const std::string text = utf8(written);
  const bool comma_decimal = std::string(rules.decimal) == ",";
  // Where the comma is the decimal mark, a point is one only as the loose
  // form ("3.5"), never between groups of three.
  const size_t point = text.find('.');
  // With decimal ",": "3.5" is loose and gives "3.5"; "1.234" has three digits after its point, so
  // it is grouping and gives "1234"; "1.234,5" gives "1234.5".
  const bool loose = comma_decimal && text.find(',') == std::string::npos &&
                     point != std::string::npos && text.find('.', point + 1) == std::string::npos &&
                     text.size() - point - 1 != 3;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= '0' && c <= '9')
      out += text[i];
    else if (c == '-')
      out += '-';
    else if (text.compare(i, 3, "−") == 0)
      out += '-';
    else if (text[i] == rules.decimal[0] || (loose && text[i] == '.'))
      out += '.';
    // The scan steps by the UTF-8 lead byte, so multi-byte separators such as a no-break space are
    // skipped whole; only U+2212 becomes a minus.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return out;
}

// On the first reading that applies, sets words and next (the index after what was read); false
// means nothing at this position is read. Word-initial readers run only where the previous
// character is neither a letter nor a digit.
bool Reader::read_at(int32_t at, int32_t &next, std::string &words) {
  const UChar32 c = text_.char32At(at);
  const UChar32 previous = before(at);
  if (!u_isdigit(previous) && read_currency_before(at, next, words)) return true;
  if (!is_letter(previous) && !u_isdigit(previous)) {
    if (is_letter(c)) {
      if (read_abbreviation(at, next, words)) return true;
      if (read_roman(at, next, words)) return true;
    }
  }
  // A minus counts as a sign only before a digit and at the start, after a space or after "(", so
  // "3-4" is not read as negative.
  const bool sign = (c == '-' || c == 0x2212) && u_isdigit(after(at + 1)) &&
                    (at == 0 || u_isspace(previous) || previous == '(');
  if ((c == '+' || c == '(') && u_isdigit(after(at + 1)) && (cjk() || !is_word_char(previous))) {
    if (auto m = match_at(g_.phone.get(), at)) {
      words = digits(utf8(group(*m, 0)));
      next = end(*m);
      return true;
    }
  }
  if (!u_isdigit(c) && !sign) return false;
  if (u_isdigit(c)) {
    if (auto m = match_at(g_.time.get(), at)) {
      const int64_t h = to_int(group(*m, 1)), mi = to_int(group(*m, 2));
      const int64_t s = group(*m, 3).isEmpty() ? 0 : to_int(group(*m, 3));
      // Hours above 24 fall through to the later readers.
      if (h <= 24) {
        words = time(h, mi, s, utf8(group(*m, 4)), true);
        next = sentence_point(end(*m));
        // "14:30 Uhr": the hour's noun is already in the words.
        const std::string noun = word_after(next);
        // The noun is skipped only if it appears after a space in time_h; the spaces before it are
        // consumed with it.
        if (!noun.empty() && std::string(r_.time_h).find(" " + noun) != std::string::npos) {
          while (u_isspace(after(next))) next++;
          next += u(noun).length();
        }
        return true;
      }
    }
    if (auto m = match_at(g_.time_h.get(), at)) {
      const int64_t h = to_int(group(*m, 1));
      const bool minutes = !group(*m, 2).isEmpty();
      if (h <= 24) {
        words = time(h, minutes ? to_int(group(*m, 2)) : 0, 0, "", minutes);
        next = end(*m);
        return true;
      }
    }
    if (auto m = match_at(g_.am_pm_hour.get(), at)) {
      const int64_t h = to_int(group(*m, 1));
      if (h >= 1 && h <= 12) {
        words = time(h, 0, 0, utf8(group(*m, 2)), false);
        next = sentence_point(end(*m));
        return true;
      }
    }
    if (auto m = match_at(g_.iso_date.get(), at)) {
      words = date(to_int(group(*m, 1)), to_int(group(*m, 2)), to_int(group(*m, 3)), false, at);
      next = end(*m);
      // An ISO date that yields no words is still consumed as written, so its parts are not read
      // as separate numbers.
      if (words.empty()) words = utf8(UnicodeString(text_, at, next - at));
      return true;
    }
    if (auto m = match_at(g_.numeric_date.get(), at)) {
      const UnicodeString a = group(*m, 1), b = group(*m, 3), c3 = group(*m, 4);
      int64_t y = -1, mo = -1, d = -1;
      bool two = false;
      // The year comes first only after a four-digit lead with a short last part. Otherwise a lead
      // of one or two digits puts the year last, and date_order decides day and month: "03/14/24"
      // in month-day order gives month 3, day 14 and two-digit year 24. A three-digit lead fits
      // neither.
      if (a.length() == 4 && c3.length() <= 2) {
        y = to_int(a), mo = to_int(b), d = to_int(c3);
      } else if (a.length() <= 2 && c3.length() != 3) {
        y = to_int(c3), two = c3.length() == 2;
        if (r_.date_order == DateOrder::kMonthDay)
          mo = to_int(a), d = to_int(b);
        else
          d = to_int(a), mo = to_int(b);
      }
      if (y >= 0) {
        next = end(*m);
        // "2024.03.14." may end in the date's own point rather than a full stop.
        if (!group(*m, 5).isEmpty() && !r_.number_reading.date_point) next--;
        words = date(y, mo, d, two, at);
        // Unlike an ISO date, an impossible month or day with no words resets next and falls
        // through to the later readers.
        if (words.empty() && (mo < 1 || mo > 12 || d < 1 || d > 31)) {
          next = at;
        } else {
          if (words.empty()) words = utf8(UnicodeString(text_, at, next - at));
          return true;
        }
      }
    }
    if (auto m = match_at(g_.phone.get(), at)) {
      words = digits(utf8(group(*m, 0)));
      next = end(*m);
      return true;
    }
  }
  // This reader also runs after a minus sign; the symbol found is matched back to its Currency by
  // exact text.
  if (auto m = match_at(g_.currency_after.get(), at)) {
    const std::string symbol = utf8(group(*m, 2));
    for (const Currency *cur : g_.currencies)
      if (symbol == cur->symbol) {
        words = money(plain_number(group(*m, 1), r_), *cur);
        next = end(*m);
        return true;
      }
  }
  if (auto m = match_at(g_.unit_after.get(), at)) {
    const std::string symbol = utf8(group(*m, 2));
    for (const Unit *unit : g_.units)
      if (symbol == unit->symbol) {
        words = counted(plain_number(group(*m, 1), r_), unit->name);
        next = end(*m);
        return true;
      }
  }
  if (u_isdigit(c)) {
    if (auto m = match_at(g_.ordinal.get(), at)) {
      const bool dot = !group(*m, 3).isEmpty();
      const UnicodeString number = group(*m, dot ? 3 : 1);
      const std::string suffix = utf8(group(*m, dot ? 4 : 2));
      for (const OrdinalMark &mark : r_.ordinals)
        if (suffix == mark.suffix) {
          words = ordinal(to_int(number), mark.ruleset, at, end(*m));
          next = end(*m);
          if (words.empty())
            words = utf8(UnicodeString(text_, at, next - at));  // no rule: as written
          return true;
        }
    }
    auto m = match_at(g_.number_only.get(), at);
    const std::string written = m ? utf8(group(*m, 0)) : "";
    const bool plain_run = written.find_first_not_of("0123456789") == std::string::npos;
    // Codes, not quantities: a long run of digits, or one led by a zero.
    if (plain_run && (written.size() >= 10 || (written.size() >= 2 && written[0] == '0'))) {
      words = digits(written);
      next = end(*m);
      return true;
    }
    // A four-digit number from 1000 to 2999 is read as a year only with a cue: a listed cue word
    // before it, or 年 or 년 right after it.
    if (plain_run && written.size() == 4 && (written[0] == '1' || written[0] == '2')) {
      bool cue = false;
      const std::string previous_word = word_before(at);
      for (const char *w : r_.year_cues) cue |= previous_word == w;
      const UChar32 following = after(at + 4);
      cue |= following == 0x5E74 /* 年 */ || following == 0xB144 /* 년 */;
      if (cue) {
        words = year(std::stoll(written));
        next = end(*m);
        return true;
      }
    }
  }
  // Anything else that looks like a number, signed ones included, is read as a cardinal.
  if (auto m = match_at(g_.number_only.get(), at)) {
    words = cardinal(plain_number(group(*m, 0), r_));
    next = end(*m);
    return true;
  }
  return false;
}

}  // namespace reading

using icu::UnicodeString;
using reading::ascii_digits;
using reading::grammar;
using reading::Reader;

bool normalizer_knows(const std::string &language) { return language_rules(language) != nullptr; }

std::string normalize_text(const std::string &text, const std::string &language) {
  const LanguageRules *rules = language_rules(language);
  if (!rules) return text;
  // Digits are folded before reading so that every pattern needs only ASCII [0-9].
  Reader reader(*grammar(*rules), ascii_digits(UnicodeString::fromUTF8(text)));
  return reading::utf8(reader.run().text);
}

MappedText normalize_text(const MappedText &text, const std::string &language) {
  const LanguageRules *rules = language_rules(language);
  if (!rules) return text;
  const MappedUnits written = MappedUnits::of(text);
  MappedUnits units;  // ascii_digits, character by character
  // Folding one code point at a time gives each folded digit its own source span; folding the
  // whole text at once would shift positions after any digit outside the BMP.
  for (int32_t i = 0; i < written.text.length();) {
    const int32_t next = written.text.moveIndex32(i, 1);
    units.append(ascii_digits(UnicodeString(written.text, i, next - i)), written.source(i, next));
    i = next;
  }
  Reader reader(*grammar(*rules), std::move(units));
  return reader.run().utf8();
}

std::string say_as(const std::string &text, const std::string &interpret_as,
                   const std::string &format, const std::string &language) {
  const LanguageRules *rules = language_rules(language);
  if (!rules) return text;
  // Whitespace around the text is trimmed before it is read as the requested kind.
  Reader reader(*grammar(*rules), ascii_digits(UnicodeString::fromUTF8(text).trim()));
  return reader.read_as(interpret_as, format);
}
