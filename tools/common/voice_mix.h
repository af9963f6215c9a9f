// A voice named as a mix of others: "alice(2)+bob(1)", or "alice+bob" for
// equal weights, the way the most used local speech servers take it
// wherever they take a voice's name.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct VoiceMixPart {
  std::string id;
  double weight = 1;
};

struct VoiceMix {
  std::vector<VoiceMixPart> parts;
  // The mix under one name whatever way it was written: parts in order of
  // id, weights as shares of their sum ("alice+bob", "bob(3)+alice(3)" and
  // "alice(0.5)+bob(0.5)" are one mix), so that a cache keyed by it
  // does not make one mix twice.
  std::string name() const;
};

// More parts than this are refused: a mix is a blend of a few voices.
constexpr size_t kMaxMixParts = 8;
// Weights are relative; this bound keeps their sum finite and exact enough.
constexpr double kMaxMixWeight = 1000;

// True when `text` names a mix rather than one voice (it holds '+' or '(').
bool is_voice_mix(const std::string &text);

// Splits a mix's name into its parts. Each part is a voice id, optionally
// followed by its weight in parentheses (a number above 0, at most
// kMaxMixWeight; 1 when left out); spaces around names and weights are
// allowed. False with a message for a malformed name, a weight out of range
// or not a number, a voice named twice, or more than kMaxMixParts parts.
// Whether the ids exist is the caller's to check.
bool parse_voice_mix(const std::string &text, VoiceMix &mix, std::string &error);
