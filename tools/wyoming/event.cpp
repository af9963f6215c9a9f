/*
 * Reads and writes Wyoming events. read_header finds the header line up to its newline, checks its
 * bracket nesting before parsing, and takes the type, the inline data and the two lengths;
 * read_body parses the data segment, merges it over the inline data and copies the payload.
 * read_event runs both on one buffer at each call. EventReader::next instead keeps a parsed header
 * between calls, so a body arriving in many pieces never reparses it, and it erases an event's
 * bytes once the event is read. write_event builds the same layout in reverse: header line, data
 * text, payload.
 */
#include "wyoming/event.h"

#include <algorithm>

using nlohmann::json;

namespace wyoming {

const char *const kProtocolVersion = "1.5.2";

namespace {

// nlohmann's parser does not recurse, but the values it builds are freed
// recursively; a deeply nested header is refused before it is parsed.
bool nested_deeper_than(std::string_view text, int limit) {
  // Only brackets outside JSON strings count, and a quote escaped by a backslash does not end a
  // string. For {"a":[[1]]} the depth reaches 3, so a limit of 2 refuses it. A stray closing
  // bracket can make depth negative, but such text is not valid JSON and the parser refuses it
  // afterwards.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

bool parse_object(std::string_view text, int max_depth, json &value, const char *what,
                  std::string &error) {
  if (nested_deeper_than(text, max_depth)) {
    error = std::string(what) + " is nested deeper than " + std::to_string(max_depth) + " levels";
    return false;
  }
  // With exceptions off, a syntax error gives a discarded value instead of throwing; the next
  // check turns that into an error message.
  value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    error = std::string(what) + " is not JSON";
    return false;
  }
  // Valid JSON that is an array or a scalar is refused as well, so callers can rely on named
  // fields.
  if (!value.is_object()) {
    error = std::string(what) + " is not a JSON object";
    return false;
  }
  return true;
}

// A length field: absent or null is 0; otherwise a whole number within limit.
bool read_length(const json &header, const char *name, size_t limit, size_t &length,
                 std::string &error) {
  length = 0;
  const auto field = header.find(name);
  if (field == header.end() || field->is_null()) return true;
  // Only unsigned integers pass. A negative number, a float such as 3.0 and a string such as "5"
  // all fall through to the error below.
  if (field->is_number_unsigned()) {
    const auto value = field->get<uint64_t>();
    if (value <= limit) {
      length = static_cast<size_t>(value);
      return true;
    }
    error = std::string(name) + " " + std::to_string(value) + " is over the limit of " +
            std::to_string(limit) + " bytes";
    return false;
  }
  error = std::string(name) + " must be a whole number of bytes, at least 0";
  return false;
}

ReadResult failure(std::string error) {
  ReadResult result;
  result.status = ReadStatus::kError;
  result.error = std::move(error);
  return result;
}

// The header line at the start of `bytes`: kNeedMore until its newline
// has come, kError when it is refused; kEvent once `header` holds it.
ReadResult read_header(std::string_view bytes, const EventLimits &limits, EventHeader &header) {
  // The newline is looked for only within max_header_bytes, so a line that lacks one is refused as
  // soon as that many bytes are held. With 65536, a newline at index 65535 gives a 65536-byte line
  // and is accepted; one at index 65536 is refused.
  const size_t newline = bytes.substr(0, limits.max_header_bytes).find('\n');
  if (newline == std::string_view::npos) {
    if (bytes.size() >= limits.max_header_bytes)
      return failure("header line longer than " + std::to_string(limits.max_header_bytes) +
                     " bytes");
    // A default ReadResult is kNeedMore with nothing consumed.
    return {};
  }
  std::string_view line = bytes.substr(0, newline);
  // Dropping a trailing carriage return makes CRLF line ends read like LF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return failure("empty header line");

  std::string error;
  json parsed;
  if (!parse_object(line, limits.max_json_depth, parsed, "header line", error))
    return failure(error);
  const auto type = parsed.find("type");
  if (type == parsed.end() || !type->is_string() || type->get_ref<const std::string &>().empty())
    return failure("header line has no \"type\"");
  header.type = type->get<std::string>();
  // An absent or null "data" leaves an empty object, so read_body can always merge into it.
  header.data = json::object();
  if (const auto inline_data = parsed.find("data");
      inline_data != parsed.end() && !inline_data->is_null()) {
    if (!inline_data->is_object()) return failure("\"data\" is not a JSON object");
    header.data = std::move(*inline_data);
  }
  if (!read_length(parsed, "data_length", limits.max_data_bytes, header.data_length, error) ||
      !read_length(parsed, "payload_length", limits.max_payload_bytes, header.payload_length,
                   error))
    return failure(error);
  // Counting the newline makes total() the offset just past the payload.
  header.line_bytes = newline + 1;
  ReadResult result;
  result.status = ReadStatus::kEvent;
  return result;
}

// The event of `header` from `bytes`, which hold all of it.
ReadResult read_body(std::string_view bytes, const EventLimits &limits, EventHeader &header,
                     Event &event) {
  // The header's inline data is moved out, so this header cannot be used for a second read.
  json data = std::move(header.data);
  if (header.data_length > 0) {
    json extra;
    std::string error;
    if (!parse_object(bytes.substr(header.line_bytes, header.data_length), limits.max_json_depth,
                      extra, "data", error))
      return failure(error);
    // Top-level keys of the segment overwrite inline ones: inline {"a":1,"b":2} with a segment
    // {"b":3} gives {"a":1,"b":3}.
    for (auto &[key, value] : extra.items()) data[key] = std::move(value);
  }
  event.type = std::move(header.type);
  event.data = std::move(data);
  event.payload.assign(bytes.substr(header.line_bytes + header.data_length, header.payload_length));
  ReadResult result;
  result.status = ReadStatus::kEvent;
  result.consumed = header.total();
  return result;
}

}  // namespace

ReadResult read_event(std::string_view bytes, const EventLimits &limits, Event &event) {
  EventHeader header;
  ReadResult result = read_header(bytes, limits, header);
  if (result.status != ReadStatus::kEvent) return result;
  // The header is valid but the body has not all arrived. The header is parsed again on the next
  // call.
  if (bytes.size() < header.total()) return {};
  return read_body(bytes, limits, header, event);
}

ReadResult EventReader::next(Event &event) {
  // A header is parsed and counted only when none is held, so each event's header line is read
  // once, however many appends its body takes.
  if (!header_) {
    EventHeader header;
    const ReadResult result = read_header(buffer_, limits_, header);
    if (result.status != ReadStatus::kEvent) return result;
    headers_parsed_++;
    header_ = std::move(header);
  }
  if (buffer_.size() < header_->total()) return {};
  ReadResult result = read_body(buffer_, limits_, *header_, event);
  // The header is dropped after an error too; a later call would parse the same bytes and fail
  // again.
  header_.reset();
  if (result.status == ReadStatus::kEvent) buffer_.erase(0, result.consumed);
  return result;
}

std::string write_event(const std::string &type, const json &data, std::string_view payload) {
  json header = {{"type", type}, {"version", kProtocolVersion}};
  std::string data_text;
  // Non-object or empty data writes no segment and no data_length, and the reader then yields an
  // empty object.
  if (data.is_object() && !data.empty()) {
    // Text from a client is valid UTF-8 (the reader refuses anything else),
    // but messages may quote file names that are not.
    data_text = data.dump(-1, ' ', false, json::error_handler_t::replace);
    // data_length counts bytes of the dumped text, which is what the reader slices by.
    header["data_length"] = data_text.size();
  }
  if (!payload.empty()) header["payload_length"] = payload.size();
  std::string bytes = header.dump(-1, ' ', false, json::error_handler_t::replace);
  bytes += '\n';
  bytes += data_text;
  bytes.append(payload.data(), payload.size());
  return bytes;
}

}  // namespace wyoming
