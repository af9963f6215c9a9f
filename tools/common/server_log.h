// What the servers print: one line per event on standard error, at or above
// a chosen level, as text for a terminal or as one JSON object per line for
// a log collector. The library's own lines come through the same log.
//
// Clients choose texts, voice names and paths; none of it reaches a line
// unescaped, so a client cannot forge a line or break one in two.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

enum class LogLevel { kDebug, kInfo, kWarn, kError };
enum class LogFormat { kText, kJson };

// "debug", "info", "warn", "error"; "text", "json". False for other names.
bool log_level_from_name(const std::string &name, LogLevel &level);
bool log_format_from_name(const std::string &name, LogFormat &format);
const char *log_level_name(LogLevel level);

// The fields of a request's line. A field a request does not have (the
// voice of GET /v1/voices, the audio of a refused request) stays empty and
// is written as null.
struct RequestFields {
  std::string method;                  // "POST"; for Wyoming, the event
  std::string route;                   // the path as requested, e.g. /v1/audio/speech
  int status = 0;                      // HTTP status; Wyoming: 0
  std::optional<std::string> voice;    // as the client named it
  std::optional<long long> chars;      // characters of the text
  std::optional<double> audio_s;       // seconds of audio sent
  std::optional<double> first_byte_s;  // from arrival to the first audio byte
  std::optional<double> total_s;       // from arrival to the last byte
};

class ServerLog {
 public:
  // `program` prefixes text lines ("vclone serve"). Lines go to `out`.
  ServerLog(std::string program, LogLevel level, LogFormat format, FILE *out = stderr);

  bool enabled(LogLevel level) const { return level >= level_; }
  void write(LogLevel level, std::string_view message);
  void debug(std::string_view message) { write(LogLevel::kDebug, message); }
  void info(std::string_view message) { write(LogLevel::kInfo, message); }
  void warn(std::string_view message) { write(LogLevel::kWarn, message); }
  void error(std::string_view message) { write(LogLevel::kError, message); }
  void request(LogLevel level, std::string_view message, const RequestFields &fields);

  // For vclone_log_set(ServerLog::library_sink, &log). The library reports
  // each failure at its error level and warnings at warn; its progress lines
  // (loading stages, a summary per synthesis) go to debug, so that a request
  // makes one line at info, the server's.
  static void library_sink(int32_t level, const char *line, void *log);

  // A client's string for a text line: in double quotes, with quotes,
  // backslashes and control characters (C0, DEL, C1) escaped.
  static std::string quoted(std::string_view text);

 private:
  void emit(LogLevel level, std::string_view message, const RequestFields *fields);

  const std::string program_;
  const LogLevel level_;
  const LogFormat format_;
  FILE *const out_;
  std::mutex mutex_;  // one line at a time, never interleaved
};
