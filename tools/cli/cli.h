// What the subcommands of the command-line program share: usage errors,
// numbers, files, the library's log, the model and voice options, and each
// subcommand's arguments and entry point. Built on the public header alone.
#pragma once

#include "vclone.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// A refusal of the arguments: printed as "vclone: <message>", exit code 2.
struct UsageError {
  std::string message;
};

constexpr int kUsageExit = 2;
constexpr int kFailureExit = 1;

[[noreturn]] void fail_usage(const std::string &message);

// ---- Numbers and files ----------------------------------------------------

// A whole number written in plain digits: no sign, no spaces, no fraction.
bool parse_digits(const std::string &text, unsigned long long &value);
uint64_t parse_seed(const std::string &text);
int32_t parse_threads(const std::string &text);
int32_t parse_precision(const std::string &name);
void require_readable(const std::string &option, const std::string &path);
void require_writable_folder(const std::string &option, const std::string &path);
bool write_all(FILE *file, const std::string &bytes);

// ---- The library's log and the program's notes ----------------------------

extern bool g_quiet;  // --quiet
void log_to_stderr(int32_t level, const char *line, void *);
void say_note(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Prints "vclone: <what>: <the library's message>"; returns kFailureExit.
int report_failure(const char *what);

// ---- Model and voice ------------------------------------------------------

struct ModelArgs {
  std::string model_path;
  std::string vocab_path;
  std::string threads;
  std::string precision = "f32";
};

void add_model_options(CLI::App &command, ModelArgs &args);
vclone_load_options checked_load_options(const ModelArgs &args);

struct ModelHandle {
  vclone_model *model = nullptr;
  ~ModelHandle() { vclone_model_free(model); }
};

struct VoiceHandle {
  vclone_voice *voice = nullptr;
  ~VoiceHandle() { vclone_voice_free(voice); }
};

// A prepared model embeds its vocabulary, so --vocab may be left out.
std::string vocabulary_of(const ModelArgs &args);
// The vocabulary's language codes; a usage error when it cannot be read.
std::vector<std::string> vocabulary_languages(const std::string &vocab_path);

// Voice files named on the command line, each with its weight in a mix:
// "PATH" or "PATH:WEIGHT". Only a number after the last ':' is a weight, so
// a path with a ':' in it still names its file.
struct WeightedVoice {
  std::string path;
  float weight = 1;
};

std::vector<WeightedVoice> checked_voices(const std::vector<std::string> &given);

// The voices read from their files, released together.
struct VoiceFiles {
  std::vector<vclone_voice *> voices;
  std::vector<float> weights;
  ~VoiceFiles() {
    for (vclone_voice *voice : voices) vclone_voice_free(voice);
  }
};

bool read_voices(const std::vector<WeightedVoice> &given, VoiceFiles &files, std::string &failed);
// The voice of a reference recording, or of the voice files given (none:
// the recording). Empty, or what could not be done.
std::string make_voice(vclone_model *model, const std::string &ref_path, VoiceFiles &files,
                       VoiceHandle &voice);
bool load_model(const ModelArgs &args, const vclone_load_options &options, ModelHandle &handle);
// Reads the voice files (a broken one costs no load), then loads the model:
// 0, or the failure reported and its exit code.
int read_voices_and_load(const ModelArgs &args, const vclone_load_options &options,
                         const std::vector<WeightedVoice> &given, VoiceFiles &files,
                         ModelHandle &model);

// ---- The subcommands ------------------------------------------------------

struct SayArgs {
  ModelArgs model;
  std::string ref_path;
  std::vector<std::string> voices;  // PATH[:WEIGHT] each; several are mixed
  std::string out_path;
  std::string language = "en";
  std::string format;
  std::string text;
  bool text_given = false;
  bool live = false;
  bool no_split = false;
  bool no_normalize = false;
  bool ssml = false;
  std::string lexicon_path;
  std::string captions_path, words_path;  // word timings, when given
  std::string temperature, top_k, top_p, repetition_penalty, seed, speed, max_codes, pause;
};

void add_say_options(CLI::App &say, SayArgs &args);
int run_say(const SayArgs &args);

struct VoiceArgs {
  ModelArgs model;
  std::string ref_path;
  std::vector<std::string> voices;  // PATH[:WEIGHT] each, to mix
  std::string out_path;
};

void add_voice_options(CLI::App &voice, VoiceArgs &args);
int run_voice(const VoiceArgs &args);

struct PrepareArgs {
  std::string model_path;
  std::string vocab_path;
  std::string precision = "f32";
  std::string out_path;
  std::string verify_path;
};

void add_prepare_options(CLI::App &command, PrepareArgs &args);
int run_prepare(const PrepareArgs &args);

int run_languages(const std::string &vocab_path);
int run_normalize(const std::string &language, const std::string &given, bool text_given);
int run_inspect(const std::string &path, bool list);

}  // namespace cli
