/*
 * Formats and writes the servers' log lines. Each public entry checks the level first, so a line
 * below it costs no formatting. emit then builds the whole line, either as a JSON object or as
 * text behind the program prefix, and writes it under the mutex with one fwrite and a flush.
 * Client strings are escaped in text lines and dumped as ASCII in JSON lines, so no value can add
 * a line.
 */
#include "common/server_log.h"

#include "vclone.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <ctime>

namespace {

// Indexed by the LogLevel value, so its order must match the enum's, from kDebug at 0 to kError at
// 3.
const char *const kLevelNames[] = {"debug", "info", "warn", "error"};

// Milliseconds are enough to order a request's lines; more would only
// suggest a precision the clock readings around them do not have.
double rounded(double seconds) { return std::round(seconds * 1000) / 1000; }

// The whole seconds and the millisecond part come from one clock reading, so both describe the
// same instant, written as UTC ending in .mmmZ.
std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // strftime returned the n characters it wrote, so the fraction and the Z go right after them in
  // the same buffer.
  std::snprintf(text + n, sizeof text - n, ".%03lldZ", millis);
  return text;
}

void append_hex_escape(std::string &out, unsigned value, bool unicode) {
  char code[8];
  std::snprintf(code, sizeof code, unicode ? "\\u%04x" : "\\x%02x", value);
  out += code;
}

// Escapes what could end a line or drive a terminal: C0 controls and DEL,
// and the UTF-8 forms of the C1 controls (U+0085 is a line break to some
// readers) and of U+2028 and U+2029. With `quotes`, also '"' and '\'.
std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Zero at the end of the text matches none of the multi-byte tests below, so a lone lead byte
    // there is copied unchanged.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      append_hex_escape(out, byte, false);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      append_hex_escape(out, next, true);
      i++;
    } else if (byte == 0xe2 && next == 0x80 && i + 2 < text.size() &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029. For A8, 0x2000 + 0xA8 - 0x80 = 0x2028, and
      // all three bytes are consumed.
      append_hex_escape(out, 0x2000u + static_cast<unsigned char>(text[i + 2]) - 0x80u, true);
      i += 2;
    } else if (quotes && (byte == '"' || byte == '\\')) {
      out += '\\';
      out += static_cast<char>(byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

bool log_level_from_name(const std::string &name, LogLevel &level) {
  for (int i = 0; i < 4; i++)
    if (name == kLevelNames[i]) {
      level = static_cast<LogLevel>(i);
      return true;
    }
  return false;
}

bool log_format_from_name(const std::string &name, LogFormat &format) {
  if (name != "text" && name != "json") return false;
  format = name == "json" ? LogFormat::kJson : LogFormat::kText;
  return true;
}

const char *log_level_name(LogLevel level) { return kLevelNames[static_cast<int>(level)]; }

ServerLog::ServerLog(std::string program, LogLevel level, LogFormat format, FILE *out)
    : program_(std::move(program)), level_(level), format_(format), out_(out) {}

void ServerLog::write(LogLevel level, std::string_view message) {
  if (enabled(level)) emit(level, message, nullptr);
}

void ServerLog::request(LogLevel level, std::string_view message, const RequestFields &fields) {
  if (enabled(level)) emit(level, message, &fields);
}

// Only errors and warnings keep their severity; every other library level, progress included,
// becomes debug.
void ServerLog::library_sink(int32_t level, const char *line, void *log) {
  const LogLevel ours = level >= VCLONE_LOG_ERROR  ? LogLevel::kError
                        : level == VCLONE_LOG_WARN ? LogLevel::kWarn
                                                   : LogLevel::kDebug;
  static_cast<ServerLog *>(log)->write(ours, line);
}

std::string ServerLog::quoted(std::string_view text) { return '"' + escaped(text, true) + '"'; }

// The line is built before the lock is taken, so only the write itself is serialized.
void ServerLog::emit(LogLevel level, std::string_view message, const RequestFields *fields) {
  std::string line;
  if (format_ == LogFormat::kJson) {
    nlohmann::ordered_json object = {
        {"time", utc_now()}, {"level", log_level_name(level)}, {"msg", std::string(message)}};
    // ordered_json keeps insertion order, so the request fields follow time, level and msg in a
    // fixed order, and every field is present, with unset ones as null.
    if (fields) {
      const auto optional = [](const auto &value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
      };
      // Durations are rounded to milliseconds, so 1.23456 becomes 1.235.
      const auto seconds = [](const std::optional<double> &value) {
        return value ? nlohmann::ordered_json(rounded(*value)) : nlohmann::ordered_json(nullptr);
      };
      object["method"] = fields->method;
      object["route"] = fields->route;
      object["status"] = fields->status;
      object["voice"] = optional(fields->voice);
      object["chars"] = optional(fields->chars);
      object["audio_s"] = seconds(fields->audio_s);
      object["first_byte_s"] = seconds(fields->first_byte_s);
      object["total_s"] = seconds(fields->total_s);
    }
    // ASCII only, invalid UTF-8 replaced: whatever a client sent, the line
    // is one line of valid JSON.
    line = object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  } else {
    // Only warnings and errors get a word after the prefix; text lines carry no time.
    line = program_ + ": ";
    if (level == LogLevel::kWarn) line += "warning: ";
    if (level == LogLevel::kError) line += "error: ";
    line += escaped(message, false);
    // Method, route and status appear only in JSON lines; text lines add just the optional fields
    // that are set.
    if (fields) {
      if (fields->voice) line += " voice=" + quoted(*fields->voice);
      if (fields->chars) line += " chars=" + std::to_string(*fields->chars);
      if (fields->audio_s) line += " audio_s=" + seconds_text(*fields->audio_s);
      if (fields->first_byte_s) line += " first_byte_s=" + seconds_text(*fields->first_byte_s);
      if (fields->total_s) line += " total_s=" + seconds_text(*fields->total_s);
    }
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  // Each line is flushed so that it reaches the file at once, not when a buffer fills.
  std::fflush(out_);
}
