// vclone: the command-line program, built on the public header alone.
//
// Everything that can be refused without the model (numbers, files, folders,
// the language, the text) is checked before the 2-10 s load, so a typo costs
// nothing. Usage errors exit with 2, failures after the checks with 1.
#include "vclone.h"

#include "common/audio_encoder.h"
#include "common/server_options.h"
#include "util/blank_text.h"
#include "serve/serve.h"
#include "wyoming/wyoming.h"

#include <CLI/CLI.hpp>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A refusal of the arguments: printed as "vclone: <message>", exit code 2.
struct UsageError {
  std::string message;
};

constexpr int kUsageExit = 2;
constexpr int kFailureExit = 1;

// Throwing instead of returning lets a check deep inside any helper unwind straight to main, which
// prints the message and exits with 2. Callers can treat the call as never returning.
void fail_usage(const std::string &message) { throw UsageError{message}; }

// ---- Numbers --------------------------------------------------------------

// A whole number written in plain digits: no sign, no spaces, no fraction.
bool parse_digits(const std::string &text, unsigned long long &value) {
  // The digit-only test refuses text that strtoull would otherwise take, such as "-1" (which
  // strtoull wraps to a huge value), " 5", "+5" or "1e3". Empty text is refused as well.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // Clearing errno lets an overflow be told apart from a real value. For "99999999999999999999",
  // strtoull returns ULLONG_MAX and sets ERANGE, so the text is refused.
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// The bounds are compared as unsigned, so low must not be negative, and high must fit an int32_t
// for the return cast to keep the value. Example: "--top-k 2000" against 0..1026 fails with
// "--top-k takes a whole number from 0 to 1026, not '2000'".
int32_t whole_in_range(const std::string &option, const std::string &text, long long low,
                       long long high) {
  unsigned long long value = 0;
  if (!parse_digits(text, value) || value < static_cast<unsigned long long>(low) ||
      value > static_cast<unsigned long long>(high))
    fail_usage(option + " takes a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not '" + text + "'");
  return static_cast<int32_t>(value);
}

// A finite real number within [low, high], or (low, high] when low_open.
float real_in_range(const std::string &option, const std::string &text, double low, double high,
                    bool low_open) {
  char *end = nullptr;
  errno = 0;
  // Empty text yields NAN without calling strtod, so end stays null and parsed is false.
  const double value = text.empty() ? NAN : std::strtod(text.c_str(), &end);
  // end must reach the terminator, so "0.5x" is refused. isfinite refuses "inf" and "nan", which
  // strtod accepts. errno catches ERANGE, as in "1e999".
  const bool parsed = !text.empty() && end && *end == '\0' && errno == 0 && std::isfinite(value);
  // With low_open, the low bound itself fails. A temperature of 0 against (0, 10] is refused
  // because 0 > 0 is false, while 10 passes.
  const bool inside = parsed && (low_open ? value > low : value >= low) && value <= high;
  if (!inside) {
    std::ostringstream range;
    // The range is printed in interval notation, e.g. "(0, 10]" for --temperature or "[0.25, 4]"
    // for --speed.
    range << (low_open ? "(" : "[") << low << ", " << high << "]";
    fail_usage(option + " takes a number in " + range.str() + ", not '" + text + "'");
  }
  return static_cast<float>(value);
}

uint64_t parse_seed(const std::string &text) {
  unsigned long long value = 0;
  // The value VCLONE_NO_SEED itself is refused, so the message names one below it as the top of
  // the range.
  if (!parse_digits(text, value) || value == VCLONE_NO_SEED)
    fail_usage("--seed takes a whole number from 0 to " + std::to_string(VCLONE_NO_SEED - 1) +
               ", not '" + text + "'");
  return value;
}

// The cores this process may run on, which is what libtorch's threads get.
int usable_cores() {
  // pid 0 asks about the calling process. CPU_COUNT counts the set bits, so a process pinned to 4
  // cores gets 4.
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity cannot be read, this counts 1, so --threads then accepts only 0 or 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

int32_t parse_threads(const std::string &text) {
  // Empty text means --threads was not given and stays 0. Cores are counted only when a number
  // must be checked against them.
  return text.empty() ? 0 : whole_in_range("--threads", text, 0, usable_cores());
}

int32_t parse_precision(const std::string &name) {
  // The starting value is only a placeholder: on a failed name, fail_usage throws before it could
  // be returned.
  int32_t precision = VCLONE_PRECISION_F32;
  if (!precision_from_name(name, precision))
    fail_usage(std::string("--precision takes ") + precision_names() + ", not '" + name + "'");
  return precision;
}

// ---- Files ----------------------------------------------------------------

void require_readable(const std::string &option, const std::string &path) {
  // The file is opened and closed at once only to learn whether it can be read. errno from fopen
  // gives the reason, e.g. "No such file or directory".
  FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) fail_usage(option + " " + path + ": " + std::strerror(errno));
  std::fclose(file);
}

// Examples: "out.wav" gives ".", "/out.wav" gives "/", and "a/b/out.wav" gives "a/b".
std::string folder_of(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A path ending in '/' or naming an existing folder is refused as a file name, but an existing
// file passes and will be overwritten. A missing folder skips the stat test and is refused by
// access with ENOENT.
void require_writable_folder(const std::string &option, const std::string &path) {
  struct stat status;
  if (path.empty() || path.back() == '/' ||
      (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)))
    fail_usage(option + " needs a file name, not the folder '" + path + "'");
  const std::string folder = folder_of(path);
  if (stat(folder.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
    fail_usage(option + " " + path + ": " + folder + " is not a folder");
  if (access(folder.c_str(), W_OK) != 0)
    fail_usage(option + " " + path + ": cannot write in " + folder + ": " + std::strerror(errno));
}

// A short write counts as failure. The errno that fwrite leaves is what the callers report.
bool write_all(FILE *file, const std::string &bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// ---- Library output -------------------------------------------------------

bool g_quiet = false;

// Library lines go to standard error, never to standard output (which may
// carry the WAV stream). Error lines are left out: the program reports each
// failure once, from vclone_get_last_error. Quiet keeps only warnings.
void log_to_stderr(int32_t level, const char *line, void *) {
  // Error lines are dropped here because every failure reaches report_failure, which prints
  // vclone_get_last_error; printing both would show the same failure twice.
  if (level == VCLONE_LOG_ERROR) return;
  // With --quiet, any level numerically below VCLONE_LOG_WARN is dropped.
  if (g_quiet && level < VCLONE_LOG_WARN) return;
  std::fprintf(stderr, "%s\n", line);
}

// The format attribute has the compiler check each call's arguments against its format string,
// e.g. %zu with a size_t.
void say_note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say_note(const char *format, ...) {
  // Quiet drops notes entirely. The return comes before va_start, so no va_end is owed.
  if (g_quiet) return;
  va_list args;
  va_start(args, format);
  std::fputs("vclone: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

// Returning kFailureExit lets callers write "return report_failure(...)". A null library message
// prints as "unknown error".
int report_failure(const char *what) {
  const char *message = vclone_get_last_error();
  std::fprintf(stderr, "vclone: %s: %s\n", what, message ? message : "unknown error");
  return kFailureExit;
}

// ---- Model and voice ------------------------------------------------------

struct ModelArgs {
  std::string model_path;
  std::string vocab_path;
  // Kept as text so that empty means "not given"; parse_threads checks it against the usable cores
  // later.
  std::string threads;
  // This default goes through precision_from_name like any given name.
  std::string precision = "f32";
};

void add_model_options(CLI::App &command, ModelArgs &args) {
  // CLI11 refuses a missing --model during parsing, before any run_ function starts.
  command.add_option("--model", args.model_path, "weight archive or prepared model")->required();
  command.add_option("--vocab", args.vocab_path, "vocabulary JSON (a prepared model has its own)");
  command.add_option("--threads", args.threads,
                     "compute threads, 1 .. the cores this process may use; 0 (all, the default)");
  command.add_option("--precision", args.precision, "decoder weights: f32 (default), bf16 or int8");
  // The flag is bound to the global g_quiet, which both log_to_stderr and say_note read. Both say
  // and voice add it through this function.
  command.add_flag("--quiet", g_quiet, "print only warnings and errors");
}

// Only the arguments are checked here; no model is read. The order is threads, then precision,
// then the model file's readability, and the first failure throws.
vclone_load_options checked_load_options(const ModelArgs &args) {
  vclone_load_options options = vclone_default_load_options();
  options.n_threads = parse_threads(args.threads);
  options.precision = parse_precision(args.precision);
  require_readable("--model", args.model_path);
  return options;
}

// Frees whatever model it holds when it goes out of scope, so every early return in run_say and
// run_voice releases the model.
struct ModelHandle {
  vclone_model *model = nullptr;
  ~ModelHandle() { vclone_model_free(model); }
};

struct VoiceHandle {
  vclone_voice *voice = nullptr;
  ~VoiceHandle() { vclone_voice_free(voice); }
};

// A prepared model embeds its vocabulary, so --vocab may be left out.
std::string vocabulary_of(const ModelArgs &args) {
  // Without --vocab, the model path itself is handed to the vocabulary reader.
  return args.vocab_path.empty() ? args.model_path : args.vocab_path;
}

// Voice files named on the command line, each with its weight in a mix:
// "PATH" or "PATH:WEIGHT". Only a number after the last ':' is a weight, so
// a path with a ':' in it still names its file.
struct WeightedVoice {
  std::string path;
  // A voice written without ":WEIGHT" counts with weight 1 in the mix.
  float weight = 1;
};

// A weight as written after a voice's ':' (digits first, nothing after), or
// false when the text is no number and so part of the path.
bool parse_weight(const std::string &text, double &value) {
  // The first-character test keeps "voices/a:b.bin" whole as a path, since "b.bin" starts with a
  // letter. It also keeps "inf" and "nan" from being read as weights.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.' ||
                        text[0] == '-' || text[0] == '+'))
    return false;
  char *end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // Trailing text means this is no weight. "a.bin:2x" stays one path.
  return end && *end == '\0';
}

std::vector<WeightedVoice> checked_voices(const std::vector<std::string> &given) {
  std::vector<WeightedVoice> voices;
  for (const std::string &text : given) {
    WeightedVoice voice{text, 1};
    // Only the last ':' splits the text. colon > 0 keeps ":2" whole, as a file named ":2".
    const size_t colon = text.rfind(':');
    double weight = 0;
    if (colon != std::string::npos && colon > 0 && parse_weight(text.substr(colon + 1), weight)) {
      // As the library will hold it: a weight too small or large for a float is refused here.
      const auto narrowed = static_cast<float>(weight);
      // Narrowing to float turns 1e40 into infinity and 1e-50 into 0, and both are refused. The
      // negated comparison also refuses negatives, zero and NaN.
      if (!std::isfinite(narrowed) || !(narrowed > 0))
        fail_usage("--voice " + text +
                   ": the weight after ':' must be a number above zero that a float holds");
      // Example: "alice.bin:0.7" becomes path "alice.bin" with weight 0.7.
      voice = {text.substr(0, colon), narrowed};
    }
    // The path is checked after the weight is split off, so the file actually opened is the one
    // tested.
    require_readable("--voice", voice.path);
    voices.push_back(voice);
  }
  return voices;
}

// The voices read from their files, released together.
struct VoiceFiles {
  // Loaded voices owned here. weights[i] belongs to voices[i], and both are pushed together.
  std::vector<vclone_voice *> voices;
  std::vector<float> weights;
  ~VoiceFiles() {
    // Frees only what is still in voices. mixed_voice empties the vector when it hands over a
    // single voice, so that voice is not freed twice.
    for (vclone_voice *voice : voices) vclone_voice_free(voice);
  }
};

// Stops at the first voice that cannot be read and records its path in failed. Voices read before
// it stay in files and are freed by its destructor.
bool read_voices(const std::vector<WeightedVoice> &given, VoiceFiles &files, std::string &failed) {
  for (const WeightedVoice &voice : given) {
    vclone_voice *read = vclone_voice_load(voice.path.c_str());
    if (!read) {
      failed = voice.path;
      return false;
    }
    files.voices.push_back(read);
    files.weights.push_back(voice.weight);
  }
  return true;
}

// One voice as it is; several as their weighted mix (checked against the
// model). Null with the library's error recorded.
vclone_voice *mixed_voice(vclone_model *model, VoiceFiles &files) {
  // A single voice is handed over as it is, with its weight unused. Clearing the vector moves
  // ownership to the caller's VoiceHandle.
  if (files.voices.size() == 1) {
    vclone_voice *only = files.voices.front();
    files.voices.clear();
    return only;
  }
  // With several voices, the inputs stay owned by files and are freed when it goes, while the
  // returned mix is held and freed by the VoiceHandle.
  return vclone_voice_mix(model, files.voices.data(), files.weights.data(),
                          static_cast<int32_t>(files.voices.size()));
}

// The voice of a reference recording, or of the voice files given (none:
// the recording). Empty, or what could not be done.
std::string make_voice(vclone_model *model, const std::string &ref_path, VoiceFiles &files,
                       VoiceHandle &voice) {
  // No voice files means the reference recording is used. The callers require --ref or --voice,
  // and CLI11's excludes keeps them apart, so ref_path is set here.
  if (files.voices.empty()) {
    voice.voice = vclone_voice_from_wav(model, ref_path.c_str());
    // An empty string signals success. The message goes to report_failure, which appends the
    // library's own error.
    return voice.voice ? "" : "cannot make a voice from " + ref_path;
  }
  voice.voice = mixed_voice(model, files);
  return voice.voice ? "" : "cannot mix the voices";
}

bool load_model(const ModelArgs &args, const vclone_load_options &options, ModelHandle &handle) {
  // A missing --vocab is passed as null rather than as an empty string.
  handle.model =
      vclone_model_load(args.model_path.c_str(),
                        args.vocab_path.empty() ? nullptr : args.vocab_path.c_str(), &options);
  return handle.model != nullptr;
}

// ---- languages ------------------------------------------------------------

std::vector<std::string> vocabulary_languages(const std::string &vocab_path) {
  // The codes come back as one whitespace-separated string allocated for std::free, which is
  // released below.
  char *joined = vclone_vocab_languages(vocab_path.c_str());
  if (!joined) {
    const char *message = vclone_get_last_error();
    // A vocabulary that cannot be read is a usage error (exit 2), since this runs before any model
    // load.
    fail_usage("--vocab " + vocab_path + ": " + (message ? message : "cannot read it"));
  }
  std::vector<std::string> codes;
  std::istringstream words(joined);
  // The text is split on any whitespace, so an empty string gives an empty list.
  for (std::string code; words >> code;) codes.push_back(code);
  std::free(joined);
  return codes;
}

int run_languages(const std::string &vocab_path) {
  for (const std::string &code : vocabulary_languages(vocab_path))
    std::printf("%s\n", code.c_str());
  return 0;
}

// ---- normalize ------------------------------------------------------------

int run_normalize(const std::string &language, const std::string &given, bool text_given) {
  std::string text = given;
  // The text is read from standard input when TEXT is absent or "-". Unlike say, there is no
  // terminal check, so reading waits for end of input.
  if (!text_given || text == "-")
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  char *spoken = vclone_normalize_text(text.c_str(), language.c_str());
  if (!spoken) {
    // A text or language the library refuses counts as a usage error, exit 2.
    std::fprintf(stderr, "vclone: %s\n", vclone_get_last_error());
    return kUsageExit;
  }
  std::fputs(spoken, stdout);
  // The newline decision looks at the input's last character. Input "12 apples" gets a newline
  // added after the output, while input ending in '\n' does not.
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::free(spoken);
  return 0;
}

// ---- inspect --------------------------------------------------------------

// A model's sizes, one "name: value" line each; nothing for a voice file.
void print_model_shape(const std::string &path) {
  // Null means the file has no model sizes, as for a voice file, and nothing is printed. The text
  // is released with vclone_free, not std::free.
  char *shape = vclone_model_shape(path.c_str());
  if (!shape) return;
  std::fputs(shape, stdout);
  vclone_free(shape);
}

int run_inspect(const std::string &path, bool list) {
  // "ARCHIVE" names the positional argument in the error message.
  require_readable("ARCHIVE", path);
  void *manifest = manifest_open(path.c_str());
  // Neither a manifest nor a shape means the file is neither kind, which is exit 1.
  if (!manifest) {
    // A prepared model has no manifest, but tells its shape.
    char *shape = vclone_model_shape(path.c_str());
    if (!shape) return report_failure(("cannot read the manifest of " + path).c_str());
    std::printf("%s: prepared model\n%s", path.c_str(), shape);
    vclone_free(shape);
    return 0;
  }
  const int count = manifest_count(manifest);
  std::printf("%s: %d tensors\n", path.c_str(), count);
  print_model_shape(path);
  // --list is tested in the loop condition, so without it only the count and the shape are
  // printed.
  for (int32_t index = 0; list && index < count; index++) {
    const char *name = nullptr;
    // The call is given room for 8 dimensions. A larger rank prints the first 8 and then ", ...".
    int64_t dims[8];
    const int32_t rank = vclone_manifest_tensor(manifest, index, &name, dims, 8);
    std::string shape;
    // Example: rank 2 with dims {1024, 768} prints "[1024, 768]". A negative rank prints "[]".
    for (int32_t d = 0; d < rank && d < 8; d++) shape += (d ? ", " : "") + std::to_string(dims[d]);
    if (rank > 8) shape += ", ...";
    std::printf("%s [%s]\n", name ? name : "?", shape.c_str());
  }
  manifest_close(manifest);
  return 0;
}

// ---- prepare --------------------------------------------------------------

struct PrepareArgs {
  // None of these options is marked required, since verify mode needs none of them; run_prepare
  // checks which combination was given.
  std::string model_path;
  std::string vocab_path;
  std::string precision = "f32";
  std::string out_path;
  std::string verify_path;
};

void add_prepare_options(CLI::App &command, PrepareArgs &args) {
  command.add_option("--model", args.model_path, "weight archive");
  command.add_option("--vocab", args.vocab_path, "vocabulary JSON");
  command.add_option("--precision", args.precision, "decoder weights: f32 (default), bf16 or int8");
  command.add_option("--out", args.out_path, "prepared model to write");
  command.add_option("--verify", args.verify_path,
                     "read every byte of a prepared model and check it");
  command.add_flag("--quiet", g_quiet, "print only warnings and errors");
}

int run_prepare(const PrepareArgs &args) {
  // --verify takes precedence. --vocab and --precision are not looked at in this mode.
  if (!args.verify_path.empty()) {
    if (!args.model_path.empty() || !args.out_path.empty())
      fail_usage("--verify takes no --model or --out");
    require_readable("--verify", args.verify_path);
    // A nonzero result means the check failed, which is exit 1.
    if (vclone_model_verify(args.verify_path.c_str()) != 0)
      return report_failure("verification failed");
    std::printf("%s: sound\n", args.verify_path.c_str());
    return 0;
  }
  // Prepare mode needs all three of --model, --vocab and --out.
  if (args.model_path.empty() || args.vocab_path.empty() || args.out_path.empty())
    fail_usage("prepare needs --model, --vocab and --out (or --verify FILE)");
  // Precision, both input files and the output folder are all checked before the costly prepare
  // call.
  const int32_t precision = parse_precision(args.precision);
  require_readable("--model", args.model_path);
  require_readable("--vocab", args.vocab_path);
  require_writable_folder("--out", args.out_path);
  if (vclone_model_prepare(args.model_path.c_str(), args.vocab_path.c_str(), precision,
                           args.out_path.c_str()) != 0)
    return report_failure("cannot prepare the model");
  return 0;
}

// ---- voice ----------------------------------------------------------------

struct VoiceArgs {
  ModelArgs model;
  std::string ref_path;
  std::vector<std::string> voices;  // PATH[:WEIGHT] each, to mix
  std::string out_path;
};

int run_voice(const VoiceArgs &args) {
  // --threads and --precision are checked first, so a bad number is refused before any file is
  // opened.
  const vclone_load_options load_options = checked_load_options(args.model);
  if (args.ref_path.empty() && args.voices.empty())
    fail_usage("give --ref WAV, or --voice FILE[:WEIGHT] for each voice to mix");
  if (!args.ref_path.empty()) require_readable("--ref", args.ref_path);
  const std::vector<WeightedVoice> given = checked_voices(args.voices);
  require_writable_folder("--out", args.out_path);
  // Only the side effect is wanted: an unreadable vocabulary throws here, before the load. The
  // list itself is discarded.
  vocabulary_languages(vocabulary_of(args.model));  // a broken vocabulary fails before the load

  VoiceFiles files;
  std::string failed;
  // Voice files are read before the model load, so a broken voice file is refused without waiting
  // for the load.
  if (!read_voices(given, files, failed))
    return report_failure(("cannot read the voice " + failed).c_str());
  ModelHandle model;
  if (!load_model(args.model, load_options, model)) return report_failure("cannot load the model");
  VoiceHandle voice;
  const std::string voice_failure = make_voice(model.model, args.ref_path, files, voice);
  if (!voice_failure.empty()) return report_failure(voice_failure.c_str());
  if (vclone_voice_save(voice.voice, args.out_path.c_str()) != 0)
    return report_failure(("cannot save the voice to " + args.out_path).c_str());
  // An empty list of voice files means the reference recording was used.
  if (given.empty())
    say_note("wrote the voice of %s to %s", args.ref_path.c_str(), args.out_path.c_str());
  else
    say_note("wrote the mix of %zu voices to %s", given.size(), args.out_path.c_str());
  return 0;
}

// ---- say ------------------------------------------------------------------

struct SayArgs {
  ModelArgs model;
  std::string ref_path;
  // Options after this one stay separate because each --voice takes exactly one file.
  std::vector<std::string> voices;  // PATH[:WEIGHT] each; several are mixed
  std::string out_path;
  std::string language = "en";
  std::string format;
  std::string text;
  // Set in main from the option's count, since an empty TEXT cannot be told apart from one that
  // was not given.
  bool text_given = false;
  bool no_split = false;
  bool no_normalize = false;
  bool ssml = false;
  std::string lexicon_path;
  // Kept as text so that empty means "not given" and the library default stands; checked_options
  // parses whichever are set.
  std::string temperature, top_k, top_p, repetition_penalty, seed, speed, max_codes, pause;
};

void add_say_options(CLI::App &say, SayArgs &args) {
  add_model_options(say, args.model);
  auto *ref = say.add_option("--ref", args.ref_path, "reference recording (WAV) of the voice");
  auto *voice = say.add_option("--voice", args.voices,
                               "voice file made by `vclone voice`; repeat it as FILE:WEIGHT to "
                               "speak in a mix of voices (a missing weight is 1)")
                    // One file each time, so that the text after it stays the text.
                    ->allow_extra_args(false);
  // CLI11 refuses --ref and --voice given together.
  ref->excludes(voice);
  say.add_option("--out", args.out_path,
                 "output file, its format from its extension (.wav .mp3 .opus .flac .aac .pcm), "
                 "or - to stream to standard output")
      ->required();
  say.add_option("--format", args.format,
                 "wav, pcm, mp3, opus, flac or aac (default: --out's extension; wav)");
  say.add_option("--language", args.language, "language code (see `vclone languages`); en");
  say.add_option("--temperature", args.temperature, "sampling temperature, (0, 10]; 0.75");
  say.add_option("--top-k", args.top_k, "keep the k likeliest codes, 0 (off) .. 1026; 50");
  say.add_option("--top-p", args.top_p, "keep codes up to this probability mass, (0, 1]; 0.85");
  say.add_option("--repetition-penalty", args.repetition_penalty,
                 "penalty on codes already made, [1, 100]; 5.0");
  say.add_option("--seed", args.seed, "repeatable sampling: a whole number (default: random)");
  say.add_option("--speed", args.speed, "speaking rate, [0.25, 4]; 1.0 is natural");
  say.add_option("--max-codes", args.max_codes, "audio codes per piece, 4 .. 606; 602 (~28 s)");
  say.add_option("--pause", args.pause, "seconds of silence between pieces, [0, 10]; 0.2");
  say.add_flag("--no-split", args.no_split, "speak the text as one piece (at most ~400 tokens)");
  say.add_flag("--no-normalize", args.no_normalize,
               "speak numbers, dates and symbols as given (see `vclone normalize`)");
  say.add_flag("--ssml", args.ssml, "the text is an SSML <speak> document");
  say.add_option("--lexicon", args.lexicon_path,
                 "pronunciations: language<TAB>word<TAB>replacement lines");
  say.add_option("TEXT", args.text, "text to speak; standard input when absent or -");
}

// A numeric option overrides the default only when given. For example, "--top-p 1" is accepted,
// while "--top-p 0" is refused by the open low bound.
vclone_options checked_options(const SayArgs &args) {
  vclone_options options = vclone_default_options();
  if (!args.temperature.empty())
    options.temperature = real_in_range("--temperature", args.temperature, 0, 10, true);
  if (!args.top_k.empty()) options.top_k = whole_in_range("--top-k", args.top_k, 0, 1026);
  if (!args.top_p.empty()) options.top_p = real_in_range("--top-p", args.top_p, 0, 1, true);
  if (!args.repetition_penalty.empty())
    options.repetition_penalty =
        real_in_range("--repetition-penalty", args.repetition_penalty, 1, 100, false);
  if (!args.seed.empty()) options.seed = parse_seed(args.seed);
  if (!args.speed.empty()) options.speed = real_in_range("--speed", args.speed, 0.25, 4, false);
  if (!args.max_codes.empty())
    options.max_codes = whole_in_range("--max-codes", args.max_codes, 4, 606);
  if (!args.pause.empty())
    options.pause_seconds = real_in_range("--pause", args.pause, 0, 10, false);
  // The three flags become the library's 0/1 switches. Splitting and normalizing stay on unless
  // turned off.
  options.split_text = args.no_split ? 0 : 1;
  options.normalize = args.no_normalize ? 0 : 1;
  options.ssml = args.ssml ? 1 : 0;
  return options;
}

// The text argument, or all of standard input (a long text is spoken whole).
std::string text_to_speak(const SayArgs &args) {
  if (args.text_given && args.text != "-") return args.text;
  // A terminal on standard input would leave the program waiting for typed text, so it is refused
  // with a hint instead.
  if (isatty(STDIN_FILENO)) fail_usage("give the TEXT, or pipe it to standard input");
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

void require_language(const std::string &vocab_path, const std::string &language) {
  const std::vector<std::string> codes = vocabulary_languages(vocab_path);
  for (const std::string &code : codes)
    if (code == language) return;
  std::string known;
  // The known codes are joined with single spaces for the message, e.g. "en de fr".
  for (const std::string &code : codes) known += (known.empty() ? "" : " ") + code;
  fail_usage("--language '" + language + "' is not in " + vocab_path + "; it has: " + known);
}

// --format, else --out's extension, else WAV.
AudioFormat checked_format(const SayArgs &args) {
  // WAV is the fallback when there is neither --format nor an extension.
  AudioFormat format = AudioFormat::kWav;
  if (!args.format.empty()) {
    if (!audio_format_from_name(args.format, format))
      fail_usage("--format takes " + audio_format_list() + ", not '" + args.format + "'");
    return format;
  }
  // For a path with no '/', npos + 1 wraps to 0 and the whole path is taken as the name.
  // "out/a.mp3" gives "a.mp3".
  const std::string name = args.out_path.substr(args.out_path.find_last_of('/') + 1);
  // Only the file name's dot counts, so "v1.0/out" has no extension and is written as WAV. A name
  // with an extension that no format knows is refused.
  if (args.out_path != "-" && name.find('.') != std::string::npos &&
      !audio_format_from_path(name, format))
    fail_usage("--out " + args.out_path +
               ": no format has this extension; use .wav .mp3 .opus .flac .aac "
               ".pcm or give --format");
  return format;
}

// Writes the encoded audio to standard output as each stretch comes; a write
// that fails (the reader went away, the disk is full) stops the synthesis.
struct StreamSink {
  FILE *out = stdout;
  AudioEncoder *encoder = nullptr;
  // Counts samples that reached the encoder, for the closing note.
  int64_t samples = 0;
  bool write_failed = false;
  // Saved at the failed write, before later calls can change errno.
  int write_errno = 0;
};

// Flushing after each stretch lets the reader get audio as it comes. errno is kept before anything
// else can overwrite it.
bool flush_bytes(StreamSink &sink, const std::string &bytes) {
  if (write_all(sink.out, bytes) && std::fflush(sink.out) == 0) return true;
  sink.write_failed = true;
  sink.write_errno = errno;
  return false;
}

// Returns nonzero when encoding or writing fails, which stops the synthesis. Samples are counted
// only after both succeed.
int write_stream_chunk(const float *samples, int n_samples, void *user_data) {
  auto *sink = static_cast<StreamSink *>(user_data);
  std::string bytes;
  if (!sink->encoder->write(samples, static_cast<size_t>(n_samples), bytes)) return 1;
  // The encoder may hold samples back and produce no bytes yet; then there is nothing to write.
  if (!bytes.empty() && !flush_bytes(*sink, bytes)) return 1;
  sink->samples += n_samples;
  return 0;
}

int speak_to_stdout(vclone_model *model, const std::string &text, const SayArgs &args,
                    const vclone_voice *voice, const vclone_options &options, AudioFormat format) {
  std::string error;
  std::unique_ptr<AudioEncoder> encoder =
      AudioEncoder::create(format, vclone_sample_rate(), true, error);
  if (!encoder) {
    std::fprintf(stderr, "vclone: %s\n", error.c_str());
    return kFailureExit;
  }
  StreamSink sink;
  sink.encoder = encoder.get();
  const int status = vclone_speak_stream(model, text.c_str(), args.language.c_str(), voice,
                                         &options, write_stream_chunk, &sink);
  // The codec's last bytes (the last Ogg page, MP3 or FLAC frame) come at finish.
  std::string tail;
  // finish runs only when synthesis returned 0. A failed tail write sets write_failed, which is
  // checked next.
  if (status == 0 && encoder->finish(tail)) flush_bytes(sink, tail);
  // A failed write is reported first: the callback's nonzero return also ends vclone_speak_stream,
  // and the write error is the cause worth naming.
  if (sink.write_failed) {
    std::fprintf(stderr, "vclone: cannot write to standard output: %s; stopped\n",
                 std::strerror(sink.write_errno));
    return kFailureExit;
  }
  if (!encoder->error().empty()) {
    std::fprintf(stderr, "vclone: %s\n", encoder->error().c_str());
    return kFailureExit;
  }
  // Only a negative status is reported as the library's failure here.
  if (status < 0) return report_failure("cannot speak");
  // Seconds are samples divided by the sample rate; 48000 samples at a rate of 24000 would print
  // 2.00 s.
  say_note("streamed %.2f s of audio", static_cast<double>(sink.samples) / vclone_sample_rate());
  return 0;
}

int speak_to_file(vclone_model *model, const std::string &text, const SayArgs &args,
                  const vclone_voice *voice, const vclone_options &options, AudioFormat format) {
  int32_t n_samples = 0;
  // The whole audio is held in memory and freed with std::free once it is encoded.
  float *samples =
      vclone_speak(model, text.c_str(), args.language.c_str(), voice, &options, &n_samples);
  if (!samples) return report_failure("cannot speak");
  std::string error;
  const std::string bytes =
      encode_whole(format, samples, static_cast<size_t>(n_samples), vclone_sample_rate(), error);
  std::free(samples);
  if (!error.empty()) {
    std::fprintf(stderr, "vclone: %s\n", error.c_str());
    return kFailureExit;
  }
  FILE *file = std::fopen(args.out_path.c_str(), "wb");
  const bool written = file && write_all(file, bytes);
  // Kept before fclose, which may change errno.
  const int saved_errno = errno;
  // A close failure is reported only when the write succeeded, because buffered data may fail only
  // at close (e.g. a full disk). If the write already failed, the next branch reports its saved
  // errno.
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
           static_cast<double>(n_samples) / vclone_sample_rate());
  return 0;
}

int run_say(const SayArgs &args) {
  // Arguments first, cheapest first; the model is loaded only when all pass.
  const vclone_options options = checked_options(args);
  const vclone_load_options load_options = checked_load_options(args.model);
  // One voice source is required: a recording or voice files.
  if (args.ref_path.empty() && args.voices.empty()) fail_usage("give --ref WAV or --voice FILE");
  if (!args.ref_path.empty()) require_readable("--ref", args.ref_path);
  const std::vector<WeightedVoice> given = checked_voices(args.voices);
  if (!args.lexicon_path.empty()) require_readable("--lexicon", args.lexicon_path);
  // "-" streams to standard output, so the folder check is skipped.
  const bool to_stdout = args.out_path == "-";
  if (!to_stdout) require_writable_folder("--out", args.out_path);
  const AudioFormat format = checked_format(args);
  // The language is checked before the text is read, so a wrong code is refused without waiting on
  // piped input.
  require_language(vocabulary_of(args.model), args.language);
  const std::string text = text_to_speak(args);
  // Text that is_blank_text counts as blank is refused before the load.
  if (is_blank_text(text)) fail_usage("the text is empty");

  // Voice files are read before the load too: a broken one costs nothing.
  VoiceFiles files;
  std::string failed;
  if (!read_voices(given, files, failed))
    return report_failure(("cannot read the voice " + failed).c_str());
  ModelHandle model;
  if (!load_model(args.model, load_options, model)) return report_failure("cannot load the model");
  // The lexicon is loaded onto the model, so it needs the model first; its file was already
  // checked for readability.
  if (!args.lexicon_path.empty() &&
      vclone_model_load_lexicon(model.model, args.lexicon_path.c_str()) != 0)
    return report_failure("cannot load the lexicon");
  VoiceHandle voice;
  const std::string voice_failure = make_voice(model.model, args.ref_path, files, voice);
  if (!voice_failure.empty()) return report_failure(voice_failure.c_str());
  return to_stdout ? speak_to_stdout(model.model, text, args, voice.voice, options, format)
                   : speak_to_file(model.model, text, args, voice.voice, options, format);
}

// ---- Command line ---------------------------------------------------------

const char *kSubcommands[] = {"say",     "voice", "languages", "normalize",
                              "inspect", "serve", "wyoming",   "prepare"};

// CLI11 calls a stray word "not expected"; a mistyped subcommand deserves
// its own message.
bool is_unknown_subcommand(int argc, char **argv) {
  // A first argument starting with '-' (such as --help or --version) is left to CLI11, as is a
  // missing subcommand.
  if (argc < 2 || argv[1][0] == '-') return false;
  for (const char *name : kSubcommands)
    if (std::strcmp(argv[1], name) == 0) return false;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // A closed pipe shows up as a failed write, which stops the synthesis.
  signal(SIGPIPE, SIG_IGN);
  // Set before any library call, so messages from the load go to standard error under the quiet
  // rule.
  vclone_log_set(log_to_stderr, nullptr);

  CLI::App app("vclone: speak a text in the voice of a short reference recording", "vclone");
  app.set_version_flag("--version", std::string(vclone_version()));
  // Exactly one subcommand is required, so the dispatch below handles one.
  app.require_subcommand(1);

  SayArgs say_args;
  auto *say = app.add_subcommand("say", "speak a text to an audio file or standard output");
  add_say_options(*say, say_args);
  // Kept to ask, after parsing, whether TEXT was given at all.
  auto *text_option = say->get_option("TEXT");

  VoiceArgs voice_args;
  auto *voice = app.add_subcommand(
      "voice", "make a voice file from a reference recording, or mix voice files into one");
  add_model_options(*voice, voice_args.model);
  auto *voice_ref = voice->add_option("--ref", voice_args.ref_path, "reference recording (WAV)");
  auto *voice_mix = voice->add_option("--voice", voice_args.voices,
                                      "voice file to mix, FILE or FILE:WEIGHT (a missing weight "
                                      "is 1); repeat it for each voice");
  voice_mix->allow_extra_args(false);
  // CLI11 refuses --ref and --voice together for voice as for say.
  voice_ref->excludes(voice_mix);
  voice->add_option("--out", voice_args.out_path, "voice file to write")->required();

  std::string languages_vocab;
  auto *languages = app.add_subcommand("languages", "list the language codes of a vocabulary");
  languages->add_option("--vocab", languages_vocab, "vocabulary JSON")->required();

  std::string normalize_language = "en", normalize_text;
  auto *normalize = app.add_subcommand("normalize",
                                       "print a text as it is spoken: numbers, dates, "
                                       "money and abbreviations as words");
  normalize->add_option("--language", normalize_language, "language code; en");
  auto *normalize_text_option =
      normalize->add_option("TEXT", normalize_text, "text; standard input when absent or -");

  std::string inspect_path;
  bool inspect_list = false;
  auto *inspect =
      app.add_subcommand("inspect", "count (and list) the tensors of an archive or voice file");
  inspect->add_option("ARCHIVE", inspect_path, "weight archive or voice file")->required();
  inspect->add_flag("--list", inspect_list, "print every tensor's name and shape");

  PrepareArgs prepare_args;
  auto *prepare =
      app.add_subcommand("prepare", "write a prepared model that loads by mapping, or verify one");
  add_prepare_options(*prepare, prepare_args);

  ServeOptions serve_options;
  auto *serve = app.add_subcommand("serve", "serve speech over HTTP");
  add_serve_options(*serve, serve_options);

  WyomingOptions wyoming_options;
  auto *wyoming =
      app.add_subcommand("wyoming", "serve speech to Home Assistant over the Wyoming protocol");
  add_wyoming_options(*wyoming, wyoming_options);

  // Checked before parsing, so a mistyped subcommand gets its own message and the list of valid
  // names.
  if (is_unknown_subcommand(argc, argv)) {
    std::fprintf(stderr,
                 "vclone: unknown subcommand '%s' (say, voice, languages, normalize, inspect, "
                 "serve, wyoming, prepare)\n"
                 "Run with --help for more information.\n",
                 argv[1]);
    return kUsageExit;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // Exit code 0 marks --help and --version. app.exit prints their text and returns that code.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help and --version, on standard output
    std::fprintf(stderr, "vclone: %s\nRun with --help for more information.\n", e.what());
    return kUsageExit;
  }

  try {
    if (say->parsed()) {
      // count() tells an absent TEXT from an empty one, which text_to_speak needs.
      say_args.text_given = text_option->count() > 0;
      return run_say(say_args);
    }
    if (voice->parsed()) return run_voice(voice_args);
    if (languages->parsed()) return run_languages(languages_vocab);
    if (normalize->parsed())
      return run_normalize(normalize_language, normalize_text, normalize_text_option->count() > 0);
    if (inspect->parsed()) return run_inspect(inspect_path, inspect_list);
    if (serve->parsed()) return run_serve(serve_options);
    if (wyoming->parsed()) return run_wyoming(wyoming_options);
    if (prepare->parsed()) return run_prepare(prepare_args);
  } catch (const UsageError &e) {
    std::fprintf(stderr, "vclone: %s\n", e.message.c_str());
    return kUsageExit;
  }
  // Reached only when no subcommand branch above matched.
  return kUsageExit;
}
