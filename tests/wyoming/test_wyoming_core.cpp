// The Wyoming event reader and writer and its text checks, without a
// model or a socket.
#include "wyoming/event.h"
#include "wyoming/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using nlohmann::json;
using wyoming::Event;
using wyoming::EventLimits;
using wyoming::ReadStatus;

namespace {

// Limits set low enough that each case can cross one with a few bytes: a 256-byte header line, a
// 128-byte data segment, a 64-byte payload and 4 levels of JSON nesting. The bad cases quote these
// numbers, so data_length 129 is one past 128.
EventLimits small_limits() {
  EventLimits limits;
  limits.max_header_bytes = 256;
  limits.max_data_bytes = 128;
  limits.max_payload_bytes = 64;
  limits.max_json_depth = 4;
  return limits;
}

// One well-formed event's bytes and what reading them must yield. Data is compared as parsed JSON,
// so key order in the bytes does not matter.
struct GoodCase {
  const char *name;
  std::string bytes;
  const char *type;
  json data;
  std::string payload;
};

TEST(WyomingEvent, ReadsEachFraming) {
  const std::vector<GoodCase> cases = {
      {"bare", "{\"type\":\"describe\"}\n", "describe", json::object(), ""},
      {"version and nulls",
       "{\"type\":\"describe\",\"version\":\"1.0\",\"data\":null,\"data_length\":null}\n",
       "describe", json::object(), ""},
      {"data inline",
       "{\"type\":\"synthesize\",\"data\":{\"text\":\"Hi\"}}\n",
       "synthesize",
       {{"text", "Hi"}},
       ""},
      {"data segment",
       "{\"type\":\"synthesize\",\"data_length\":13}\n{\"text\":\"Hi\"}",
       "synthesize",
       {{"text", "Hi"}},
       ""},
      {"segment over inline",
       "{\"type\":\"x\",\"data\":{\"a\":1,\"b\":2},\"data_length\":7}\n{\"b\":3}",
       "x",
       {{"a", 1}, {"b", 3}},
       ""},
      {"payload",
       "{\"type\":\"audio-chunk\",\"data\":{\"rate\":24000},\"payload_length\":4}\n" +
           std::string("\x01\x02\n\x00", 4),
       "audio-chunk",
       {{"rate", 24000}},
       std::string("\x01\x02\n\x00", 4)},
      {"carriage return", "{\"type\":\"describe\"}\r\n", "describe", json::object(), ""},
      {"unicode text",
       "{\"type\":\"t\",\"data\":{\"text\":\"\\u00e9\xe4\xb8\x96\"}}\n",
       "t",
       {{"text", "\xc3\xa9\xe4\xb8\x96"}},
       ""},
  };
  for (const GoodCase &c : cases) {
    SCOPED_TRACE(c.name);
    Event event;
    // A second event right behind must not be read into the first.
    const std::string stream = c.bytes + "{\"type\":\"next\"}\n";
    const wyoming::ReadResult result = wyoming::read_event(stream, small_limits(), event);
    ASSERT_EQ(result.status, ReadStatus::kEvent) << result.error;
    // Consumed must equal the case's own bytes exactly, including the \r\n in the carriage-return
    // case. The appended "next" event is then left for a later call.
    EXPECT_EQ(result.consumed, c.bytes.size());
    EXPECT_EQ(event.type, c.type);
    EXPECT_EQ(event.data, c.data);
    EXPECT_EQ(event.payload, c.payload);
  }
}

// The connection calls the reader again as bytes arrive: every proper prefix
// of an event must ask for more, never fail or yield a short event.
TEST(WyomingEvent, EveryPrefixAsksForMore) {
  // The payload holds newlines, a brace and a quote, so a reader that looked inside the payload
  // for line ends or JSON would misjudge where the event ends.
  const std::string bytes = wyoming::write_event("audio-chunk", {{"rate", 24000}, {"width", 2}},
                                                 std::string("\n\n{\"x\n", 6));
  // n starts at 0, so the empty input is tried too. The cuts fall inside the header, just after
  // its newline, inside the data and inside the payload.
  for (size_t n = 0; n < bytes.size(); n++) {
    Event event;
    const wyoming::ReadResult result =
        wyoming::read_event(bytes.substr(0, n), small_limits(), event);
    EXPECT_EQ(result.status, ReadStatus::kNeedMore)
        << "prefix of " << n << " bytes: " << result.error;
  }
  Event event;
  EXPECT_EQ(wyoming::read_event(bytes, small_limits(), event).status, ReadStatus::kEvent);
}

// The message is a substring that the error must contain, not the whole error text.
struct BadCase {
  const char *name;
  std::string bytes;
  const char *message;  // part of the error
};

TEST(WyomingEvent, RefusesMalformedAndOversizedEvents) {
  // The array inside "a" sits inside data inside the header object, which reaches deeper than the
  // limit of four levels.
  const std::string deep = "{\"type\":\"x\",\"data\":{\"a\":[[[[1]]]]}}\n";
  // The huge payload_length is the largest unsigned 64-bit value, so it must be compared without
  // overflow. The over-long header line has no newline, so it is refused on its length alone
  // instead of waiting for more bytes.
  const std::vector<BadCase> cases = {
      {"empty line", "\n", "empty header line"},
      {"not JSON", "hello\n", "not JSON"},
      {"array", "[\"describe\"]\n", "not a JSON object"},
      {"no type", "{\"data\":{}}\n", "no \"type\""},
      {"type not a string", "{\"type\":5}\n", "no \"type\""},
      {"empty type", "{\"type\":\"\"}\n", "no \"type\""},
      {"data not an object", "{\"type\":\"x\",\"data\":[1]}\n", "\"data\" is not a JSON object"},
      {"negative data_length", "{\"type\":\"x\",\"data_length\":-1}\n",
       "data_length must be a whole number"},
      {"fractional data_length", "{\"type\":\"x\",\"data_length\":1.5}\n",
       "data_length must be a whole number"},
      {"data_length as text", "{\"type\":\"x\",\"data_length\":\"4\"}\n",
       "data_length must be a whole number"},
      {"data_length over the limit", "{\"type\":\"x\",\"data_length\":129}\n",
       "data_length 129 is over the limit"},
      {"huge payload_length", "{\"type\":\"x\",\"payload_length\":18446744073709551615}\n",
       "payload_length 18446744073709551615 is over the limit"},
      {"data segment not JSON", "{\"type\":\"x\",\"data_length\":3}\nabc", "data is not JSON"},
      {"data segment not an object", "{\"type\":\"x\",\"data_length\":3}\n[1]",
       "data is not a JSON object"},
      {"nested too deep", deep, "nested deeper than 4"},
      {"invalid UTF-8", "{\"type\":\"\xff\"}\n", "not JSON"},
      {"header line too long", "{\"type\":\"" + std::string(300, 'a'), "longer than 256 bytes"},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.name);
    Event event;
    const wyoming::ReadResult result = wyoming::read_event(c.bytes, small_limits(), event);
    // ASSERT stops the case here, so the message check below only runs on a real error.
    ASSERT_EQ(result.status, ReadStatus::kError);
    EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
  }
}

// Over-long lengths are refused from the header alone, before the bytes
// they announce could be waited for or held.
TEST(WyomingEvent, RefusesLengthsBeforeTheBytesArrive) {
  Event event;
  // 65 is one past the 64-byte payload limit. The header is complete and no payload follows, yet
  // the status is kError rather than kNeedMore.
  const auto result =
      wyoming::read_event("{\"type\":\"x\",\"payload_length\":65}\n", small_limits(), event);
  EXPECT_EQ(result.status, ReadStatus::kError);
}

TEST(WyomingEvent, WrittenEventsReadBack) {
  // The text holds a newline that the writer must escape to keep the header on one line, and the
  // payload holds a zero byte, 0xff and a newline.
  const json data = {{"text", "line\nbreak \xe4\xb8\x96"},
                     {"rate", 24000},
                     {"nested", {{"a", json::array({1, 2})}}}};
  const std::string payload("\x00\xff\n", 3);
  const std::string bytes =
      wyoming::write_event("audio-chunk", data, payload) + wyoming::write_event("audio-stop");
  Event first, second;
  const auto one = wyoming::read_event(bytes, EventLimits(), first);
  ASSERT_EQ(one.status, ReadStatus::kEvent);
  EXPECT_EQ(first.type, "audio-chunk");
  EXPECT_EQ(first.data, data);
  EXPECT_EQ(first.payload, payload);
  // Reading on from one.consumed also checks that consumed points exactly at the next header.
  const auto two =
      wyoming::read_event(std::string_view(bytes).substr(one.consumed), EventLimits(), second);
  ASSERT_EQ(two.status, ReadStatus::kEvent);
  EXPECT_EQ(second.type, "audio-stop");
  EXPECT_TRUE(second.data.empty());
  EXPECT_EQ(one.consumed + two.consumed, bytes.size());
  // Every event carries the protocol version in its header.
  EXPECT_NE(bytes.find("\"version\":\"1."), std::string::npos);
}

// The connection's reader, fed the bytes of several events in pieces of
// every size, reads the events read_event reads from the whole stream, and
// parses each header line once however many pieces its payload takes.
TEST(WyomingEventReader, ReadsEventsFromPiecesParsingEachHeaderOnce) {
  EventLimits limits;
  // The payload fills the raised 1 MiB limit exactly, so the boundary value must be accepted, and
  // the payload spans many pieces at every piece size.
  limits.max_payload_bytes = 1 << 20;
  const std::string big(limits.max_payload_bytes, '\x5a');
  const std::string stream = wyoming::write_event("describe") +
                             wyoming::write_event("synthesize", {{"text", "Hi"}}) +
                             wyoming::write_event("audio-chunk", {{"rate", 24000}}, big) +
                             wyoming::write_event("audio-stop");
  std::vector<Event> expected;
  // The expected events come from read_event on the whole stream, which is the reference the
  // piecewise reader must match.
  for (std::string_view rest = stream; !rest.empty();) {
    Event event;
    const auto result = wyoming::read_event(rest, limits, event);
    ASSERT_EQ(result.status, ReadStatus::kEvent);
    expected.push_back(event);
    rest.remove_prefix(result.consumed);
  }
  // Pieces of one byte, seven bytes, a thousand bytes, 64 KiB, and the whole stream at once.
  for (size_t piece : {size_t(1), size_t(7), size_t(1000), size_t(1) << 16, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    wyoming::EventReader reader(limits);
    std::vector<Event> events;
    for (size_t at = 0; at < stream.size(); at += piece) {
      reader.append(stream.data() + at, std::min(piece, stream.size() - at));
      Event event;
      // Drains every event complete after each append until the reader asks for more; any error
      // ends the case through the ASSERT.
      for (wyoming::ReadResult result;
           (result = reader.next(event)).status != ReadStatus::kNeedMore;) {
        ASSERT_EQ(result.status, ReadStatus::kEvent) << result.error;
        events.push_back(event);
      }
    }
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < events.size(); i++) {
      EXPECT_EQ(events[i].type, expected[i].type);
      EXPECT_EQ(events[i].data, expected[i].data);
      // Compared as a bool, so a mismatch prints the event type instead of megabyte payloads.
      EXPECT_EQ(events[i].payload == expected[i].payload, true) << events[i].type;
    }
    // One parse per event even when the payload arrives one byte per append, over a million calls.
    EXPECT_EQ(reader.headers_parsed(), expected.size());
    // After the last event the reader holds no leftover bytes.
    EXPECT_EQ(reader.held(), 0u);
  }
}

// A refusal found after the header was kept (in the data segment) still
// ends the stream; one found in the header comes as soon as its line does.
TEST(WyomingEventReader, RefusesAsTheWholeReaderDoes) {
  wyoming::EventReader reader(small_limits());
  const std::string bad_data = "{\"type\":\"x\",\"data_length\":3}\n[1]";
  Event event;
  // Stops two bytes short, so the header and the first byte of the data segment are in, but the
  // segment is not complete.
  reader.append(bad_data.data(), bad_data.size() - 2);
  EXPECT_EQ(reader.next(event).status, ReadStatus::kNeedMore);
  // The last two bytes complete "[1]", and only now can the segment be parsed and refused.
  reader.append(bad_data.data() + bad_data.size() - 2, 2);
  const auto result = reader.next(event);
  ASSERT_EQ(result.status, ReadStatus::kError);
  EXPECT_NE(result.error.find("data is not a JSON object"), std::string::npos) << result.error;

  wyoming::EventReader other(small_limits());
  const std::string over = "{\"type\":\"x\",\"payload_length\":65}\n";
  // The over-limit payload_length is refused as soon as the header line is complete.
  other.append(over.data(), over.size());
  EXPECT_EQ(other.next(event).status, ReadStatus::kError);
}

TEST(WyomingText, BlankMeansNothingToSpeak) {
  // Whitespace and invisible separators count as blank. Any other character, even a period after a
  // space, makes the text non-blank.
  const struct {
    const char *text;
    bool blank;
  } cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xc2\xa0", true},                  // no-break space
      {"\xe3\x80\x80", true},              // ideographic space
      {"\xe2\x80\x83\xe2\x80\xa8", true},  // em space, line separator
      {"\xe2\x80\x8b\xef\xbb\xbf", true},  // zero-width space, byte order mark
      {"\xc2\x85\xe1\x9a\x80", true},      // next line, ogham space mark
      {" a ", false},
      {"\xe2\x80\x83.", false},
      {"\xe4\xb8\x96", false},
  };
  for (const auto &c : cases) EXPECT_EQ(wyoming::is_blank(c.text), c.blank) << '"' << c.text << '"';
}


}  // namespace
