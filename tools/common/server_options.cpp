#include "common/server_options.h"

#include "vclone.h"

namespace {

struct PrecisionName {
  const char *name;
  int32_t value;
};

const PrecisionName kPrecisions[] = {{"f32", VCLONE_PRECISION_F32},
                                     {"bf16", VCLONE_PRECISION_BF16},
                                     {"int8", VCLONE_PRECISION_INT8}};

CLI::Validator named(bool (*known)(const std::string &), const char *names) {
  return CLI::Validator(
      [known, names](std::string &text) {
        return known(text) ? std::string() : std::string("takes ") + names + ", not '" + text + "'";
      },
      names);
}

}  // namespace

bool precision_from_name(const std::string &name, int32_t &precision) {
  for (const PrecisionName &entry : kPrecisions)
    if (name == entry.name) {
      precision = entry.value;
      return true;
    }
  return false;
}

const char *precision_names() { return "f32, bf16 or int8"; }

void add_server_options(CLI::App &command, ServerOptions &options, ServerKind kind) {
  const bool http = kind == ServerKind::kHttp;
  command.add_option("--model", options.model_path, "weight archive or prepared model")->required();
  command.add_option("--vocab", options.vocab_path,
                     "vocabulary JSON (a prepared model has its own)");
  CLI::Option *voices =
      command.add_option("--voices", options.voices_dir,
                         http ? "folder of voice files (<id>.vcv), made when missing"
                              : "folder of voice files (<name>.vcv, made by `vclone voice`)");
  if (http)
    voices->capture_default_str();
  else
    voices->required()->check(CLI::ExistingDirectory);
  command.add_option("--default-voice", options.default_voice,
                     http ? "voice (an id of the voices folder) that answers the API's built-in "
                            "names: alloy, ash, ..."
                          : "voice for requests that name none [the first voice of the folder]");
  command
      .add_option("--precision", options.precision,
                  std::string("decoder weights: ") + precision_names())
      ->capture_default_str()
      ->check(named(
          [](const std::string &name) {
            int32_t precision;
            return precision_from_name(name, precision);
          },
          "f32|bf16|int8"));
  command.add_option("--threads", options.threads, "compute threads; 0 = every core")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  command
      .add_option("--log-level", options.log_level,
                  "least severe lines printed: debug, info (a line per request), warn or error")
      ->capture_default_str()
      ->check(named(
          [](const std::string &name) {
            LogLevel level;
            return log_level_from_name(name, level);
          },
          "debug|info|warn|error"));
  command
      .add_option("--log-format", options.log_format,
                  "text, or json: one object per line with time, level and msg")
      ->capture_default_str()
      ->check(named(
          [](const std::string &name) {
            LogFormat format;
            return log_format_from_name(name, format);
          },
          "text|json"));
  command
      .add_option("--drain-seconds", options.drain_seconds,
                  http ? "after SIGTERM or SIGINT, seconds to finish the requests in progress "
                         "while new speech is refused; what is left then is stopped"
                       : "after SIGTERM or SIGINT, seconds to finish the syntheses in progress; "
                         "what is left then is stopped")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
}

ServerLog make_server_log(const char *program, const ServerOptions &options) {
  LogLevel level = LogLevel::kInfo;
  LogFormat format = LogFormat::kText;
  log_level_from_name(options.log_level, level);
  log_format_from_name(options.log_format, format);
  return ServerLog(program, level, format);
}
