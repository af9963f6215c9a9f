// Times, dates, money and units, and abbreviations, as the normaliser's
// reader reads them.
#include "text/reader.h"

#include <string>

namespace reading {

namespace {

// Compared by its digits, not converted: an amount may be longer than any
// integer type holds.
bool all_zeros(const std::string &digits) {
  // Also true for an empty string, so in money a missing fraction counts as zero.
  return digits.find_first_not_of('0') == std::string::npos;
}

}  // namespace

// Reads "12.05" as counted("12", main), then money_join, then counted("5", sub); a single fraction
// digit is tens of cents ("3.5" is 50). An amount is counted whole in the main unit when the
// currency has no subunit forms, or the amount has over two fraction digits, no whole digits
// (".5") or a minus sign.
std::string Reader::money(const std::string &number, const Currency &currency) {
  const size_t point = number.find('.');
  const std::string whole = number.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
  if (!currency.sub.forms || fraction.size() > 2 || whole.empty() || whole[0] == '-')
    return counted(number, currency.main);
  if (fraction.size() == 1) fraction += '0';
  // The whole part is said when it is non-zero or when there are no cents to say: "0.50" reads
  // only the cents, "0.00" reads zero main units.
  const bool has_whole = !all_zeros(whole) || fraction.empty() || all_zeros(fraction);
  const bool has_sub = !fraction.empty() && !all_zeros(fraction);
  std::string out = has_whole ? counted(whole, currency.main) : "";
  if (has_sub) {
    // stoll drops a leading zero, so "05" is counted as 5.
    const std::string cents = std::to_string(std::stoll(fraction));
    out += (has_whole ? r_.money_join : "") + counted(cents, currency.sub);
  }
  return out;
}

// {H} and {M} take the hour and minute nouns in the form for their count. With am or pm, an
// on-the-hour time is only the hour's words; "a" or "A" gives a m and anything else p m.
std::string Reader::time(int64_t h, int64_t m, int64_t s, const std::string &am_pm,
                         bool with_minutes) {
  const TimeReading &reading = r_.time_reading;
  // A language's own word for two o'clock comes first, then its hour ruleset, then a cardinal in
  // the hour's gender; an empty spelling falls through to the next.
  auto hour_words = [&]() {
    if (h == 2 && *reading.hour_two) return std::string(reading.hour_two);
    if (*reading.hour_ruleset) {
      const std::string spelled = words_.spell(h, reading.hour_ruleset);
      if (!spelled.empty()) return spelled;
    }
    return cardinal(std::to_string(h), r_.hour_gender);
  };
  std::string minute_words = cardinal(std::to_string(m), r_.minute_noun.gender);
  if (m > 0 && m < 10) minute_words = reading.minute_zero + minute_words;
  const std::string pattern =
      with_minutes && (m != 0 || reading.zero_minutes) ? r_.time_hm : r_.time_h;
  std::string out = replace_all(pattern, "{h}", hour_words());
  out = replace_all(out, "{m}", minute_words);
  if (r_.hour_noun.forms)
    out = replace_all(out, "{H}",
                      noun_form(r_.hour_noun, words_.plural_category(static_cast<double>(h))));
  if (r_.minute_noun.forms)
    out = replace_all(out, "{M}",
                      noun_form(r_.minute_noun, words_.plural_category(static_cast<double>(m))));
  if (!am_pm.empty()) {
    if (m == 0) out = hour_words();
    out += am_pm == "a" || am_pm == "A" ? " a m" : " p m";
  }
  if (s > 0) out += (cjk() ? "" : " ") + cardinal(std::to_string(s)) + reading.seconds_word;
  return out;
}

// Empty for a month outside 1..12, a day outside 1..31 or a language with no date format, so
// callers can fall back; the check also keeps months[m - 1] in bounds. Two-digit years read as
// plain numbers.
std::string Reader::date(int64_t y, int64_t m, int64_t d, bool two_digit_year, int32_t at) {
  if (m < 1 || m > 12 || d < 1 || d > 31 || !*r_.date_format) return {};
  std::string day;
  if (*r_.day_ruleset) {
    const CaseCue &cue = r_.number_reading.date_day_case;
    day = words_.spell(d, cued(cue, word_before(at)) ? cue.ruleset : r_.day_ruleset);
  } else if (d == 1 && *r_.first_day) {
    day = r_.first_day;
  } else {
    day = cardinal(std::to_string(d));
  }
  const char *year_ruleset = r_.number_reading.date_year_ruleset;
  const std::string year_words = two_digit_year  ? cardinal(std::to_string(y))
                                 : *year_ruleset ? words_.spell(y, year_ruleset)
                                                 : year(y);
  std::string out = replace_all(r_.date_format, "{d}", day);
  out = replace_all(out, "{M}", r_.months[m - 1]);
  return replace_all(out, "{y}", year_words);
}

// The first abbreviation in list order that fits wins. Text that differs only in case matches
// abbreviations of four or more units that start in lower case. Context 'N' wants a capitalised
// word after at least one space, and '#' wants a digit after optional spaces.
bool Reader::read_abbreviation(int32_t at, int32_t &next, std::string &words) {
  for (const Abbreviation &a : r_.abbreviations) {
    const UnicodeString written = u(a.written);
    if (text_.compare(at, written.length(), written) != 0) {
      // "Bijv." opening a sentence; one- and two-letter ones ("r.", "г.")
      // capitalised are initials.
      UnicodeString seen(text_, at, written.length()), wanted(written);
      if (written.length() < 4 || seen.toLower() != wanted.toLower() ||
          !u_islower(written.char32At(0)))
        continue;
    }
    const int32_t stop = at + written.length();
    const bool ends_in_dot = written.endsWith(UnicodeString("."));
    // Without a final point the abbreviation must not run into a letter or digit; with one, it may
    // touch a letter only if it starts in upper case.
    if (!ends_in_dot && is_word_char(after(stop))) continue;
    if (ends_in_dot && is_letter(after(stop)) && !u_isupper(written.char32At(0))) continue;
    int32_t look = stop;
    while (look < text_.length() && u_isspace(after(look))) look++;
    if (a.context == 'N' && (look == stop || !u_isupper(after(look)))) continue;
    if (a.context == '#' && !u_isdigit(after(look))) continue;
    words = a.spoken;
    // The abbreviation's point also ended the text: keep the full stop.
    if (ends_in_dot && stop == text_.length()) words += ".";
    next = stop;
    return true;
  }
  return false;
}

// Currencies come longest symbol first, and one space or no-break space may follow the symbol.
// When the next word is exactly one of the money scales, the reading is the number, the scale,
// then the main unit's "other" form, and next moves past the scale; otherwise money reads the
// amount.
bool Reader::read_currency_before(int32_t at, int32_t &next, std::string &words) {
  for (const Currency *c : g_.currencies) {
    const UnicodeString symbol = u(c->symbol);
    if (text_.compare(at, symbol.length(), symbol) != 0) continue;
    if (is_letter(symbol.char32At(0)) && is_letter(before(at))) continue;
    int32_t start = at + symbol.length();
    if (start < text_.length() && (after(start) == ' ' || after(start) == 0xA0)) start++;
    auto m = match_at(g_.number_only.get(), start);
    if (!m) continue;
    next = end(*m);
    const std::string number = plain_number(group(*m, 0), r_);
    // "$3 million": the scale word comes before the currency's name.
    const std::vector<const char *> &scales = r_.number_reading.money_scales;
    const std::string scale = scales.empty() ? "" : word_after(next);
    for (const char *s : scales)
      if (scale == s) {
        int32_t stop = next;
        while (u_isspace(after(stop))) stop++;
        next = stop + u(scale).length();
        words = cardinal(number) + " " + scale + " " + noun_form(c->main, "other");
        return true;
      }
    words = money(number, *c);
    return true;
  }
  return false;
}

}  // namespace reading
