// Where the front end's output came from: every spoken word of a piece is
// traced back to the bytes of the caller's text it was read from, through
// the lexicon, the normaliser, SSML and splitting; and the written words
// made of a piece's tokens.
#include "text/lexicon.h"
#include "text/text_pieces.h"
#include "text/written_words.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<TextPiece> pieces_of(const std::string &text, const TextOptions &options,
                                 bool split = false) {
  std::vector<TextPiece> pieces;
  std::string error;
  EXPECT_TRUE(text_pieces_of(text, "en", options, split, pieces, error)) << error;
  return pieces;
}

// The caller's bytes that the first `spoken` in any piece came from, or
// "<not spoken>".
std::string source_of(const std::string &text, const std::vector<TextPiece> &pieces,
                      const std::string &spoken) {
  for (const TextPiece &piece : pieces) {
    const size_t at = piece.text.text.find(spoken);
    if (at == std::string::npos) continue;
    const TextRange r = piece.text.source(at, at + spoken.size());
    return text.substr(static_cast<size_t>(r.begin), static_cast<size_t>(r.end - r.begin));
  }
  return "<not spoken>";
}

TEST(TextOffsets, SpokenWordsPointAtWhatWasWritten) {
  struct Case {
    const char *name, *text, *spoken, *written;
    bool ssml;
  } cases[] = {
      {"copied word", "Hello there.", "there", "there", false},
      {"money read aloud", "Pay $5.50 now.", "five dollars and fifty cents", "$5.50", false},
      {"after a multi-byte word", "Café à 3 h.", "three", "3", false},
      {"one word of a reading", "It is 12:30 today.", "thirty", "12:30", false},
      {"a word after a reading", "It is 12:30 today.", "today", "today", false},
      {"ssml text", "<speak>Hi <emphasis>you</emphasis></speak>", "you", "you", true},
      {"ssml entity", "<speak>A &amp; B</speak>", "&", "&amp;", true},
      {"ssml alias", "<speak>The <sub alias=\"World Wide Web\">WWW</sub>.</speak>", "Wide", "WWW",
       true},
      {"ssml say-as", "<speak>Call <say-as interpret-as=\"digits\">42</say-as></speak>", "two",
       "42", true},
      {"ssml after a comment", "<speak><!-- x --> one <?pi?>two</speak>", "two", "two", true},
      {"ssml cdata", "<speak>a <![CDATA[x & y]]> b</speak>", "x & y", "x & y", true},
      {"ssml line ends", "<speak>one\r\ntwo</speak>", "two", "two", true},
  };
  for (const Case &c : cases) {
    TextOptions options;
    options.ssml = c.ssml;
    EXPECT_EQ(source_of(c.text, pieces_of(c.text, options), c.spoken), c.written) << c.name;
  }
}

TEST(TextOffsets, LexiconReplacementKeepsTheReplacedWord) {
  const std::string path = ::testing::TempDir() + "/offsets_lexicon.tsv";
  std::ofstream(path, std::ios::binary) << "en\tSQL\tsequel\n";
  Lexicon lexicon;
  std::string error;
  ASSERT_TRUE(lexicon.load(path, error)) << error;
  std::remove(path.c_str());
  TextOptions options;
  options.lexicon = &lexicon;
  const std::string text = "I like SQL a lot, 2 times.";
  const auto pieces = pieces_of(text, options);
  EXPECT_EQ(source_of(text, pieces, "sequel"), "SQL");
  EXPECT_EQ(source_of(text, pieces, "two"), "2");
  EXPECT_EQ(source_of(text, pieces, "lot"), "lot");
}

// Pieces are trimmed sentences joined by single spaces: their words still
// point at the right sentence of a text with line breaks and runs of spaces.
TEST(TextOffsets, SplitPiecesKeepTheirOffsets) {
  std::string text;
  for (int i = 0; i < 40; i++) text += "Sentence number " + std::to_string(i) + " ends.\n\n   ";
  text += "Last one.";
  TextOptions options;
  options.normalize = false;
  const auto pieces = pieces_of(text, options, true);
  ASSERT_GT(pieces.size(), 2u);
  for (const TextPiece &piece : pieces)
    for (size_t i = 0; i < piece.text.text.size(); i++) {
      const TextRange r = piece.text.origin[i];
      if (r.empty()) {
        EXPECT_EQ(piece.text.text[i], ' ');  // only the spaces the splitter joined with
        continue;
      }
      EXPECT_EQ(text.substr(static_cast<size_t>(r.begin), 1), piece.text.text.substr(i, 1));
    }
  EXPECT_EQ(source_of(text, pieces, "Last one."), "Last one.");
}

TEST(WrittenWords, TokensMakeTheWordsOfTheCallersText) {
  // "Pay $5.50, ok" spoken as "pay five dollars fifty cents, ok": the four
  // words read from "$5.50" make one; the comma stays out of the word;
  // the language tag (0) and spaces (empty ranges) make none.
  const std::string text = "Pay $5.50, ok";
  const TextRange none{};
  const std::vector<TextRange> origin = {none,   {0, 3}, none,   {4, 9},  none, {4, 9},  none,
                                         {4, 9}, none,   {4, 9}, {9, 10}, none, {11, 13}};
  std::vector<bool> spoken(origin.size(), true);
  spoken[10] = false;  // ","
  const std::vector<WrittenWord> words = written_words(text, origin, spoken);
  ASSERT_EQ(words.size(), 3u);
  const struct {
    const char *text;
    int first, end;
  } expected[] = {{"Pay", 1, 2}, {"$5.50", 3, 11}, {"ok", 12, 13}};
  for (size_t i = 0; i < words.size(); i++) {
    const TextRange r = words[i].text;
    EXPECT_EQ(text.substr(static_cast<size_t>(r.begin), static_cast<size_t>(r.end - r.begin)),
              expected[i].text);
    EXPECT_EQ(words[i].first_token, expected[i].first) << i;
    EXPECT_EQ(words[i].end_token, expected[i].end) << i;
  }
  // A token of punctuation alone, between spaces, is no word.
  EXPECT_TRUE(written_words("- ", {{0, 1}}, {false}).empty());
}

}  // namespace
