#include "engine/pieces.h"

#include "engine/engine.h"
#include "engine/vclone_model.h"
#include "models/gpt/gpt_decoder.h"
#include "shared/blank_text.h"
#include "text/language_codes.h"
#include "text/text_pieces.h"

#include <torch/types.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

// Whether a byte of a piece belongs to a word's spelling (any non-ASCII
// byte counts: letters of other scripts).
bool word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u);
}

// What a token came from: the bytes behind its letters and digits, so that a
// mark merged into it ("o." of "two.") does not stretch a word over markup
// between them; all of its bytes when it has none.
TextRange token_source(const MappedText &text, const TokenSpan &token, bool &spoken) {
  TextRange found{-1, -1};
  for (int32_t i = token.begin; i < token.end; i++) {
    if (!word_byte(text.text[static_cast<size_t>(i)])) continue;
    const TextRange r = text.source(static_cast<size_t>(i), static_cast<size_t>(i) + 1);
    if (r.empty()) continue;
    found =
        found.begin < 0 ? r : TextRange{std::min(found.begin, r.begin), std::max(found.end, r.end)};
  }
  spoken = found.begin >= 0;
  if (spoken) return found;
  return token.begin < token.end
             ? text.source(static_cast<size_t>(token.begin), static_cast<size_t>(token.end))
             : TextRange{};
}

Piece encoded(const TextPiece &part, const std::vector<TokenSpan> &tokens) {
  Piece piece;
  piece.text = part.text.text;
  piece.speed = part.speed;
  piece.pause_before = part.pause_before;
  for (const TokenSpan &token : tokens) {
    bool spoken = false;
    piece.ids.push_back(token.id);
    piece.token_origin.push_back(token_source(part.text, token, spoken));
    piece.token_spoken.push_back(spoken);
  }
  return piece;
}

// Encodes each part; a part over the token limit is cut again with half its
// budget, or refused when it was not cut. From the front end, an empty part
// is the silence of a break and a part's language is checked; the original
// interface encodes its text as given, even an empty one (its language tag
// alone).
bool encode_parts(const vclone_model &model, std::vector<TextPiece> parts, bool front_end,
                  const char *hint, std::vector<Piece> &pieces) {
  const int max_tokens = model.shape.gpt.max_text_tokens();
  for (size_t i = 0; i < parts.size(); i++) {
    const TextPiece part = parts[i];
    if (front_end && part.text.text.empty()) {
      pieces.push_back({"", {}, {}, {}, part.speed, part.pause_before});
      continue;
    }
    if (front_end && !has_language(model.tokenizer, part.language)) {
      set_last_error("Unknown language '%s': this vocabulary has %s", part.language.c_str(),
                     model.languages.c_str());
      return false;
    }
    const std::vector<TokenSpan> tokens =
        encode_spans(model.tokenizer, part.text.text, part.language);
    if (tokens.size() > static_cast<size_t>(max_tokens)) {
      if (part.budget > 1) {
        const std::vector<TextPiece> smaller = cut_again(part, part.budget / 2);
        parts.insert(parts.begin() + static_cast<long>(i) + 1, smaller.begin(), smaller.end());
        continue;
      }
      if (part.budget == 0) {
        set_last_error("Text too long: %d tokens, at most %d%s", static_cast<int>(tokens.size()),
                       max_tokens, hint);
        return false;
      }
    }
    pieces.push_back(encoded(part, tokens));
  }
  return true;
}

}  // namespace

bool text_pieces(const vclone_model &model, const char *text, const char *language,
                 const vclone_options &options, const char *hint, std::vector<Piece> &pieces) {
  TextOptions front;
  front.normalize = options.normalize != 0;
  front.ssml = options.ssml != 0;
  front.speed = options.speed;
  front.lexicon = &model.lexicon;
  std::vector<TextPiece> parts;
  std::string error;
  if (!text_pieces_of(text, language, front, options.split_text != 0, parts, error)) {
    set_last_error("%s", error.c_str());
    return false;
  }
  if (!encode_parts(model, std::move(parts), true, hint, pieces)) return false;
  for (const Piece &piece : pieces)
    if (!piece.ids.empty()) return true;
  set_last_error("Empty text: nothing to speak");
  return false;
}

bool whole_text_piece(const vclone_model &model, const char *text, const char *language,
                      const char *hint, std::vector<Piece> &pieces) {
  std::vector<TextPiece> parts{{MappedText::identity(text), language, 0.0f, -1.0f, 0}};
  return encode_parts(model, std::move(parts), false, hint, pieces);
}

at::Tensor token_tensor(const std::vector<int32_t> &ids) {
  at::Tensor tokens = torch::zeros({1, static_cast<int64_t>(ids.size())}, torch::kInt64);
  auto view = tokens.accessor<int64_t, 2>();
  for (size_t j = 0; j < ids.size(); j++) view[0][j] = ids[j];
  return tokens;
}

bool is_blank(const char *text) { return is_blank_text(text); }
