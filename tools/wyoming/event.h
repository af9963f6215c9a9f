// Wyoming protocol events on a byte stream: a JSON header line, then
// data_length bytes of JSON merged over the header's "data", then
// payload_length bytes of payload.
//
// The reader is a pure function of the bytes received so far, so the
// connection code, the unit tests and the fuzzer drive the same code. It
// refuses anything over its limits from the header alone, before a byte of
// the announced data or payload is held.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wyoming {

// The protocol version written into every event we send.
extern const char *const kProtocolVersion;

struct Event {
  std::string type;
  nlohmann::json data = nlohmann::json::object();
  std::string payload;
};

struct EventLimits {
  size_t max_header_bytes = 64 << 10;  // the header line, its newline included
  size_t max_data_bytes = 256 << 10;   // data_length
  size_t max_payload_bytes = 1 << 20;  // payload_length
  int max_json_depth = 32;             // nesting of the header and the data
};

enum class ReadStatus {
  kEvent,     // `event` holds the first event; `consumed` bytes belong to it
  kNeedMore,  // the bytes so far are a valid beginning of an event
  kError,     // `error` says why; the stream cannot be resynchronised
};

struct ReadResult {
  ReadStatus status = ReadStatus::kNeedMore;
  size_t consumed = 0;
  std::string error;
};

// Reads the event at the start of `bytes`. With kNeedMore, the caller appends
// what arrives next and calls again; an event never needs more than
// max_header_bytes + max_data_bytes + max_payload_bytes.
ReadResult read_event(std::string_view bytes, const EventLimits &limits, Event &event);

// The header line of an event, read: what it says, and how many bytes the
// whole event takes.
struct EventHeader {
  std::string type;
  nlohmann::json data = nlohmann::json::object();  // the header's own "data"
  size_t line_bytes = 0;                           // the header line, its newline included
  size_t data_length = 0;
  size_t payload_length = 0;
  size_t total() const { return line_bytes + data_length + payload_length; }
};

// A connection's events as its bytes arrive. The header line of an event is
// parsed once, when its newline comes; the reader then waits for the
// announced data and payload without reading the header again, however
// many pieces a large payload arrives in.
class EventReader {
 public:
  explicit EventReader(const EventLimits &limits) : limits_(limits) {}
  void append(const char *bytes, size_t size) { buffer_.append(bytes, size); }
  // The next whole event (its bytes are then dropped), kNeedMore, or kError.
  ReadResult next(Event &event);
  // Bytes held of an event not read whole yet.
  size_t held() const { return buffer_.size(); }
  // Header lines parsed so far: one per event, whatever the pieces.
  size_t headers_parsed() const { return headers_parsed_; }

 private:
  const EventLimits limits_;
  std::string buffer_;
  std::optional<EventHeader> header_;  // of the event being received
  size_t headers_parsed_ = 0;
};

// The bytes of one event: its data (an object; omitted when empty) as a data
// segment after the header, and the payload, if any, after that.
std::string write_event(const std::string &type,
                        const nlohmann::json &data = nlohmann::json::object(),
                        std::string_view payload = {});

}  // namespace wyoming
