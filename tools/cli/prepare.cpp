/*
 * Wires the `prepare` subcommand. Its flags fill a PrepareArgs, and run_prepare does one of two
 * things: with --verify it checks an existing prepared model, otherwise it writes a new one from
 * --model, --vocab and --precision to --out. Every argument is checked before the library is
 * called, so a refused invocation does no model work.
 */
#include "cli/cli.h"

#include "common/server_options.h"

#include <cstdio>

namespace cli {


void add_prepare_options(CLI::App &command, PrepareArgs &args) {
  command.add_option("--model", args.model_path, "weight archive");
  command.add_option("--vocab", args.vocab_path, "vocabulary JSON");
  command.add_option("--precision", args.precision, "decoder weights: " + precision_names() + " [f32]");
  command.add_option("--out", args.out_path, "prepared model to write");
  command.add_option("--verify", args.verify_path,
                     "read every byte of a prepared model and check it");
  // --quiet sets the process-wide g_quiet rather than a field of args, so it also silences the
  // notes of helpers that run later.
  command.add_flag("--quiet", g_quiet, "print only warnings and errors");
}

int run_prepare(const PrepareArgs &args) {
  // A non-empty --verify decides the mode by itself. Giving --model or --out as well is a usage
  // error, not quietly ignored.
  if (!args.verify_path.empty()) {
    if (!args.model_path.empty() || !args.out_path.empty())
      fail_usage("--verify takes no --model or --out");
    require_readable("--verify", args.verify_path);
    if (vclone_model_verify(args.verify_path.c_str()) != 0)
      return report_failure("verification failed");
    std::printf("%s: sound\n", args.verify_path.c_str());
    return 0;
  }
  if (args.model_path.empty() || args.vocab_path.empty() || args.out_path.empty())
    fail_usage("prepare needs --model, --vocab and --out (or --verify FILE)");
  // The precision name is turned into the library's number before any file is touched, so a
  // mistyped name is refused first.
  const int32_t precision = parse_precision(args.precision);
  require_readable("--model", args.model_path);
  require_readable("--vocab", args.vocab_path);
  require_writable_folder("--out", args.out_path);
  if (vclone_model_prepare(args.model_path.c_str(), args.vocab_path.c_str(), precision,
                           args.out_path.c_str()) != 0)
    return report_failure("cannot prepare the model");
  return 0;
}

}  // namespace cli
