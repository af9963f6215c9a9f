/*
 * Reads a speech request's JSON body into a SpeechRequest, returning the first ApiError it meets.
 * parse_speech_request checks the body's size, then that it is valid JSON and an object, then
 * reads the input, the voice, the shared settings and the stream fields, in that order.
 * read_speech_settings also works alone, for the live route, and changes only the fields the body
 * contains. Numeric options are set on a copy and kept only when the library's check accepts them,
 * so a refused value leaves the options as they were.
 */
#include "serve/speech_request.h"

#include "common/option_fields.h"

#include "shared/blank_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

using nlohmann::json;

namespace {

// A number for one of vclone_options' fields, which the library then checks.
ApiError read_option(const json &body, const SpeechLimits &limits, const char *name,
                     vclone_options &options) {
  // An absent or null field leaves the option as it is and gives an empty ApiError, which means no
  // error.
  if (!body.contains(name) || body[name].is_null()) return {};
  // The name must be one option_field knows; the callers pass only kSpeechOptionFields.
  const OptionField &field = *option_field(name);
  const json &value = body[name];
  // JSON keeps 2.0 as a float, so an integer field refuses it while accepting 2.
  if (field.whole ? !value.is_number_integer() : !value.is_number())
    return bad_field(name, field.whole ? "must be an integer" : "must be a number");
  // JSON readers keep non-negative integers unsigned; both fit a double
  // exactly as far as any range reaches.
  const double v =
      value.is_number_unsigned() ? static_cast<double>(value.get<uint64_t>()) : value.get<double>();
  // Whole fields beyond kLargestWholeOption are refused before they are converted into the
  // options.
  if (!std::isfinite(v) || (field.whole && std::fabs(v) > kLargestWholeOption))
    return bad_field(name, "is out of range");
  // The check sees the candidate options with this one field changed, and `options` is replaced
  // only after it passes.
  vclone_options tried = options;
  field.set(tried, v);
  if (limits.check) {
    const std::string refusal = limits.check(tried);
    if (!refusal.empty()) return bad_field(name, refusal);
  }
  options = tried;
  return {};
}

ApiError read_seed(const json &body, uint64_t &seed) {
  if (!body.contains("seed") || body["seed"].is_null()) return {};
  const json &value = body["seed"];
  // Negative integers and any non-integer number are refused.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0))
    return bad_field("seed", "must be a non-negative integer");
  seed = value.get<uint64_t>();
  // VCLONE_NO_SEED is refused; by the message that is 2^64 - 1, the largest value the check above
  // lets through.
  if (seed == VCLONE_NO_SEED) return bad_field("seed", "must be below 2^64 - 1");
  return {};
}

ApiError read_string(const json &body, const char *name, bool required, std::string &out) {
  if (!body.contains(name) || body[name].is_null())
    return required ? with_code(bad_field(name, "is required"), "missing_required_parameter")
                    : ApiError{};
  if (!body[name].is_string()) return bad_field(name, "must be a string");
  out = body[name].get<std::string>();
  return {};
}

// A voice's name, given as the name itself or as an object {"id": name}.
ApiError read_voice(const json &body, std::string &voice) {
  if (!body.contains("voice") || body["voice"].is_null())
    return with_code(bad_field("voice", "is required"), "missing_required_parameter");
  const json &value = body["voice"];
  // An object without a string "id" falls through to the string test below and is refused with its
  // message.
  if (value.is_object() && value.contains("id") && value["id"].is_string()) {
    voice = value["id"].get<std::string>();
    return {};
  }
  if (!value.is_string())
    return bad_field("voice", "must be a voice's name or an object {\"id\": name}");
  voice = value.get<std::string>();
  return {};
}

ApiError read_input(const json &body, const SpeechLimits &limits, SpeechRequest &request) {
  if (ApiError e = read_string(body, "input", true, request.input)) return e;
  if (is_blank_text(request.input)) return bad_field("input", "is empty");
  // The limit counts code points, not bytes: "héllo" is 5 characters though 6 bytes. Over the
  // limit gives 413 naming "input".
  if (utf8_length(request.input) > limits.max_text_chars) {
    ApiError e{413,
               "\"input\" is longer than " + std::to_string(limits.max_text_chars) + " characters",
               "request_too_large", "input"};
    return e;
  }
  return {};
}

// Must run after read_speech_settings, since its timestamps check reads the request.timestamps set
// there.
ApiError read_stream_fields(const json &body, SpeechRequest &request) {
  // A missing stream_format keeps "audio", so request.sse is then false.
  std::string stream_format = "audio";
  if (ApiError e = read_string(body, "stream_format", false, stream_format)) return e;
  if (stream_format != "audio" && stream_format != "sse")
    return bad_field("stream_format", "must be \"audio\" or \"sse\"");
  request.sse = stream_format == "sse";
  if (body.contains("stream") && !body["stream"].is_null()) {
    if (!body["stream"].is_boolean()) return bad_field("stream", "must be true or false");
    request.stream = body["stream"].get<bool>();
  }
  // Words travel as events beside the audio; a raw stream has no room for them.
  if (request.timestamps && !request.sse)
    return bad_field("stream_format",
                     "must be \"sse\" when \"timestamps\" is true (or use POST "
                     "/dev/captioned_speech for the words with the whole audio)");
  return {};
}

}  // namespace

ApiError read_speech_settings(const json &body, const SpeechLimits &limits,
                              SpeechRequest &request) {
  if (!body.is_object())
    return api_error(400, "invalid_request_error", "the settings must be a JSON object");
  // The voice is optional here; parse_speech_request has already required it, and reading it again
  // gives the same name.
  if (body.contains("voice") && !body["voice"].is_null())
    if (ApiError e = read_voice(body, request.voice)) return e;
  if (ApiError e = read_string(body, "language", false, request.language)) return e;
  // An omitted language keeps the request's "en", which is checked too, so a model whose list
  // lacks "en" refuses requests that leave language out.
  if (!limits.languages.empty() && std::find(limits.languages.begin(), limits.languages.end(),
                                             request.language) == limits.languages.end())
    return bad_field("language", "\"" + request.language + "\" is not a language of this model");
  // The format's current name is the default, so a body without response_format keeps the format
  // already set.
  std::string format = audio_format_name(request.format);
  if (ApiError e = read_string(body, "response_format", false, format)) return e;
  if (!audio_format_from_name(format, request.format))
    return with_code(bad_field("response_format", "must be one of " + audio_format_list()),
                     "unsupported_response_format");
  vclone_options &o = request.options;
  // The first field that is refused stops the loop; the fields before it stay set.
  for (const char *name : kSpeechOptionFields)
    if (ApiError e = read_option(body, limits, name, o)) return e;
  if (ApiError e = read_seed(body, o.seed)) return e;
  // Text reading: numbers and symbols as words unless "normalize": false;
  // "ssml": true takes "input" as a <speak> document.
  for (const auto &[name, field] :
       {std::pair<const char *, int32_t *>{"normalize", &o.normalize}, {"ssml", &o.ssml}}) {
    // These flags are stored as 1 or 0 in the options' integer fields.
    if (!body.contains(name) || body[name].is_null()) continue;
    if (!body[name].is_boolean()) return bad_field(name, "must be true or false");
    *field = body[name].get<bool>() ? 1 : 0;
  }
  if (body.contains("timestamps") && !body["timestamps"].is_null()) {
    if (!body["timestamps"].is_boolean()) return bad_field("timestamps", "must be true or false");
    request.timestamps = body["timestamps"].get<bool>();
  }
  return {};
}

// Counts every byte that is not a continuation byte (10xxxxxx): "é", C3 A9, counts as 1.
size_t utf8_length(const std::string &text) {
  return std::count_if(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

ApiError parse_speech_request(const std::string &body, const SpeechLimits &limits,
                              SpeechRequest &request) {
  // Options start from the limits' defaults before any check, so even a refused request leaves
  // them reset.
  request.options = limits.defaults;
  // The size is checked before parsing, so an oversized body is never parsed.
  if (body.size() > limits.max_body_bytes) {
    ApiError e{
        413, "the request body is larger than " + std::to_string(limits.max_body_bytes) + " bytes",
        "request_too_large", ""};
    return e;
  }
  // The non-throwing overload marks bad JSON as discarded instead of raising an exception.
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded())
    return with_code(api_error(400, "invalid_request_error", "the body is not valid JSON"),
                     "invalid_json");
  if (!parsed.is_object())
    return api_error(400, "invalid_request_error", "the body must be a JSON object");
  // This order means a missing input is reported before a missing voice.
  if (ApiError e = read_input(parsed, limits, request)) return e;
  if (ApiError e = read_voice(parsed, request.voice)) return e;
  if (ApiError e = read_speech_settings(parsed, limits, request)) return e;
  return read_stream_fields(parsed, request);
}
