/*
 * Runs the `say` subcommand. Its flags land in SayArgs, and run_say checks all of them before the
 * model loads: the numeric options against the library's ranges, then files, folders, output
 * format, language and text. It then builds the voice and speaks in one of three ways.
 * speak_to_file encodes the whole result at once. speak_to_stdout encodes each chunk as the
 * library calls back through a StreamSink. speak_live pushes standard input into a session whose
 * chunks go to a LiveSink, either streamed or held for a file. Word times gathered by the word
 * callbacks become the --words JSON and --captions, written after the audio.
 */
#include "cli/cli.h"

#include "common/audio_encoder.h"
#include "common/option_fields.h"
#include "common/word_captions.h"
#include "shared/blank_text.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

namespace cli {

// The numeric flags of `say`, each a field of vclone_options: ranges and
// defaults are the library's (vclone_options_range, vclone_default_options).
struct OptionFlag {
  const char *flag;
  // The vclone_options field name, used to look up its range with vclone_options_range and its
  // accessor with option_field.
  const char *field;
  const char *what;
  // Member pointer to the SayArgs string that holds the flag's raw text. This lets one table both
  // register the flags and read them back.
  std::string SayArgs::*text;
};

// Each row becomes one `say` flag in add_say_options and is parsed in table order by
// checked_options. A new numeric option needs a row here and a string member in SayArgs.
const OptionFlag kOptionFlags[] = {
    {"--temperature", "temperature", "sampling temperature", &SayArgs::temperature},
    {"--top-k", "top_k", "keep the k likeliest codes, 0 for all", &SayArgs::top_k},
    {"--top-p", "top_p", "keep codes up to this probability mass", &SayArgs::top_p},
    {"--repetition-penalty", "repetition_penalty", "penalty on codes already made",
     &SayArgs::repetition_penalty},
    {"--speed", "speed", "speaking rate, 1.0 is natural", &SayArgs::speed},
    {"--max-codes", "max_codes", "audio codes per piece (~21.5 a second)", &SayArgs::max_codes},
    {"--pause", "pause_seconds", "seconds of silence between pieces", &SayArgs::pause},
};

// "sampling temperature, (0, 10]; 0.75"
std::string option_help(const OptionFlag &option) {
  double low = 0, high = 0;
  // A return of 1 means the low end is excluded, which prints '(' instead of '['.
  const int open = vclone_options_range(nullptr, option.field, &low, &high);
  std::ostringstream help;
  help << option.what << ", " << (open == 1 ? "(" : "[") << low << ", " << high << "]; "
       << option_field(option.field)->get(vclone_default_options());
  return help.str();
}

// Reads the flag's number and asks the library whether its field may hold it.
void set_option(const OptionFlag &option, const std::string &text, vclone_options &options) {
  char *end = nullptr;
  // errno is cleared first so that an ERANGE from strtod on overflow is not confused with an older
  // value.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be consumed and the value finite. A leading space is refused because
  // strtod would silently skip it. For example, '1.5x' stops at 'x' and ' 2' starts with a space,
  // so both are refused.
  const bool parsed = end && end != text.c_str() && *end == '\0' && errno == 0 &&
                      std::isfinite(value) && !std::isspace(static_cast<unsigned char>(text[0]));
  const OptionField &field = *option_field(option.field);
  // A whole-number field also refuses fractions and magnitudes above kLargestWholeOption. For
  // example, 2.5 given to a whole field fails here, before any range check.
  if (!parsed ||
      (field.whole && (value != std::floor(value) || std::fabs(value) > kLargestWholeOption)))
    fail_usage(std::string(option.flag) + " takes " +
               (field.whole ? "a whole number" : "a number") + ", not '" + text + "'");
  // The value is set on a copy, and options takes it only after vclone_options_check accepts the
  // whole struct, so options only ever holds checked values.
  vclone_options tried = options;
  field.set(tried, value);
  if (vclone_options_check(nullptr, &tried) != 0)
    fail_usage(std::string(option.flag) + ": " + vclone_get_last_error());
  options = tried;
}

void add_say_options(CLI::App &say, SayArgs &args) {
  add_model_options(say, args.model);
  auto *ref = say.add_option("--ref", args.ref_path, "reference recording (WAV) of the voice");
  auto *voice = say.add_option("--voice", args.voices,
                               "voice file made by `vclone voice`; repeat it as FILE:WEIGHT to "
                               "speak in a mix of voices (a missing weight is 1)")
                    // One file each time, so that the text after it stays the text.
                    ->allow_extra_args(false);
  // --ref and --voice exclude each other; run_say separately requires one of them.
  ref->excludes(voice);
  say.add_option("--out", args.out_path,
                 "output file, its format from its extension (.wav .mp3 .opus .flac .aac .pcm), "
                 "or - to stream to standard output")
      ->required();
  say.add_option("--format", args.format,
                 "wav, pcm, mp3, opus, flac or aac (default: --out's extension; wav)");
  say.add_option("--language", args.language, "language code (see `vclone languages`); en");
  // Numeric flags are registered as strings so that set_option, not CLI11, parses them and reports
  // ranges in the library's words.
  for (const OptionFlag &option : kOptionFlags)
    say.add_option(option.flag, args.*option.text, option_help(option));
  say.add_option("--seed", args.seed, "repeatable sampling: a whole number (default: random)");
  say.add_flag("--no-split", args.no_split, "speak the text as one piece (at most ~400 tokens)");
  say.add_flag("--no-normalize", args.no_normalize,
               "speak numbers, dates and symbols as given (see `vclone normalize`)");
  say.add_flag("--ssml", args.ssml, "the text is an SSML <speak> document");
  say.add_flag("--live", args.live,
               "read standard input as it arrives and speak each sentence once it is complete "
               "(`llm | vclone say --live --voice me.vcv --out - | aplay`)");
  say.add_option("--lexicon", args.lexicon_path,
                 "pronunciations: language<TAB>word<TAB>replacement lines");
  say.add_option("--captions", args.captions_path,
                 "write captions of the words as they are spoken: WebVTT, or SubRip for .srt");
  say.add_option("--words", args.words_path,
                 "write each word's times as JSON: [{word, start, end, text_begin, text_end}], "
                 "seconds and byte offsets into the text");
  // TEXT is positional. main sets text_given from this option's count, which tells an absent TEXT
  // apart from an empty one.
  say.add_option("TEXT", args.text, "text to speak; standard input when absent or -");
}

vclone_options checked_options(const SayArgs &args) {
  // Starts from the library defaults and overrides only the flags whose text is non-empty, so an
  // unused flag keeps the library's value.
  vclone_options options = vclone_default_options();
  for (const OptionFlag &option : kOptionFlags) {
    const std::string &text = args.*option.text;
    if (!text.empty()) set_option(option, text, options);
  }
  if (!args.seed.empty()) options.seed = parse_seed(args.seed);
  // The switches are always written, turning the negated flags --no-split and --no-normalize into
  // 0 or 1 fields.
  options.split_text = args.no_split ? 0 : 1;
  options.normalize = args.no_normalize ? 0 : 1;
  options.ssml = args.ssml ? 1 : 0;
  return options;
}

bool timings_wanted(const SayArgs &args) {
  return !args.captions_path.empty() || !args.words_path.empty();
}

// The text argument, or all of standard input (a long text is spoken whole).
std::string text_to_speak(const SayArgs &args) {
  // A TEXT of '-' means standard input, just as an absent TEXT does.
  if (args.text_given && args.text != "-") return args.text;
  // Reading from a terminal would wait for typed input with no prompt, so an interactive stdin
  // without TEXT is a usage error.
  if (isatty(STDIN_FILENO)) fail_usage("give the TEXT, or pipe it to standard input");
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void require_language(const std::string &vocab_path, const std::string &language) {
  // The codes come from the model's vocabulary. On a miss, the message lists all of them separated
  // by spaces.
  const std::vector<std::string> codes = vocabulary_languages(vocab_path);
  for (const std::string &code : codes)
    if (code == language) return;
  std::string known;
  for (const std::string &code : codes) known += (known.empty() ? "" : " ") + code;
  fail_usage("--language '" + language + "' is not in " + vocab_path + "; it has: " + known);
}

// --format, else --out's extension, else WAV.
AudioFormat checked_format(const SayArgs &args) {
  AudioFormat format = AudioFormat::kWav;
  if (!args.format.empty()) {
    if (!audio_format_from_name(args.format, format))
      fail_usage("--format takes " + audio_format_list() + ", not '" + args.format + "'");
    return format;
  }
  // find_last_of returns npos for a bare name, and npos + 1 wraps to 0, so 'out.mp3' keeps the
  // whole string as its name.
  const std::string name = args.out_path.substr(args.out_path.find_last_of('/') + 1);
  // Only a name that contains a dot is checked. 'out' and '-' fall back to WAV, while 'out.xyz' is
  // refused rather than written as WAV. A dot in a folder name is ignored because only the part
  // after the last '/' is examined.
  if (args.out_path != "-" && name.find('.') != std::string::npos &&
      !audio_format_from_path(name, format))
    fail_usage("--out " + args.out_path +
               ": no format has this extension; use .wav .mp3 .opus .flac .aac "
               ".pcm or give --format");
  return format;
}

// The words of a call, collected from the library's callbacks.
struct HeardWords {
  std::vector<vclone_word> words;
};

int collect_words(const vclone_word *words, int32_t count, HeardWords &heard) {
  // Each callback batch is appended in order; returning 0 lets the synthesis go on.
  heard.words.insert(heard.words.end(), words, words + count);
  return 0;
}

bool write_text_file(const std::string &path, const std::string &content) {
  FILE *file = std::fopen(path.c_str(), "wb");
  const bool written = file && write_all(file, content);
  // errno is saved before fclose, which may change it. A failed write reports the saved cause, and
  // a failed close reports the later one.
  const int saved_errno = errno;
  if ((file && std::fclose(file) != 0) || !written) {
    std::fprintf(stderr, "vclone: cannot write %s: %s\n", path.c_str(),
                 std::strerror(written ? errno : saved_errno));
    return false;
  }
  return true;
}

// --words and --captions from the words of `text`; kFailureExit when one
// cannot be written.
int write_timings(const SayArgs &args, const std::string &text,
                  const std::vector<vclone_word> &words) {
  // The library's word timings are turned into seconds with the sample rate and matched against
  // the bytes of text.
  const std::vector<TimedWord> timed =
      timed_words(text, words.data(), words.size(), vclone_sample_rate());
  // --words is written before --captions, and a failure on the first returns before the second is
  // attempted.
  if (!args.words_path.empty() && !write_text_file(args.words_path, words_json(timed) + "\n"))
    return kFailureExit;
  if (!args.captions_path.empty() &&
      !write_text_file(args.captions_path, captions(timed, caption_format_of(args.captions_path))))
    return kFailureExit;
  return 0;
}

// Writes the encoded audio to standard output as each stretch comes; a write
// that fails (the reader went away, the disk is full) stops the synthesis.
struct StreamSink {
  FILE *out = stdout;
  AudioEncoder *encoder = nullptr;
  // Samples accepted so far, used for the length in the closing note.
  int64_t samples = 0;
  // Set by flush_bytes when a write or flush fails. Callers check it after synthesis, and the live
  // reader polls it to stop pushing text.
  bool write_failed = false;
  int write_errno = 0;
  HeardWords heard;
};

int stream_words(const vclone_word *words, int32_t count, void *user_data) {
  return collect_words(words, count, static_cast<StreamSink *>(user_data)->heard);
}

bool flush_bytes(StreamSink &sink, const std::string &bytes) {
  // Each chunk is flushed at once, so a reader such as a player gets audio as it is made rather
  // than when stdio's buffer fills.
  if (write_all(sink.out, bytes) && std::fflush(sink.out) == 0) return true;
  sink.write_failed = true;
  sink.write_errno = errno;
  return false;
}

int write_stream_chunk(const float *samples, int n_samples, void *user_data) {
  auto *sink = static_cast<StreamSink *>(user_data);
  std::string bytes;
  // A nonzero return from the chunk callback is what stops the synthesis; the encoder's message is
  // reported afterwards from encoder->error().
  if (!sink->encoder->write(samples, static_cast<size_t>(n_samples), bytes)) return 1;
  if (!bytes.empty() && !flush_bytes(*sink, bytes)) return 1;
  sink->samples += n_samples;
  return 0;
}

int speak_to_stdout(vclone_model *model, const std::string &text, const SayArgs &args,
                    const vclone_voice *voice, const vclone_options &options, AudioFormat format) {
  std::string error;
  // true asks for streamed encoding: headers carry no known length and are never revisited.
  std::unique_ptr<AudioEncoder> encoder =
      AudioEncoder::create(format, vclone_sample_rate(), true, error);
  if (!encoder) {
    std::fprintf(stderr, "vclone: %s\n", error.c_str());
    return kFailureExit;
  }
  StreamSink sink;
  sink.encoder = encoder.get();
  // The words variant runs only when --captions or --words asks for timings.
  const int status =
      timings_wanted(args)
          ? vclone_speak_stream_words(model, text.c_str(), args.language.c_str(), voice, &options,
                                      write_stream_chunk, stream_words, &sink)
          : vclone_speak_stream(model, text.c_str(), args.language.c_str(), voice, &options,
                                write_stream_chunk, &sink);
  // The codec's last bytes (the last Ogg page, MP3 or FLAC frame) come at finish.
  std::string tail;
  // finish runs only after a successful synthesis. A failed flush of the tail sets write_failed,
  // which is checked next.
  if (status == 0 && encoder->finish(tail)) flush_bytes(sink, tail);
  // A failed write is reported before the status, because the synthesis was stopped by that write
  // and its status would only say that it stopped.
  if (sink.write_failed) {
    std::fprintf(stderr, "vclone: cannot write to standard output: %s; stopped\n",
                 std::strerror(sink.write_errno));
    return kFailureExit;
  }
  if (!encoder->error().empty()) {
    std::fprintf(stderr, "vclone: %s\n", encoder->error().c_str());
    return kFailureExit;
  }
  if (status < 0) return report_failure("cannot speak");
  say_note("streamed %.2f s of audio", static_cast<double>(sink.samples) / vclone_sample_rate());
  return write_timings(args, text, sink.heard.words);
}

// Encodes the samples whole and writes them to --out.
int write_out_file(const SayArgs &args, AudioFormat format, const float *samples, size_t count) {
  std::string error;
  // encode_whole reports problems only through error, so an empty error means bytes holds the
  // complete file.
  const std::string bytes = encode_whole(format, samples, count, vclone_sample_rate(), error);
  if (!error.empty()) {
    std::fprintf(stderr, "vclone: %s\n", error.c_str());
    return kFailureExit;
  }
  FILE *file = std::fopen(args.out_path.c_str(), "wb");
  const bool written = file && write_all(file, bytes);
  const int saved_errno = errno;
  // After a good write, a close failure is reported with the errno from fclose. A failed write is
  // reported with the errno saved right after it.
  if (file && std::fclose(file) != 0 && written) {
    std::fprintf(stderr, "vclone: cannot write %s: %s\n", args.out_path.c_str(),
                 std::strerror(errno));
    return kFailureExit;
  }
  if (!written) {
    std::fprintf(stderr, "vclone: cannot write %s: %s\n", args.out_path.c_str(),
                 std::strerror(saved_errno));
    return kFailureExit;
  }
  say_note("wrote %s: %.2f s of audio", args.out_path.c_str(),
           static_cast<double>(count) / vclone_sample_rate());
  return 0;
}

int speak_to_file(vclone_model *model, const std::string &text, const SayArgs &args,
                  const vclone_voice *voice, const vclone_options &options, AudioFormat format) {
  int32_t n_samples = 0, n_words = 0;
  vclone_word *words = nullptr;
  float *samples =
      timings_wanted(args)
          ? vclone_speak_words(model, text.c_str(), args.language.c_str(), voice, &options,
                               &n_samples, &words, &n_words)
          : vclone_speak(model, text.c_str(), args.language.c_str(), voice, &options, &n_samples);
  if (!samples) return report_failure("cannot speak");
  // The library's samples and words are freed with std::free whichever way the writing goes.
  // Timings are written only when the audio file was.
  int status = write_out_file(args, format, samples, static_cast<size_t>(n_samples));
  std::free(samples);
  if (status == 0)
    status = write_timings(args, text, std::vector<vclone_word>(words, words + n_words));
  std::free(words);
  return status;
}

// ---- say --live -----------------------------------------------------------

// Where a live session's audio goes: encoded to standard output as it comes,
// or held for --out's file, which is written whole at the end.
struct LiveSink {
  StreamSink stream;
  // Chosen from --out '-' when the session opens; it decides whether live_chunk encodes or only
  // stores.
  bool to_stdout = false;
  // Every sample of a file-bound session, encoded whole once the session finishes.
  std::vector<float> held;
  std::string text;  // every byte pushed, for the words' text
};

int live_words(const vclone_word *words, int32_t count, void *user_data) {
  return collect_words(words, count, static_cast<LiveSink *>(user_data)->stream.heard);
}

int live_chunk(const float *samples, int n_samples, void *user_data) {
  auto *sink = static_cast<LiveSink *>(user_data);
  // For standard output, each chunk goes through the same encode-and-flush path as
  // speak_to_stdout; otherwise it is only kept.
  if (sink->to_stdout) return write_stream_chunk(samples, n_samples, &sink->stream);
  sink->held.insert(sink->held.end(), samples, samples + n_samples);
  return 0;
}

// Text waiting in the session beyond this makes the reader wait: a file piped
// in is read as fast as it is spoken, within the session's 64 KiB.
constexpr int64_t kLiveAheadBytes = 32 * 1024;

// Pushes standard input to the session as it arrives. An empty string, or
// the reason reading or a push failed.
std::string push_standard_input(vclone_session *session, LiveSink &sink) {
  // One byte is kept free for the NUL that makes the chunk a C string for vclone_session_push.
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer - 1);
    // End of input returns the empty string, and the caller then finishes the session.
    if (got == 0) return "";
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::string("cannot read standard input: ") + std::strerror(errno);
    }
    // A NUL would cut the C string short and silently lose the text after it, so such input is
    // refused.
    if (std::memchr(buffer, '\0', static_cast<size_t>(got)))
      return "standard input holds a NUL byte, which is no text";
    buffer[got] = '\0';
    // Back-pressure: while more than kLiveAheadBytes wait unspoken, the loop polls every 20 ms. It
    // stops waiting once the output has failed.
    while (vclone_session_pending(session) > kLiveAheadBytes && !sink.stream.write_failed)
      usleep(20 * 1000);
    // A broken output ends reading without an error string; speak_live reports write_failed
    // itself.
    if (sink.stream.write_failed) return "";
    if (vclone_session_push(session, buffer) != 0) return vclone_get_last_error();
    // The pushed bytes are kept in order, so the words' byte offsets point into sink.text.
    sink.text.append(buffer, static_cast<size_t>(got));
  }
}

int speak_live(vclone_model *model, const SayArgs &args, const vclone_voice *voice,
               const vclone_options &options, AudioFormat format) {
  LiveSink sink;
  // As in run_say, '-' as --out means standard output.
  sink.to_stdout = args.out_path == "-";
  std::string error;
  std::unique_ptr<AudioEncoder> encoder;
  if (sink.to_stdout) {
    encoder = AudioEncoder::create(format, vclone_sample_rate(), true, error);
    if (!encoder) {
      std::fprintf(stderr, "vclone: %s\n", error.c_str());
      return kFailureExit;
    }
    sink.stream.encoder = encoder.get();
  }
  vclone_session *session =
      vclone_session_open(model, voice, args.language.c_str(), &options, live_chunk, &sink);
  if (!session) return report_failure("cannot open a live session");
  // The words callback is set before any push, so words are collected from the first sentence on.
  if (timings_wanted(args)) vclone_session_set_words_callback(session, live_words);
  const std::string read_failure = push_standard_input(session, sink);
  // finish is skipped after a read failure. The 1 there only marks a value that is not negative.
  const int finished = read_failure.empty() ? vclone_session_finish(session) : 1;
  // The error text is copied straight after finish, before the session is freed.
  const std::string finish_failure = finished < 0 ? vclone_get_last_error() : "";
  vclone_session_free(session);
  if (!read_failure.empty()) {
    std::fprintf(stderr, "vclone: %s\n", read_failure.c_str());
    return kFailureExit;
  }
  if (sink.stream.write_failed) {
    std::fprintf(stderr, "vclone: cannot write to standard output: %s; stopped\n",
                 std::strerror(sink.stream.write_errno));
    return kFailureExit;
  }
  if (finished < 0) {
    std::fprintf(stderr, "vclone: cannot speak: %s\n", finish_failure.c_str());
    return kFailureExit;
  }
  // A file-bound session encodes and writes everything it held only now, then writes timings
  // against all the text that was pushed.
  if (!sink.to_stdout) {
    const int status = write_out_file(args, format, sink.held.data(), sink.held.size());
    return status != 0 ? status : write_timings(args, sink.text, sink.stream.heard.words);
  }
  std::string tail;
  // The codec's closing bytes are sent. A failed flush sets write_failed, which is checked
  // together with the encoder's error just below.
  if (encoder->finish(tail)) flush_bytes(sink.stream, tail);
  if (!encoder->error().empty() || sink.stream.write_failed) {
    std::fprintf(
        stderr, "vclone: %s\n",
        encoder->error().empty() ? "cannot write to standard output" : encoder->error().c_str());
    return kFailureExit;
  }
  say_note("streamed %.2f s of audio",
           static_cast<double>(sink.stream.samples) / vclone_sample_rate());
  return write_timings(args, sink.text, sink.stream.heard.words);
}

int run_say(const SayArgs &args) {
  // Arguments first, cheapest first; the model is loaded only when all pass.
  const vclone_options options = checked_options(args);
  const vclone_load_options load_options = checked_load_options(args.model);
  // Either a reference recording or voice files must be given; add_say_options keeps the two from
  // being given together.
  if (args.ref_path.empty() && args.voices.empty()) fail_usage("give --ref WAV or --voice FILE");
  if (!args.ref_path.empty()) require_readable("--ref", args.ref_path);
  const std::vector<WeightedVoice> given = checked_voices(args.voices);
  if (!args.lexicon_path.empty()) require_readable("--lexicon", args.lexicon_path);
  const bool to_stdout = args.out_path == "-";
  // A file output needs a writable folder; '-' needs none.
  if (!to_stdout) require_writable_folder("--out", args.out_path);
  if (!args.captions_path.empty()) require_writable_folder("--captions", args.captions_path);
  if (!args.words_path.empty()) require_writable_folder("--words", args.words_path);
  const AudioFormat format = checked_format(args);
  // The language is checked against the vocabulary the model would use, still before the load.
  require_language(vocabulary_of(args.model), args.language);
  // With --live the text comes only from stdin, so any TEXT other than '-' is refused.
  if (args.live && args.text_given && args.text != "-")
    fail_usage("--live reads the text from standard input; give no TEXT");
  // Non-live text is read now, which drains standard input before the load. Live mode leaves stdin
  // for push_standard_input.
  const std::string text = args.live ? "" : text_to_speak(args);
  if (!args.live && is_blank_text(text)) fail_usage("the text is empty");

  VoiceFiles files;
  ModelHandle model;
  // A nonzero return is already the exit code to give back.
  if (const int failed = read_voices_and_load(args.model, load_options, given, files, model))
    return failed;
  // The lexicon needs the loaded model, so it comes right after the load and before the voice.
  if (!args.lexicon_path.empty() &&
      vclone_model_load_lexicon(model.model, args.lexicon_path.c_str()) != 0)
    return report_failure("cannot load the lexicon");
  VoiceHandle voice;
  // The voice is built from --ref or from the voice files read before the load; an empty string
  // means success.
  const std::string voice_failure = make_voice(model.model, args.ref_path, files, voice);
  if (!voice_failure.empty()) return report_failure(voice_failure.c_str());
  // Live mode reads its own text; otherwise --out '-' chooses streaming over writing a whole file.
  if (args.live) return speak_live(model.model, args, voice.voice, options, format);
  return to_stdout ? speak_to_stdout(model.model, text, args, voice.voice, options, format)
                   : speak_to_file(model.model, text, args, voice.voice, options, format);
}

}  // namespace cli
