// Body of the fuzz target for the Wyoming event reader, apart from
// fuzz_harness.h because it needs the tools' reader rather than libtorch.
#pragma once

#include "fuzz/fuzz_check.h"
#include "wyoming/event.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The bytes as what a client sent on a connection: events are read one after
// another, as the server reads them, until the bytes run out or one is
// refused. Small limits let the fuzzer reach every bound.
// The connection's reader, given the same bytes in pieces of 1-8 bytes
// (chosen by the first byte), reads what read_event reads from them whole.
inline void wyoming_reader_agrees(std::string_view bytes, const wyoming::EventLimits &limits,
                                  const std::vector<wyoming::Event> &events,
                                  wyoming::ReadStatus end, const std::string &error) {
  const size_t piece = bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0]) % 8 + 1;
  wyoming::EventReader reader(limits);
  size_t read = 0;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    reader.append(bytes.data() + at, std::min(piece, bytes.size() - at));
    for (;;) {
      wyoming::Event event;
      const wyoming::ReadResult result = reader.next(event);
      if (result.status == wyoming::ReadStatus::kNeedMore) break;
      if (result.status == wyoming::ReadStatus::kError) {
        check(end == wyoming::ReadStatus::kError && read == events.size() && result.error == error,
              "the reader refused what read_event did not");
        return;
      }
      check(
          read < events.size() && event.type == events[read].type &&
              event.payload == events[read].payload &&
              event.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) ==
                  events[read].data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          "the reader read another event than read_event");
      read++;
    }
  }
  check(end == wyoming::ReadStatus::kNeedMore && read == events.size(),
        "the reader asked for more where read_event ended otherwise");
  check(reader.headers_parsed() <= events.size() + 1, "a header line parsed more than once");
}

inline void wyoming_event(const uint8_t *data, size_t size) {
  wyoming::EventLimits limits;
  limits.max_header_bytes = 512;
  limits.max_data_bytes = 1024;
  limits.max_payload_bytes = 2048;
  limits.max_json_depth = 8;
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  std::string_view bytes = input;
  std::vector<wyoming::Event> events;
  for (;;) {
    wyoming::Event event;
    const wyoming::ReadResult result = wyoming::read_event(bytes, limits, event);
    if (result.status == wyoming::ReadStatus::kError) {
      check(!result.error.empty(), "a refusal gave no reason");
      wyoming_reader_agrees(input, limits, events, result.status, result.error);
      return;
    }
    if (result.status == wyoming::ReadStatus::kNeedMore) {
      // What a connection may hold while it waits is bounded by the limits.
      check(
          bytes.size() < limits.max_header_bytes + limits.max_data_bytes + limits.max_payload_bytes,
          "asked for more beyond the limits");
      wyoming_reader_agrees(input, limits, events, result.status, "");
      return;
    }
    check(result.consumed > 0 && result.consumed <= bytes.size(), "consumed outside the input");
    check(!event.type.empty(), "an event without a type");
    check(event.data.is_object(), "data is not an object");
    check(event.payload.size() <= limits.max_payload_bytes, "payload over the limit");
    // Each proper prefix asks for more: the reader may be called as bytes arrive.
    for (size_t cut : {size_t(0), result.consumed / 2, result.consumed - 1}) {
      wyoming::Event partial;
      check(wyoming::read_event(bytes.substr(0, cut), limits, partial).status ==
                wyoming::ReadStatus::kNeedMore,
            "a prefix of an event did not ask for more");
    }
    // What the writer makes of the event reads back as the same event.
    wyoming::EventLimits roomy;
    roomy.max_data_bytes = 1 << 20;
    const std::string written = wyoming::write_event(event.type, event.data, event.payload);
    wyoming::Event again;
    const wyoming::ReadResult reread = wyoming::read_event(written, roomy, again);
    check(reread.status == wyoming::ReadStatus::kEvent && reread.consumed == written.size(),
          "a written event did not read back whole");
    // (Compared as text: a number past double's range reads as infinity,
    // which JSON writes as null.)
    check(again.type == event.type && again.payload == event.payload,
          "a written event read back different");
    check(again.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) ==
              event.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          "a written event's data read back different");
    events.push_back(event);
    bytes.remove_prefix(result.consumed);
  }
}

}  // namespace fuzz
