/*
 * Finds a vocabulary's language tags by their shape alone: a bracketed code of 2 to 12 lower-case
 * letters or dashes that neither starts nor ends with a dash. The codes are listed in id order,
 * and a single code is looked up after the same check.
 */
#include "text/language_codes.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Language tokens are lower-case letters with an optional region after a
// dash; the other special tokens ("[SPACE]", "[UNK]", ...) are upper-case.
bool is_language_token(const std::string &token) {
  // The size check guarantees a code of at least two characters, so front and back below never see
  // an empty string.
  if (token.size() < 4 || token.front() != '[' || token.back() != ']') return false;
  const std::string code = token.substr(1, token.size() - 2);
  if (code.size() > 12 || code.front() == '-' || code.back() == '-') return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

}  // namespace

std::string language_codes(const BpeTokenizer &tokenizer) {
  std::vector<std::pair<int32_t, std::string>> found;
  for (const auto &[token, id] : tokenizer.vocab)
    if (is_language_token(token)) found.emplace_back(id, token.substr(1, token.size() - 2));
  // Pairs sort by id first, so "[en]" with id 3 comes before "[de]" with id 7.
  std::sort(found.begin(), found.end());
  std::string codes;
  for (const auto &entry : found) codes += (codes.empty() ? "" : " ") + entry.second;
  return codes;
}

bool has_language(const BpeTokenizer &tokenizer, const std::string &code) {
  // The shape check keeps upper-case specials such as "[UNK]" from passing as languages.
  const std::string tag = "[" + (code == "zh" ? std::string("zh-cn") : code) + "]";
  return is_language_token(tag) && tokenizer.vocab.count(tag) > 0;
}
