/*
 * Parses a mix's text by splitting it at each '+' and reading one optional parenthesised weight
 * per part, and prints a canonical name from the parts, so one mix written several ways keys one
 * cache entry. Any failure leaves mix.parts empty.
 */
#include "common/voice_mix.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Only spaces and tabs are stripped; an all-blank text gives an empty string.
std::string trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "alice" or "alice(2)" into one part.
bool parse_part(const std::string &text, VoiceMixPart &part, std::string &error) {
  const std::string whole = trimmed(text);
  const size_t open = whole.find('(');
  // With no '(' open is npos and substr takes the whole text as the id.
  part.id = trimmed(whole.substr(0, open));
  part.weight = 1;
  if (part.id.empty()) {
    error = "a part of the mix has no voice name";
    return false;
  }
  if (open == std::string::npos) {
    if (whole.find(')') != std::string::npos) {
      error = "\"" + whole + "\" has a ')' without its '('";
      return false;
    }
    return true;
  }
  // The part must end in ')' and that must be the first '(' or ')' after the opening one, so
  // "alice(2)x" and "alice(1)(2)" are refused.
  if (whole.back() != ')' || whole.find_first_of("()", open + 1) != whole.size() - 1) {
    error = "\"" + whole + "\" must be a voice name with its weight in parentheses, as alice(2)";
    return false;
  }
  // For "alice(2)", open is 5 and the size 8, so the text between is substr(6, 1), "2".
  const std::string number = trimmed(whole.substr(open + 1, whole.size() - open - 2));
  char *end = nullptr;
  errno = 0;
  const double weight = number.empty() ? NAN : std::strtod(number.c_str(), &end);
  // The whole number must be consumed and in range: ERANGE, trailing text such as "2x", inf and
  // nan are refused.
  if (number.empty() || errno != 0 || end != number.c_str() + number.size() ||
      !std::isfinite(weight)) {
    error = "the weight of " + part.id + " (\"" + number + "\") is not a number";
    return false;
  }
  // !(weight > 0) refuses 0 and negative weights.
  if (!(weight > 0) || weight > kMaxMixWeight) {
    error = "the weight of " + part.id + " is " + number + "; a weight is above 0 and at most " +
            std::to_string(static_cast<int>(kMaxMixWeight));
    return false;
  }
  part.weight = weight;
  return true;
}

}  // namespace

bool is_voice_mix(const std::string &text) { return text.find_first_of("+(") != std::string::npos; }

bool parse_voice_mix(const std::string &text, VoiceMix &mix, std::string &error) {
  mix.parts.clear();
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    // Checked before each new part, so 8 parts pass and a ninth fails.
    if (mix.parts.size() == kMaxMixParts) {
      error = "the mix has more than " + std::to_string(kMaxMixParts) + " voices";
      mix.parts.clear();
      return false;
    }
    VoiceMixPart part;
    // An empty part, as from "alice+" or "+bob", fails in parse_part for having no voice name.
    if (!parse_part(text.substr(start, plus == std::string::npos ? plus : plus - start), part,
                    error)) {
      mix.parts.clear();
      return false;
    }
    for (const VoiceMixPart &earlier : mix.parts)
      if (earlier.id == part.id) {
        error = "the mix names " + part.id + " twice";
        mix.parts.clear();
        return false;
      }
    mix.parts.push_back(std::move(part));
    if (plus == std::string::npos) return true;
    start = plus + 1;
  }
}

std::string VoiceMix::name() const {
  std::vector<VoiceMixPart> sorted = parts;
  std::sort(sorted.begin(), sorted.end(),
            [](const VoiceMixPart &a, const VoiceMixPart &b) { return a.id < b.id; });
  double sum = 0;
  for (const VoiceMixPart &part : sorted) sum += part.weight;
  std::string out;
  for (const VoiceMixPart &part : sorted) {
    char share[32];
    // Shares of the sum: alice(2)+bob(1) gives "alice(0.666667)+bob(0.333333)".
    snprintf(share, sizeof share, "%.6g", part.weight / sum);
    out += (out.empty() ? "" : "+") + part.id + "(" + share + ")";
  }
  return out;
}
