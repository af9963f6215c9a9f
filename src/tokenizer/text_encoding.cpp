// Text encoding: normalise, prefix the language tag, mark spaces as
// "[SPACE]", then look up bracketed special tokens whole and merge the plain
// segments between them.
#include "tokenizer/bpe_tokenizer.h"
#include "util/log.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int32_t kUnknownId = 1;
const std::string kSpaceToken = "[SPACE]";
constexpr utf8proc_int32_t kReplacementCharacter = 0xFFFD;
constexpr utf8proc_int32_t kCapitalSigma = 0x03A3, kFinalSigma = 0x03C2;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the UTF-8 character led by b, judged by the lead byte alone; a
// stray continuation byte or an invalid lead counts as one byte.
size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Code points of the text; each byte that does not begin a well-formed UTF-8
// sequence (a stray continuation byte, a cut-short sequence, an overlong
// form, a surrogate) becomes U+FFFD, so everything after this sees valid text.
std::vector<utf8proc_int32_t> code_points(const std::string &text) {
  std::vector<utf8proc_int32_t> points;
  points.reserve(text.size());
  const auto *bytes = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
  for (size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t length = utf8proc_iterate(bytes + i, text.size() - i, &cp);
    if (length <= 0) {
      points.push_back(kReplacementCharacter);
      i++;
    } else {
      points.push_back(cp);
      i += static_cast<size_t>(length);
    }
  }
  return points;
}

bool is_letter(utf8proc_int32_t cp) {
  utf8proc_category_t category = utf8proc_category(cp);
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
}

bool is_mark(utf8proc_int32_t cp) {
  utf8proc_category_t category = utf8proc_category(cp);
  return category >= UTF8PROC_CATEGORY_MN && category <= UTF8PROC_CATEGORY_ME;
}

// A capital sigma that ends a word (a letter before it, none after it,
// combining marks skipped) lower-cases to the final form, as Greek is written.
bool ends_a_word(const std::vector<utf8proc_int32_t> &points, size_t at) {
  size_t before = at;
  while (before > 0 && is_mark(points[before - 1])) before--;
  if (before == 0 || !is_letter(points[before - 1])) return false;
  size_t after = at + 1;
  while (after < points.size() && is_mark(points[after])) after++;
  return after == points.size() || !is_letter(points[after]);
}

// Lower-cased code point by code point (Unicode's simple case mapping, so
// "İ" becomes the "i" a vocabulary holds, plus the final sigma) and composed
// to NFC, so that an accent typed as a combining mark finds its composed token.
std::string lower_case_nfc(const std::string &text) {
  std::vector<utf8proc_int32_t> points = code_points(text);
  std::string lowered;
  lowered.reserve(text.size() + 8);
  utf8proc_uint8_t buffer[4];
  for (size_t i = 0; i < points.size(); i++) {
    utf8proc_int32_t cp = points[i] == kCapitalSigma && ends_a_word(points, i)
                              ? kFinalSigma
                              : utf8proc_tolower(points[i]);
    lowered.append(reinterpret_cast<const char *>(buffer), utf8proc_encode_char(cp, buffer));
  }
  utf8proc_uint8_t *composed = nullptr;
  utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(lowered.data()),
                   static_cast<utf8proc_ssize_t>(lowered.size()), &composed,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return lowered;  // out of memory: lower-cased, not composed
  std::string result(reinterpret_cast<const char *>(composed), static_cast<size_t>(length));
  free(composed);
  return result;
}

int32_t id_or_unknown(const BpeTokenizer &tokenizer, const std::string &piece) {
  auto found = tokenizer.vocab.find(piece);
  return found == tokenizer.vocab.end() ? kUnknownId : found->second;
}

}  // namespace

std::string normalize_text(const std::string &text) {
  const std::string unicode = lower_case_nfc(text);
  std::string collapsed;
  collapsed.reserve(unicode.size());
  bool in_space = false;
  for (char c : unicode) {
    if (is_white_space(c)) {
      if (!in_space) collapsed += ' ';
      in_space = true;
    } else {
      collapsed += c;
      in_space = false;
    }
  }
  size_t begin = collapsed.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  size_t end = collapsed.find_last_not_of(' ');
  return collapsed.substr(begin, end - begin + 1);
}

std::string printable_text(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  const auto *bytes = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
  char escape[16];
  for (size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t length = utf8proc_iterate(bytes + i, text.size() - i, &cp);
    if (length <= 0) {
      snprintf(escape, sizeof escape, "\\x%02x", bytes[i]);
      out += escape;
      i++;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp < 0x20 || cp == 0x7f) {
      snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(cp));
      out += escape;
    } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) {
      // C1 controls and the Unicode line breaks end lines in some viewers.
      snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
      out += escape;
    } else {
      out.append(text, i, static_cast<size_t>(length));
    }
    i += static_cast<size_t>(length);
  }
  return out;
}

std::vector<std::string> bpe_split(const BpeTokenizer &tokenizer, const std::string &segment) {
  std::vector<std::string> symbols;
  for (size_t i = 0; i < segment.size();) {
    size_t length = utf8_length(static_cast<unsigned char>(segment[i]));
    if (length > segment.size() - i) length = segment.size() - i;
    symbols.emplace_back(segment, i, length);
    i += length;
  }
  if (symbols.size() < 2) return symbols;

  std::string key;  // reused for every lookup
  std::string best_left, best_right;
  for (;;) {
    bool found = false;
    int32_t best_rank = 0;
    size_t best = 0;
    for (size_t j = 0; j + 1 < symbols.size(); j++) {
      key.assign(symbols[j]);
      key += ' ';
      key += symbols[j + 1];
      auto rank = tokenizer.merge_ranks.find(key);
      // Only a strictly lower rank wins, so the leftmost of equal pairs is kept.
      if (rank != tokenizer.merge_ranks.end() && (!found || rank->second < best_rank)) {
        found = true;
        best_rank = rank->second;
        best = j;
      }
    }
    if (!found) break;

    // Copies, because the compaction below moves symbols over each other.
    best_left = symbols[best];
    best_right = symbols[best + 1];
    size_t out = 0;
    for (size_t j = 0; j < symbols.size();) {
      if (j + 1 < symbols.size() && symbols[j] == best_left && symbols[j + 1] == best_right) {
        symbols[j] += symbols[j + 1];
        if (out != j) symbols[out] = std::move(symbols[j]);
        j += 2;
      } else {
        if (out != j) symbols[out] = std::move(symbols[j]);
        j++;
      }
      out++;
    }
    symbols.resize(out);
    if (symbols.size() == 1) break;
  }
  return symbols;
}

namespace {

// Bytes [begin, end) of each word (a run of bytes that are not white space)
// of a text.
std::vector<std::pair<int32_t, int32_t>> word_bytes(const std::string &text) {
  std::vector<std::pair<int32_t, int32_t>> words;
  for (size_t i = 0; i < text.size();) {
    if (is_white_space(text[i])) {
      i++;
      continue;
    }
    const size_t begin = i;
    while (i < text.size() && !is_white_space(text[i])) i++;
    words.emplace_back(static_cast<int32_t>(begin), static_cast<int32_t>(i));
  }
  return words;
}

// Bytes [begin, end) of the normalised text as bytes of the text it was made
// from. Normalising keeps the words (it changes no white space into
// anything else and nothing else into white space), so a range inside the
// k-th word maps into the k-th word of the text, in proportion within it;
// a space between words comes from no byte.
class NormalisedBytes {
 public:
  NormalisedBytes(const std::string &text, const std::string &normalised)
      : text_words_(word_bytes(text)), words_(word_bytes(normalised)) {}

  TokenSpan span(int32_t id, int32_t begin, int32_t end) const {
    for (size_t k = 0; k < words_.size() && k < text_words_.size(); k++) {
      // Plain names rather than structured bindings, which a lambda may
      // not capture before C++20.
      const int32_t wb = words_[k].first, we = words_[k].second;
      if (begin < wb || begin >= we) continue;
      const int32_t tb = text_words_[k].first, te = text_words_[k].second;
      auto at = [&](int32_t n) {
        return tb + static_cast<int32_t>(static_cast<int64_t>(std::min(n, we) - wb) * (te - tb) /
                                         (we - wb));
      };
      return {id, at(begin), std::max(at(begin) + 1, at(end))};
    }
    // A space between words, or a text whose words did not line up.
    const int32_t next = next_word(begin);
    return {id, next, next};
  }

 private:
  int32_t next_word(int32_t begin) const {
    for (size_t k = 0; k < words_.size() && k < text_words_.size(); k++)
      if (words_[k].first >= begin) return text_words_[k].first;
    return text_words_.empty() ? 0 : text_words_.back().second;
  }

  std::vector<std::pair<int32_t, int32_t>> text_words_, words_;
};

}  // namespace

std::vector<TokenSpan> encode_spans(const BpeTokenizer &tokenizer, const std::string &text,
                                    const std::string &language) {
  const std::string tag = "[" + (language == "zh" ? std::string("zh-cn") : language) + "]";
  const std::string normalised = normalize_text(text);
  const NormalisedBytes bytes(text, normalised);
  // s: the tagged text with its spaces marked; at[i]: the byte of the
  // normalised text that s[i] stands for, -1 for the tag.
  std::string s = tag;
  std::vector<int32_t> at(tag.size(), -1);
  for (size_t i = 0; i < normalised.size(); i++) {
    const std::string &written = normalised[i] == ' ' ? kSpaceToken : normalised.substr(i, 1);
    s += written;
    at.insert(at.end(), written.size(), static_cast<int32_t>(i));
  }
  std::vector<TokenSpan> tokens;
  auto add = [&](int32_t id, size_t begin, size_t end) {
    if (at[begin] < 0) {
      tokens.push_back({id, 0, 0});  // the language tag
      return;
    }
    tokens.push_back(bytes.span(id, at[begin], at[end - 1] + 1));
  };
  std::string candidate;
  // First "]" at or after p, kept while p has not passed it, so a text full
  // of unmatched "[" is not searched to its end once per bracket.
  size_t close = s.find(']');
  for (size_t p = 0; p < s.size();) {
    if (s[p] == '[') {
      if (close != std::string::npos && close < p) close = s.find(']', p);
      if (close != std::string::npos) {
        candidate.assign(s, p, close - p + 1);
        auto special = tokenizer.vocab.find(candidate);
        if (special != tokenizer.vocab.end()) {
          add(special->second, p, close + 1);
          p = close + 1;
          continue;
        }
      }
    }
    size_t r = s.find('[', p + 1);
    if (r == std::string::npos) r = s.size();
    for (const std::string &piece : bpe_split(tokenizer, s.substr(p, r - p))) {
      add(id_or_unknown(tokenizer, piece), p, p + piece.size());
      p += piece.size();
    }
    p = r;
  }

  log_line(kLogInfo, "[tokenizer] Encoded '%s' (%s) → %d tokens\n", printable_text(text).c_str(),
           printable_text(language).c_str(), static_cast<int>(tokens.size()));
  return tokens;
}

std::vector<int32_t> encode(const BpeTokenizer &tokenizer, const std::string &text,
                            const std::string &language) {
  std::vector<int32_t> ids;
  for (const TokenSpan &token : encode_spans(tokenizer, text, language)) ids.push_back(token.id);
  return ids;
}
