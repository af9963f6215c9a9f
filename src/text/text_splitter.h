// Long texts as pieces the decoder can speak one at a time: sentences packed
// together up to a character budget, over-long sentences cut at clause marks,
// then at spaces, then between characters.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Characters per piece for a language: 250 for alphabetic scripts (about
// 17 s of speech, well under the 602-code and 402-token limits), 100 for
// Chinese and Japanese, 150 for Korean, whose characters carry more speech.
size_t piece_budget(const std::string &language);

// The text's sentences: ends at . ! ? … followed by white space (with any
// closing quotes or brackets), and at 。！？ anywhere. A full stop after a
// common abbreviation ("Mr.", "e.g.") or a single letter ("J. Smith") ends
// nothing; one inside a number ("3.5") is not followed by a space. Each is
// trimmed; empty ones are dropped.
std::vector<std::string> split_sentences(const std::string &text);

// For a text that is still being written: the length in bytes of its first
// sentence (up to its mark and closing quotes), once the character after it
// has arrived and shows that it ends there; 0 while none is certain. Ends
// are those of split_sentences, so cutting a text this way as it grows gives
// the sentences split_sentences gives for the whole. Ends before byte `from`
// (a character boundary) are taken as already ruled out.
size_t complete_sentence_length(const std::string &text, size_t from = 0);

// Consecutive sentences packed into pieces of at most max_chars characters
// (code points); a longer sentence is cut first after , ; : (and their CJK
// forms), then at spaces, then at character (grapheme cluster) boundaries.
std::vector<std::string> split_text(const std::string &text, size_t max_chars);
