/*
 * Command-line validators and flags shared by the servers. A numeric library option is checked by
 * setting that one value on the library's defaults and calling the library's own check, so the
 * accepted ranges and the error texts are the library's. Precision, level and format names are
 * checked with the same lookups that later read them. add_server_options registers the flags, and
 * make_server_log builds the log from them.
 */
#include "common/server_options.h"

#include "common/option_fields.h"
#include "vclone.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// CLI11 treats an empty string from a validator as success and any other string as the error
// message; names also serves as the description shown in help.
CLI::Validator named(bool (*known)(const std::string &), const char *names) {
  return CLI::Validator(
      [known, names](std::string &text) {
        return known(text) ? std::string() : std::string("takes ") + names + ", not '" + text + "'";
      },
      names);
}

// The number text holds, or NaN.
double number_in(const std::string &text) {
  // The value counts only if strtod consumed the whole non-empty text, so "12x" and "" give NaN.
  // "inf" and "nan" still parse, and the callers' isfinite check rejects them.
  char *end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return !text.empty() && end && *end == '\0' ? value : std::nan("");
}

}  // namespace

CLI::Validator library_option(const char *field) {
  return CLI::Validator(
      [field](std::string &text) -> std::string {
        // The field is looked up on each check; a name missing from the table makes every value
        // fail with "takes a number".
        const OptionField *known = option_field(field);
        const double value = number_in(text);
        // A whole field also needs an integral value within kLargestWholeOption before the int32_t
        // cast, so 3.5 or 2e9 for top_k is refused here.
        if (!known || !std::isfinite(value) ||
            (known->whole && (value != std::floor(value) || std::fabs(value) > kLargestWholeOption)))
          return known && known->whole ? "takes a whole number" : "takes a number";
        vclone_options options = vclone_default_options();
        known->set(options, value);
        // Only this field differs from the defaults, so a failure is about this value.
        return vclone_options_check(nullptr, &options) == 0 ? "" : vclone_get_last_error();
      },
      "N");
}

CLI::Validator library_load_option(const char *field) {
  // Any field name other than "n_threads" checks max_parallel.
  const bool threads = std::strcmp(field, "n_threads") == 0;
  return CLI::Validator(
      [threads](std::string &text) -> std::string {
        const double value = number_in(text);
        // 1 << 20 is 1048576, which keeps the int32_t cast in range.
        if (!std::isfinite(value) || value != std::floor(value) || std::fabs(value) > 1 << 20)
          return "takes a whole number";
        vclone_load_options options = vclone_default_load_options();
        if (threads) options.n_threads = static_cast<int32_t>(value);
        else if (value != 0) options.max_parallel = static_cast<int32_t>(value);
        return vclone_load_options_check(&options) == 0 ? "" : vclone_get_last_error();
      },
      "N");
}

bool precision_from_name(const std::string &name, int32_t &precision) {
  // Indices from 0 are tried until vclone_precision_name returns null, and the matching index
  // becomes the value.
  for (int32_t value = 0; const char *known = vclone_precision_name(value); value++)
    if (name == known) {
      precision = value;
      return true;
    }
  return false;
}

std::string precision_names() {
  std::string names;
  for (int32_t value = 0; const char *known = vclone_precision_name(value); value++) {
    // With three names a, b and c, this builds "a, b or c".
    const bool last = vclone_precision_name(value + 1) == nullptr;
    names += (value == 0 ? "" : last ? " or " : ", ") + std::string(known);
  }
  return names;
}

void add_server_options(CLI::App &command, ServerOptions &options, ServerKind kind) {
  const bool http = kind == ServerKind::kHttp;
  command.add_option("--model", options.model_path, "weight archive or prepared model")->required();
  command.add_option("--vocab", options.vocab_path,
                     "vocabulary JSON (a prepared model has its own)");
  CLI::Option *voices =
      command.add_option("--voices", options.voices_dir,
                         http ? "folder of voice files (<id>.vcv), made when missing"
                              : "folder of voice files (<name>.vcv, made by `vclone voice`)");
  // Only the non-HTTP kind requires the folder and checks that it exists; the HTTP kind shows its
  // default in help instead.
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
          "PRECISION"));
  command.add_option("--threads", options.threads, "compute threads; 0 = every core")
      ->capture_default_str()
      ->check(library_load_option("n_threads"));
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

// The lookups' results are ignored, so an unknown name keeps the info and text defaults. The
// ServerLog, which holds a mutex, is returned as a prvalue and is never moved.
ServerLog make_server_log(const char *program, const ServerOptions &options) {
  LogLevel level = LogLevel::kInfo;
  LogFormat format = LogFormat::kText;
  log_level_from_name(options.log_level, level);
  log_format_from_name(options.log_format, format);
  return ServerLog(program, level, format);
}
