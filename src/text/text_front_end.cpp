/*
 * Turns a caller's text into spans. SSML goes to the SSML parser. A plain text runs through the
 * lexicon when one is set, then through the normaliser when enabled, and keeps its byte origins.
 */
#include "text/text_front_end.h"

#include "text/lexicon.h"
#include "text/normalizer.h"
#include "text/ssml.h"

#include <utility>

MappedText prepare_plain(const MappedText &text, const std::string &language,
                         const TextOptions &options) {
  MappedText out = options.lexicon ? options.lexicon->apply(text, language) : text;
  return options.normalize ? normalize_text(out, language) : out;
}

bool prepare_text(const std::string &text, const std::string &language, const TextOptions &options,
                  std::vector<TextSpan> &spans, std::string &error) {
  if (options.ssml) return parse_ssml(text, language, options, spans, error);
  MappedText spoken = prepare_plain(MappedText::identity(text), language, options);
  // A plain text is one span at the caller's speed, and pause_before -1 leaves the pause to the
  // caller.
  spans.push_back(
      {std::move(spoken.text), std::move(spoken.origin), language, options.speed, -1.0f});
  return true;
}
