/*
 * Turns the library's word spans into timed words with their text, then writes them as JSON or as
 * caption cues. captions joins consecutive words into one cue until a sentence ends, a pause
 * exceeds kCueSilence or the line would pass kCueCharacters, and prints times as hours, minutes,
 * seconds and milliseconds.
 */
#include "common/word_captions.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace {

constexpr size_t kCueCharacters = 42;  // a caption line's usual width
constexpr double kCueSilence = 0.5;    // seconds between words that start a new cue

// Rounds to three decimals: 1.23456 becomes 1.235.
double milliseconds(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

std::string clock(double seconds, char fraction_mark) {
  // 3723.4567 s gives 3723457 ms and "01:02:03.457"; hours do not wrap at 24.
  const auto total = static_cast<long long>(std::llround(seconds * 1000.0));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", total / 3600000,
                total / 60000 % 60, total / 1000 % 60, fraction_mark, total % 1000);
  return text;
}

bool ends_sentence(const std::string &word) {
  return !word.empty() && std::string(".!?").find(word.back()) != std::string::npos;
}

}  // namespace

std::vector<TimedWord> timed_words(const std::string &text, const vclone_word *words, size_t count,
                                   int sample_rate) {
  std::vector<TimedWord> out;
  for (size_t i = 0; i < count; i++) {
    const vclone_word &w = words[i];
    // A word whose byte span falls outside `text` is dropped rather than read past its end.
    if (w.text_begin < 0 || w.text_end < w.text_begin ||
        static_cast<size_t>(w.text_end) > text.size())
      continue;
    // Times are samples over the rate: 24000 samples at 24000 Hz is 1.0 s.
    out.push_back({text.substr(static_cast<size_t>(w.text_begin),
                               static_cast<size_t>(w.text_end - w.text_begin)),
                   milliseconds(static_cast<double>(w.start_sample) / sample_rate),
                   milliseconds(static_cast<double>(w.end_sample) / sample_rate), w.text_begin,
                   w.text_end});
  }
  return out;
}

std::string words_json(const std::vector<TimedWord> &words) {
  nlohmann::json list = nlohmann::json::array();
  for (const TimedWord &w : words)
    list.push_back({{"word", w.word},
                    {"start", w.start},
                    {"end", w.end},
                    {"text_begin", w.text_begin},
                    {"text_end", w.text_end}});
  // A word is raw bytes of the caller's text and may not be valid UTF-8; replace puts U+FFFD there
  // instead of throwing.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CaptionFormat caption_format_of(const std::string &path) {
  const size_t dot = path.find_last_of('.');
  std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
  // Case is ignored, so "out.SRT" is SubRip; a path with no dot is WebVTT.
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "srt" ? CaptionFormat::kSubRip : CaptionFormat::kWebVtt;
}

std::string captions(const std::vector<TimedWord> &words, CaptionFormat format) {
  const bool vtt = format == CaptionFormat::kWebVtt;
  std::string out = vtt ? "WEBVTT\n\n" : "";
  int cue = 0;
  for (size_t i = 0; i < words.size();) {
    std::string line = words[i].word;
    size_t j = i + 1;
    // Joins the next word while the previous one does not end in '.', '!' or '?', the gap after it
    // is at most 0.5 s, and the line with a space stays within 42 bytes.
    while (j < words.size() && !ends_sentence(words[j - 1].word) &&
           words[j].start - words[j - 1].end <= kCueSilence &&
           line.size() + 1 + words[j].word.size() <= kCueCharacters)
      line += " " + words[j++].word;
    // A cue of no length shows for a moment rather than not at all.
    const double start = words[i].start, end = std::max(words[j - 1].end, start + 0.001);
    // SubRip cues are numbered from 1 and put a comma before the milliseconds; WebVTT has its
    // header, no numbers and a dot.
    if (!vtt) out += std::to_string(++cue) + "\n";
    out += clock(start, vtt ? '.' : ',') + " --> " + clock(end, vtt ? '.' : ',') + "\n" + line +
           "\n\n";
    i = j;
  }
  return out;
}
