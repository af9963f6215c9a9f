/*
 * Loads per-language word replacements from tab-separated files and applies them to text. load
 * parses each line into a language, a word and a replacement, keys the word by its ICU case fold,
 * and commits a file's lines only when all of them pass. apply walks the text by code point and
 * copies characters outside words with their source spans. For each word it replaces the longest
 * listed prefix that ends at a separator, mapping the replacement to the whole span it stands for.
 */
#include "text/lexicon.h"

#include "text/unit_map.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

using icu::UnicodeString;

// Both load and apply key entries by this case fold, so "SQL", "sql" and "Sql" reach the same
// entry.
std::string folded(const UnicodeString &word) {
  UnicodeString copy(word);
  copy.foldCase();
  std::string out;
  copy.toUTF8String(out);
  return out;
}

// Combining marks (general category M) count as word characters, so a letter written with a
// separate accent stays inside its word.
bool word_char(UChar32 c) {
  return u_isalnum(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY_MASK) & U_GC_M_MASK;
}

// Only ASCII letters are lowercased, and a bare "zh" becomes "zh-cn": "ZH" gives "zh-cn" and "En"
// gives "en".
std::string canonical_language(std::string code) {
  for (char &c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code == "zh" ? "zh-cn" : code;
}

// The conversion is preflighted with no buffer, so valid non-empty input ends in a buffer-overflow
// status; only the two invalid-character statuses count as failure.
bool valid_utf8(const std::string &text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_CHAR_FOUND;
}

}  // namespace

bool Lexicon::load(const std::string &path, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  // Lines go into a copy, so a failing line leaves entries_ as it was. A word listed twice for one
  // language keeps its last replacement, also over entries loaded from earlier files.
  auto added = entries_;
  std::string line;
  for (int number = 1; std::getline(in, line); number++) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The byte-order mark is removed only on the first line, before the blank and comment checks.
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (line.empty() || line[0] == '#') continue;
    if (!valid_utf8(line)) {
      error = where + "not UTF-8";
      return false;
    }
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    // A line needs exactly two tabs: none, one or three fail, so the replacement itself can hold
    // no tab.
    if (tab2 == std::string::npos || line.find('\t', tab2 + 1) != std::string::npos) {
      error = where + "expected language<TAB>word<TAB>replacement";
      return false;
    }
    const std::string language = canonical_language(line.substr(0, tab1));
    const UnicodeString word = UnicodeString::fromUTF8(line.substr(tab1 + 1, tab2 - tab1 - 1));
    const std::string replacement = line.substr(tab2 + 1);
    // Checked after canonicalising, so uppercase codes pass; "*" names the entries that apply
    // consults for every language.
    if (language.empty() ||
        language.find_first_not_of("abcdefghijklmnopqrstuvwxyz-*") != std::string::npos) {
      error = where + "bad language code '" + line.substr(0, tab1) + "'";
      return false;
    }
    bool whole_word = !word.isEmpty();
    // A hyphen or point may not open the word, while apostrophes (ASCII or U+2019) may stand
    // anywhere.
    for (int32_t i = 0; i < word.length() && whole_word; i++) {
      const UChar32 c = word.char32At(i);
      whole_word = word_char(c) || c == '\'' || c == 0x2019 || ((c == '-' || c == '.') && i > 0);
    }
    if (!whole_word) {
      error = where + "the word must be one word (letters, digits, apostrophes, inner - and .)";
      return false;
    }
    if (replacement.empty()) {
      error = where + "empty replacement";
      return false;
    }
    added[language][folded(word)] = replacement;
  }
  entries_ = std::move(added);
  return true;
}

std::string Lexicon::apply(const std::string &text, const std::string &language) const {
  return apply(MappedText::identity(text), language).text;
}

MappedText Lexicon::apply(const MappedText &text, const std::string &language) const {
  if (entries_.empty()) return text;
  const auto own = entries_.find(canonical_language(language));
  const auto all = entries_.find("*");
  if (own == entries_.end() && all == entries_.end()) return text;
  // An entry for the text's own language wins over a "*" entry for the same folded word.
  auto lookup = [&](const std::string &key) -> const std::string * {
    if (own != entries_.end()) {
      const auto found = own->second.find(key);
      if (found != own->second.end()) return &found->second;
    }
    if (all != entries_.end()) {
      const auto found = all->second.find(key);
      if (found != all->second.end()) return &found->second;
    }
    return nullptr;
  };
  const MappedUnits mapped = MappedUnits::of(text);
  const UnicodeString &in = mapped.text;
  MappedUnits out;
  for (int32_t i = 0; i < in.length();) {
    if (!word_char(in.char32At(i))) {
      const int32_t next = in.moveIndex32(i, 1);
      out.append(mapped, i, next);
      i = next;
      continue;
    }
    // A word: letters and digits, with apostrophes, hyphens and points
    // inside; tried whole, then without its inner parts, longest first.
    std::vector<int32_t> stops;
    int32_t j = i;
    while (j < in.length()) {
      const UChar32 c = in.char32At(j);
      if (word_char(c)) {
        j = in.moveIndex32(j, 1);
        continue;
      }
      // Each separator records a stop before itself, and a point also records one after itself;
      // the word goes on only if a word character follows. For "Dr. Smith" the stops are 2, 3 and
      // 3, so "dr." is tried before "dr".
      if ((c == '\'' || c == 0x2019 || c == '-' || c == '.') && j + 1 <= in.length()) {
        stops.push_back(j);
        if (c == '.') stops.push_back(j + 1);  // "Dr." with its point
        j++;
        if (j < in.length() && word_char(in.char32At(j))) continue;
        break;
      }
      break;
    }
    stops.push_back(j);
    int32_t used = -1;
    // Longest candidate first: for "O'Neil-Smith" the whole word is tried, then "O'Neil", then
    // "O", and the first found wins.
    for (auto stop = stops.rbegin(); stop != stops.rend(); ++stop) {
      if (*stop <= i) continue;
      const UChar32 last = in.char32At(*stop - 1);
      if (!word_char(last) && last != '.') continue;
      if (const std::string *replacement = lookup(folded(UnicodeString(in, i, *stop - i)))) {
        // The replacement speaks for the whole word it replaced.
        out.append(UnicodeString::fromUTF8(*replacement), mapped.source(i, *stop));
        used = *stop;
        break;
      }
    }
    if (used < 0) {
      // No entry: the first run of word characters as written.
      int32_t k = i;
      while (k < in.length() && word_char(in.char32At(k))) k = in.moveIndex32(k, 1);
      out.append(mapped, i, k);
      used = k;
    }
    // When nothing matched, the scan resumes at the first separator, which the next pass copies,
    // and the rest is tried as a word of its own.
    i = used;
  }
  return out.utf8();
}
