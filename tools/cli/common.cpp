/*
 * Shared helpers for the command-line subcommands. Bad numbers, paths and voice weights become a
 * thrown UsageError through fail_usage. Library log lines and the program's own notes go to
 * standard error, filtered by g_quiet. Models and voices are loaded in a fixed order:
 * read_voices_and_load reads the voice files before the model, then make_voice builds the one
 * voice from those files or from a reference recording. Failures after argument checking are
 * printed once, from vclone_get_last_error, by report_failure.
 */
#include "cli/cli.h"

#include "common/server_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace cli {

// Throws instead of returning, so the caller's following lines run only on accepted input.
void fail_usage(const std::string &message) { throw UsageError{message}; }

// ---- Numbers --------------------------------------------------------------

bool parse_digits(const std::string &text, unsigned long long &value) {
  // Digits are checked first because strtoull alone accepts leading spaces and a sign ("-1" wraps
  // to a huge value) and stops at trailing text. After this check, "" and "1.5" give false and
  // "007" gives 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull sets errno only on failure, so it is cleared first; after the digit check, only
  // overflow (ERANGE) can set it.
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

uint64_t parse_seed(const std::string &text) {
  unsigned long long value = 0;
  // VCLONE_NO_SEED itself is refused, so the accepted range is 0 through VCLONE_NO_SEED - 1, as
  // the message says.
  if (!parse_digits(text, value) || value == VCLONE_NO_SEED)
    fail_usage("--seed takes a whole number from 0 to " + std::to_string(VCLONE_NO_SEED - 1) +
               ", not '" + text + "'");
  return value;
}

// The library says how many threads this process may use.
int32_t parse_threads(const std::string &text) {
  // An empty text means the option was not given; 0 is returned, which the option's help calls all
  // cores.
  if (text.empty()) return 0;
  unsigned long long value = 0;
  // The 1<<20 cap keeps the cast to int32_t from changing the value; the library check below
  // decides the real upper bound and supplies its error text.
  if (!parse_digits(text, value) || value > 1u << 20)
    fail_usage("--threads takes a whole number, not '" + text + "'");
  vclone_load_options options = vclone_default_load_options();
  options.n_threads = static_cast<int32_t>(value);
  if (vclone_load_options_check(&options) != 0)
    fail_usage(std::string("--threads: ") + vclone_get_last_error());
  return options.n_threads;
}

int32_t parse_precision(const std::string &name) {
  int32_t precision = VCLONE_PRECISION_F32;
  if (!precision_from_name(name, precision))
    fail_usage(std::string("--precision takes ") + precision_names() + ", not '" + name + "'");
  return precision;
}

// ---- Files ----------------------------------------------------------------

void require_readable(const std::string &option, const std::string &path) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) fail_usage(option + " " + path + ": " + std::strerror(errno));
  std::fclose(file);
}

// "out.wav" gives ".", "/out.wav" gives "/", and "a/b/out.wav" gives "a/b".
std::string folder_of(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void require_writable_folder(const std::string &option, const std::string &path) {
  struct stat status;
  // Refuses an empty name, a trailing slash, or a path that is already a folder.
  if (path.empty() || path.back() == '/' ||
      (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)))
    fail_usage(option + " needs a file name, not the folder '" + path + "'");
  const std::string folder = folder_of(path);
  // A folder that does not exist passes this check; access then fails and errno gives the reason.
  if (stat(folder.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
    fail_usage(option + " " + path + ": " + folder + " is not a folder");
  if (access(folder.c_str(), W_OK) != 0)
    fail_usage(option + " " + path + ": cannot write in " + folder + ": " + std::strerror(errno));
}

bool write_all(FILE *file, const std::string &bytes) {
  // A short write returns false; an empty string writes nothing and returns true.
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// ---- Library output -------------------------------------------------------

bool g_quiet = false;  // --quiet

// Library lines go to standard error, never to standard output (which may
// carry the WAV stream). Error lines are left out: the program reports each
// failure once, from vclone_get_last_error. Quiet keeps only warnings.
void log_to_stderr(int32_t level, const char *line, void *) {
  if (level == VCLONE_LOG_ERROR) return;
  // This relies on levels below VCLONE_LOG_WARN being the less severe ones.
  if (g_quiet && level < VCLONE_LOG_WARN) return;
  std::fprintf(stderr, "%s\n", line);
}

void say_note(const char *format, ...) {
  if (g_quiet) return;
  va_list args;
  va_start(args, format);
  // The prefix and the newline are added here, so format strings carry neither.
  std::fputs("vclone: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

int report_failure(const char *what) {
  const char *message = vclone_get_last_error();
  // A null message falls back to "unknown error".
  std::fprintf(stderr, "vclone: %s: %s\n", what, message ? message : "unknown error");
  return kFailureExit;
}

// ---- Model and voice ------------------------------------------------------


void add_model_options(CLI::App &command, ModelArgs &args) {
  command.add_option("--model", args.model_path, "weight archive or prepared model")->required();
  command.add_option("--vocab", args.vocab_path, "vocabulary JSON (a prepared model has its own)");
  command.add_option("--threads", args.threads,
                     "compute threads, 1 .. the cores this process may use; 0 (all, the default)");
  command.add_option("--precision", args.precision, "decoder weights: " + precision_names() + " [f32]");
  // The flag sets the global g_quiet directly, which log_to_stderr and say_note read.
  command.add_flag("--quiet", g_quiet, "print only warnings and errors");
}

vclone_load_options checked_load_options(const ModelArgs &args) {
  vclone_load_options options = vclone_default_load_options();
  // The checks run in order (threads, precision, then the model file), and the first refusal
  // throws.
  options.n_threads = parse_threads(args.threads);
  options.precision = parse_precision(args.precision);
  require_readable("--model", args.model_path);
  return options;
}



// A prepared model embeds its vocabulary, so --vocab may be left out.
std::string vocabulary_of(const ModelArgs &args) {
  // Without --vocab, the model path itself is read as the vocabulary.
  return args.vocab_path.empty() ? args.model_path : args.vocab_path;
}


// A weight as written after a voice's ':' (digits first, nothing after), or
// false when the text is no number and so part of the path.
bool parse_weight(const std::string &text, double &value) {
  // Text starting with a letter, such as "nan" or "/x" in "C:/x", stays part of the path. "1e3"
  // gives 1000; "2x" gives false because strtod stops before the end.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.' ||
                        text[0] == '-' || text[0] == '+'))
    return false;
  char *end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end && *end == '\0';
}

std::vector<WeightedVoice> checked_voices(const std::vector<std::string> &given) {
  std::vector<WeightedVoice> voices;
  for (const std::string &text : given) {
    WeightedVoice voice{text, 1};
    // The last colon is taken, and a colon at position 0 is not split, so ":2" names a file called
    // ":2".
    const size_t colon = text.rfind(':');
    double weight = 0;
    if (colon != std::string::npos && colon > 0 && parse_weight(text.substr(colon + 1), weight)) {
      // As the library will hold it: a weight too small or large for a float is refused here.
      const auto narrowed = static_cast<float>(weight);
      // 1e40 narrows to infinity and 1e-50 to zero, and both are refused, as are negative values
      // and NaN.
      if (!std::isfinite(narrowed) || !(narrowed > 0))
        fail_usage("--voice " + text +
                   ": the weight after ':' must be a number above zero that a float holds");
      voice = {text.substr(0, colon), narrowed};
    }
    require_readable("--voice", voice.path);
    voices.push_back(voice);
  }
  return voices;
}


bool read_voices(const std::vector<WeightedVoice> &given, VoiceFiles &files, std::string &failed) {
  for (const WeightedVoice &voice : given) {
    // On failure, the voices already read stay in files, and the VoiceFiles destructor frees them.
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
  // A single voice is moved out of files and its weight is ignored. The clear stops the VoiceFiles
  // destructor from freeing the voice now held by the caller.
  if (files.voices.size() == 1) {
    vclone_voice *only = files.voices.front();
    files.voices.clear();
    return only;
  }
  // files still holds the input voices here, so its destructor frees them.
  return vclone_voice_mix(model, files.voices.data(), files.weights.data(),
                          static_cast<int32_t>(files.voices.size()));
}

// The voice of a reference recording, or of the voice files given (none:
// the recording). Empty, or what could not be done.
std::string make_voice(vclone_model *model, const std::string &ref_path, VoiceFiles &files,
                       VoiceHandle &voice) {
  if (files.voices.empty()) {
    voice.voice = vclone_voice_from_wav(model, ref_path.c_str());
    return voice.voice ? "" : "cannot make a voice from " + ref_path;
  }
  voice.voice = mixed_voice(model, files);
  return voice.voice ? "" : "cannot mix the voices";
}

bool load_model(const ModelArgs &args, const vclone_load_options &options, ModelHandle &handle) {
  // An empty --vocab is passed as null, leaving the vocabulary to the model file.
  handle.model =
      vclone_model_load(args.model_path.c_str(),
                        args.vocab_path.empty() ? nullptr : args.vocab_path.c_str(), &options);
  return handle.model != nullptr;
}

int read_voices_and_load(const ModelArgs &args, const vclone_load_options &options,
                         const std::vector<WeightedVoice> &given, VoiceFiles &files,
                         ModelHandle &model) {
  std::string failed;
  if (!read_voices(given, files, failed))
    return report_failure(("cannot read the voice " + failed).c_str());
  if (!load_model(args, options, model)) return report_failure("cannot load the model");
  return 0;
}

// ---- languages ------------------------------------------------------------

std::vector<std::string> vocabulary_languages(const std::string &vocab_path) {
  // The joined codes are split on whitespace below, and the string is released with std::free.
  char *joined = vclone_vocab_languages(vocab_path.c_str());
  if (!joined) {
    const char *message = vclone_get_last_error();
    // fail_usage throws, so a null string never reaches the istringstream.
    fail_usage("--vocab " + vocab_path + ": " + (message ? message : "cannot read it"));
  }
  std::vector<std::string> codes;
  std::istringstream words(joined);
  for (std::string code; words >> code;) codes.push_back(code);
  std::free(joined);
  return codes;
}

int run_languages(const std::string &vocab_path) {
  // Prints one code per line on standard output.
  for (const std::string &code : vocabulary_languages(vocab_path))
    std::printf("%s\n", code.c_str());
  return 0;
}

}  // namespace cli
