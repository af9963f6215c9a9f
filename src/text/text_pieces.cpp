/*
 * Turns a caller's text into pieces for the decoder. prepare_text gives spans, and a blank span
 * survives only as a bare pause. Other spans are cut by split_text, and matched_in recovers their
 * origins. cut_again runs the same cut on one piece with a smaller budget.
 */
#include "text/text_pieces.h"

#include "text/text_splitter.h"

#include "shared/blank_text.h"

#include <utility>

namespace {

void cut(const TextPiece &whole, size_t budget, std::vector<TextPiece> &pieces) {
  bool first = true;
  for (const std::string &part : split_text(whole.text.text, budget)) {
    TextPiece piece{matched_in(whole.text, part), whole.language, whole.speed,
                    first ? whole.pause_before : -1.0f, budget};
    pieces.push_back(std::move(piece));
    first = false;
  }
}

}  // namespace

bool text_pieces_of(const std::string &text, const std::string &language,
                    const TextOptions &options, bool split, std::vector<TextPiece> &pieces,
                    std::string &error) {
  std::vector<TextSpan> spans;
  if (!prepare_text(text, language, options, spans, error)) return false;
  for (TextSpan &span : spans) {
    TextPiece whole{{std::move(span.text), std::move(span.origin)},
                    span.language,
                    span.speed,
                    span.pause_before,
                    0};
    if (is_blank_text(whole.text.text)) {
      // A blank span with a positive pause becomes an empty piece, so an SSML break is still
      // heard.
      if (whole.pause_before > 0)
        pieces.push_back({{}, whole.language, whole.speed, whole.pause_before, 0});
      continue;
    }
    if (split)
      cut(whole, piece_budget(whole.language), pieces);
    else
      pieces.push_back(std::move(whole));
  }
  return true;
}

std::vector<TextPiece> cut_again(const TextPiece &piece, size_t budget) {
  std::vector<TextPiece> pieces;
  cut(piece, budget, pieces);
  return pieces;
}
