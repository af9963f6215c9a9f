/*
 * Turns a live client's WebSocket text frames and upgrade query parameters into typed messages and
 * speech settings, returning an ApiError that is empty on success. Both a session.update and
 * parse_live_query start from a copy of the current settings and pass it to read_speech_settings
 * and then check_live_settings. The copy is handed back only when both checks pass, so a failure
 * leaves the caller's settings as they were. error_code gives the code string that an error frame
 * carries.
 */
#include "serve/live_message.h"

#include "common/option_fields.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Every malformed-message error has status 400 and the code invalid_message; only the message text
// differs.
ApiError invalid_message(const std::string &message) {
  return with_code(api_error(400, "invalid_request_error", message), "invalid_message");
}

}  // namespace

// Returns an empty ApiError for PCM; any other format is refused, quoting the name
// audio_format_name gives it, with the code unsupported_response_format.
ApiError check_live_settings(const SpeechRequest &settings) {
  // The route sends raw samples as they come; a container's header would
  // need the length, and the codecs' frames are not cut at sentences.
  if (settings.format != AudioFormat::kPcm)
    return with_code(bad_field("response_format",
                               std::string("\"") + audio_format_name(settings.format) +
                                   "\" cannot be streamed here; only \"pcm\" (16-bit little-endian "
                                   "mono) is"),
                     "unsupported_response_format");
  return {};
}

ApiError parse_live_message(const std::string &frame, const SpeechLimits &limits,
                            const SpeechRequest &current, LiveMessage &message) {
  // Passing false as the third argument makes a parse error yield a discarded value instead of
  // throwing, so bad input is answered with invalid_json rather than an exception.
  const json parsed = json::parse(frame, nullptr, false);
  if (parsed.is_discarded())
    return with_code(api_error(400, "invalid_request_error", "the message is not valid JSON"),
                     "invalid_json");
  if (!parsed.is_object()) return invalid_message("a message must be a JSON object");
  const auto type = parsed.find("type");
  if (type == parsed.end() || !type->is_string())
    return invalid_message("a message needs a \"type\" string");
  // get_ref reads the string in place, which relies on the is_string check just above.
  const std::string &name = type->get_ref<const std::string &>();
  if (name == "input_text.append") {
    const auto text = parsed.find("text");
    if (text == parsed.end() || !text->is_string())
      return bad_field("text", "must be a string (the text to append)");
    message.type = LiveMessageType::kAppend;
    message.text = text->get<std::string>();
    return {};
  }
  if (name == "session.update") {
    // Fields the message leaves out keep the connection's current values. Because settings is a
    // local copy, an error from either check returns before message is touched.
    SpeechRequest settings = current;
    if (ApiError e = read_speech_settings(parsed, limits, settings)) return e;
    if (ApiError e = check_live_settings(settings)) return e;
    message.type = LiveMessageType::kSessionUpdate;
    message.settings = std::move(settings);
    // A voice key set to null counts as not given, so the summary's voice is replaced only when a
    // real voice was named.
    message.voice_given = parsed.contains("voice") && !parsed["voice"].is_null();
    return {};
  }
  // These types carry no payload: any other keys in the object are ignored.
  static const std::pair<const char *, LiveMessageType> kPlain[] = {
      {"input_text.flush", LiveMessageType::kFlush},
      {"input_text.finish", LiveMessageType::kFinish},
      {"cancel", LiveMessageType::kCancel}};
  for (const auto &[plain, kind] : kPlain)
    if (name == plain) {
      message.type = kind;
      return {};
    }
  return with_code(api_error(400, "invalid_request_error",
                             "unknown message type \"" + name +
                                 "\"; one of session.update, input_text.append, "
                                 "input_text.flush, input_text.finish, cancel"),
                   "unknown_type");
}

ApiError parse_live_query(const std::multimap<std::string, std::string> &params,
                          const SpeechLimits &limits, const SpeechRequest &current,
                          SpeechRequest &settings) {
  // A query's values are all text: the numeric fields (and "timestamps") are
  // read as JSON numbers (and booleans) when they are one, so that the same
  // checks name what is wrong.
  json body = json::object();
  for (const auto &[name, value] : params) {
    const OptionField *field = option_field(name.c_str());
    if (field || name == "seed" || name == "timestamps") {
      // Each option value is first tried as JSON. For example, "1.2" becomes the number 1.2 and
      // "true" a boolean, while "fast" stays a string for read_speech_settings to reject.
      json number = json::parse(value, nullptr, false);
      const bool typed = !number.is_discarded() && (number.is_number() || number.is_boolean());
      // A name given twice in the multimap is written twice, so the later value overwrites the
      // earlier one.
      body[name] = typed ? number : json(value);
    } else if (name == "voice" || name == "language" || name == "response_format") {
      body[name] = value;
    }
  }
  // The output is reset to current before reading, so it always starts from the caller's settings
  // rather than from whatever it held before.
  settings = current;
  if (ApiError e = read_speech_settings(body, limits, settings)) return e;
  return check_live_settings(settings);
}

// Prefers the explicit code. Otherwise it parses the JSON body the error renders and reads its
// error.code string.
std::string error_code(const ApiError &error) {
  if (!error.code.empty()) return error.code;
  return json::parse(error.body())["error"]["code"].get<std::string>();
}
