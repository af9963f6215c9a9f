// The options `vclone serve` and `vclone wyoming` share, declared once: the
// model and how it is loaded, the voices, the logs and the drain at stop.
#pragma once

#include "common/server_log.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

struct ServerOptions {
  std::string model_path;
  std::string vocab_path;  // empty: the prepared model's own
  std::string voices_dir;
  std::string precision = "f32";
  int threads = 0;
  std::string default_voice;
  std::string log_level = "info";
  std::string log_format = "text";
  double drain_seconds = 30;  // after a stop signal, for the work in progress
};

// Which server declares them: the voices folder and the default voice mean
// slightly different things to each.
enum class ServerKind { kHttp, kWyoming };

// Declares the shared options on a server's subcommand.
void add_server_options(CLI::App &command, ServerOptions &options, ServerKind kind);

// A precision by the library's name for it (vclone_precision_name). False
// for another name.
bool precision_from_name(const std::string &name, int32_t &precision);
// "f32, bf16 or int8", for messages and help texts, from the library.
std::string precision_names();

// Validators that ask the library whether a number may stand in a field of
// vclone_options ("max_codes") or vclone_load_options ("n_threads",
// "max_parallel"; 0 there keeps the library's default), so that no command
// keeps ranges of its own.
CLI::Validator library_option(const char *field);
CLI::Validator library_load_option(const char *field);

// The server's log as the options ask (checked by add_server_options).
ServerLog make_server_log(const char *program, const ServerOptions &options);
