// vclone: the command-line program, built on the public header alone; one
// file per subcommand beside this one (the servers' in serve/ and wyoming/).
//
// Everything that can be refused without the model (numbers, files, folders,
// the language, the text) is checked before the 2-10 s load, so a typo costs
// nothing. Usage errors exit with 2, failures after the checks with 1.
#include "cli/cli.h"
#include "serve/serve.h"
#include "wyoming/wyoming.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

using namespace cli;

namespace {

const char *kSubcommands[] = {"say",     "voice", "languages", "normalize",
                              "inspect", "serve", "wyoming",   "prepare"};

// CLI11 calls a stray word "not expected"; a mistyped subcommand deserves
// its own message.
bool is_unknown_subcommand(int argc, char **argv) {
  if (argc < 2 || argv[1][0] == '-') return false;
  for (const char *name : kSubcommands)
    if (std::strcmp(argv[1], name) == 0) return false;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // A closed pipe shows up as a failed write, which stops the synthesis.
  signal(SIGPIPE, SIG_IGN);
  vclone_log_set(log_to_stderr, nullptr);

  CLI::App app("vclone: speak a text in the voice of a short reference recording", "vclone");
  app.set_version_flag("--version", std::string(vclone_version()));
  app.require_subcommand(1);

  SayArgs say_args;
  auto *say = app.add_subcommand("say", "speak a text to an audio file or standard output");
  add_say_options(*say, say_args);
  auto *text_option = say->get_option("TEXT");

  VoiceArgs voice_args;
  auto *voice = app.add_subcommand(
      "voice", "make a voice file from a reference recording, or mix voice files into one");
  add_voice_options(*voice, voice_args);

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
    if (e.get_exit_code() == 0) return app.exit(e);  // --help and --version, on standard output
    std::fprintf(stderr, "vclone: %s\nRun with --help for more information.\n", e.what());
    return kUsageExit;
  }

  try {
    if (say->parsed()) {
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
  return kUsageExit;
}
