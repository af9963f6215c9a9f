// Word timings as the tools hand them out: the words' JSON (the CLI's
// --words file, the server's events and captioned speech), and captions in
// WebVTT or SubRip.
#pragma once

#include "vclone.h"

#include <cstddef>
#include <string>
#include <vector>

struct TimedWord {
  std::string word;   // the caller's bytes [text_begin, text_end)
  double start, end;  // seconds, rounded to the millisecond
  int32_t text_begin, text_end;
};

// The library's words with their text, in seconds at sample_rate.
std::vector<TimedWord> timed_words(const std::string &text, const vclone_word *words, size_t count,
                                   int sample_rate);

// [{"word", "start", "end", "text_begin", "text_end"}, ...].
std::string words_json(const std::vector<TimedWord> &words);

enum class CaptionFormat { kWebVtt, kSubRip };

// .srt is SubRip, anything else WebVTT.
CaptionFormat caption_format_of(const std::string &path);

// Cues of whole words: a new cue after a sentence's end, before a silence of
// over half a second, or past about 42 characters.
std::string captions(const std::vector<TimedWord> &words, CaptionFormat format);
