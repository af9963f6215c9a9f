// Live sessions (GET /v1/audio/speech/live) side by side on one in-process
// server: one speaks its text to the end, one is cancelled mid-sentence and
// then speaks again, one's client disconnects mid-sentence. Each session's
// connection thread, the library's audio thread that queues its frames and
// the finisher run at once, sharing decode steps; under ThreadSanitizer
// (scripts/tsan.sh) any unsynchronised access between them fails the run. In
// every build each client gets its frames in order and the server ends with
// no session open and each utterance counted once.
#include "common/server_log.h"
#include "common/voice_store.h"
#include "serve/speech_server.h"
#include "support/serve_fixture.h"
#include "vclone.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

constexpr std::chrono::seconds kBound{120};  // for any one frame

void quiet(int32_t, const char *, void *) {}

std::string repeated(const std::string &sentence, int times) {
  std::string text;
  for (int i = 0; i < times; i++) text += sentence + " ";
  return text;
}

// Far more speech than the test waits for: only a cancel or the client's
// leaving ends it in time.
const std::string kLong = repeated("This sentence is one of many that keep the model busy.", 200);

// A frame as the client saw it: "audio" with its bytes, or a text frame's
// type with its JSON.
struct Frame {
  std::string kind;
  std::string bytes;
  json message;
};

// One client of the live route: synchronous writes and reads bounded in
// time (each read runs the client's own io_context for at most kBound).
class LiveClient {
 public:
  LiveClient(int port, const std::string &query) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/v1/audio/speech/live?" + query);
  }

  void send(const json &message) { send_text(message.dump()); }
  void send_text(const std::string &text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }

  // The next frame, or nothing when the connection ended or kBound passed.
  std::optional<Frame> read() {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> result;
    ws_.async_read(buffer, [&](beast::error_code ec, size_t) { result = ec; });
    ioc_.restart();
    ioc_.run_for(kBound);
    if (!result) {
      beast::get_lowest_layer(ws_).cancel();
      ioc_.restart();
      ioc_.run();
      return std::nullopt;
    }
    if (*result) return std::nullopt;
    Frame frame;
    frame.bytes = beast::buffers_to_string(buffer.data());
    if (ws_.got_binary()) {
      frame.kind = "audio";
    } else {
      frame.message = json::parse(frame.bytes);
      frame.kind = frame.message.value("type", "");
    }
    return frame;
  }

  // Frames up to the first audio (not included).
  std::vector<Frame> until_audio() {
    std::vector<Frame> frames;
    for (int i = 0; i < 100000; i++) {
      std::optional<Frame> frame = read();
      if (!frame || frame->kind == "audio") return frames;
      frames.push_back(std::move(*frame));
    }
    return frames;
  }

  // Frames up to and including speech.done (or up to the connection's end).
  std::vector<Frame> until_done() {
    std::vector<Frame> frames;
    for (int i = 0; i < 100000; i++) {
      std::optional<Frame> frame = read();
      if (!frame) break;
      frames.push_back(std::move(*frame));
      if (frames.back().kind == "speech.done") break;
    }
    return frames;
  }

  void close() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }
  // Gone without a close frame.
  void drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

std::vector<std::string> kinds(const std::vector<Frame> &frames) {
  std::vector<std::string> out;
  for (const Frame &frame : frames) out.push_back(frame.kind);
  return out;
}

size_t audio_bytes(const std::vector<Frame> &frames) {
  size_t bytes = 0;
  for (const Frame &frame : frames)
    if (frame.kind == "audio") bytes += frame.bytes.size();
  return bytes;
}

// A line of /metrics ("name value"), or -1 when it is not there.
double metric(int port, const std::string &name) {
  httplib::Client client("127.0.0.1", port);
  auto answer = client.Get("/metrics");
  if (!answer || answer->status != 200) return -1;
  const std::string line = "\n" + name + " ";
  const size_t at = ("\n" + answer->body).find(line);
  return at == std::string::npos ? -1 : std::stod(answer->body.substr(at + line.size() - 1));
}

// Runs a client's part on a thread of its own; what it threw (a connection
// refused or broken) is kept for the test to report.
std::thread client_thread(std::string &failure, std::function<void()> part) {
  return std::thread([&failure, part = std::move(part)] {
    try {
      part();
    } catch (const std::exception &e) {
      failure = e.what();
    }
  });
}

class ServeLive : public testing::Test {
 protected:
  void SetUp() override {
    vclone_log_set(quiet, nullptr);
    const std::string model_dir = fixture::serve_tiny_model_dir("serve_live_model");
    vclone_load_options load_options = vclone_default_load_options();
    load_options.n_threads = 1;
    model_ = vclone_model_load((model_dir + "/model.pt").c_str(),
                               (model_dir + "/vocab.json").c_str(), &load_options);
    ASSERT_NE(model_, nullptr) << vclone_get_last_error();
    options_.voices_dir = testing::TempDir() + "serve_live_voices";
    std::string error;
    ASSERT_TRUE(voices_.open(options_.voices_dir, error)) << error;
    const std::string tone = options_.voices_dir + "/tone.wav";
    fixture::write_tone(tone);
    vclone_voice *voice = vclone_voice_from_wav(model_, tone.c_str());
    ASSERT_NE(voice, nullptr) << vclone_get_last_error();
    ASSERT_EQ(vclone_voice_save(voice, (options_.voices_dir + "/ref.vcv").c_str()), 0);
    vclone_voice_free(voice);
    server_ = std::make_unique<SpeechServer>(options_, "", voices_, log_);
    server_->set_model(model_);
    port_ = server_->http().bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    listener_ = std::thread([this] { server_->http().listen_after_bind(); });
    for (int wait = 0; wait < 10000 && !server_->http().is_running(); wait++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void TearDown() override {
    if (server_) {
      server_->begin_draining();
      server_->http().stop();
    }
    if (listener_.joinable()) listener_.join();
    server_.reset();
    vclone_model_free(model_);
    vclone_log_set(nullptr, nullptr);
  }

  // True once /metrics counts no live session (a session ends just after
  // its client has seen it close).
  bool no_live_sessions() {
    for (int i = 0; i < 600 && metric(port_, "vclone_live_sessions") != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return metric(port_, "vclone_live_sessions") == 0;
  }

  vclone_model *model_ = nullptr;
  ServeOptions options_;
  VoiceStore voices_;
  ServerLog log_{"test", LogLevel::kError, LogFormat::kText};
  std::unique_ptr<SpeechServer> server_;
  int port_ = 0;
  std::thread listener_;
};

TEST_F(ServeLive, SessionsSideBySideFinishCancelAndLeave) {
  // Written word by word, two sentences, each announced before its audio.
  std::string failures[3];
  std::vector<Frame> finished;
  std::thread finishing = client_thread(failures[0], [&] {
    LiveClient client(port_, "voice=ref&seed=7&max_codes=16");
    for (const char *word : {"Hello ", "there, ", "my ", "friend. ", "How ", "are ", "you?"})
      client.send({{"type", "input_text.append"}, {"text", word}});
    client.send({{"type", "input_text.finish"}});
    finished = client.until_done();
    client.close();
  });

  // Cancelled at its first audio; what follows the acknowledgement is the
  // answer to the next message, then a new utterance.
  std::vector<Frame> before_cancel, after_cancel, answer, again;
  std::thread cancelling = client_thread(failures[1], [&] {
    LiveClient client(port_, "voice=ref&seed=8&max_codes=600");
    client.send({{"type", "input_text.append"}, {"text", kLong}});
    client.send({{"type", "input_text.flush"}});
    before_cancel = client.until_audio();
    client.send({{"type", "cancel"}});
    after_cancel = client.until_done();
    client.send_text("not json");
    if (std::optional<Frame> frame = client.read()) answer.push_back(std::move(*frame));
    client.send({{"type", "input_text.append"}, {"text", "Again."}});
    client.send({{"type", "input_text.finish"}});
    again = client.until_done();
    client.close();
  });

  // Gone mid-sentence, without a close frame.
  std::vector<Frame> before_leaving;
  std::thread leaving = client_thread(failures[2], [&] {
    LiveClient client(port_, "voice=ref&seed=9&max_codes=600");
    client.send({{"type", "input_text.append"}, {"text", kLong}});
    client.send({{"type", "input_text.flush"}});
    before_leaving = client.until_audio();
    client.drop();
  });

  finishing.join();
  cancelling.join();
  leaving.join();
  for (const std::string &failure : failures) ASSERT_EQ(failure, "");

  using Kinds = std::vector<std::string>;
  const Kinds order = kinds(finished);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "speech.started");
  EXPECT_EQ(order.back(), "speech.done");
  EXPECT_EQ(std::count(order.begin(), order.end(), "speech.started"), 2);
  for (const std::string &kind : order)
    EXPECT_TRUE(kind == "audio" || kind == "speech.started" || kind == "speech.done") << kind;
  EXPECT_EQ(finished.back().message, json({{"type", "speech.done"}}));
  EXPECT_GT(audio_bytes(finished), 0u);
  EXPECT_EQ(audio_bytes(finished) % 2, 0u);

  EXPECT_EQ(kinds(before_cancel), Kinds{"speech.started"});
  ASSERT_FALSE(after_cancel.empty());
  // Audio already queued before the cancel may still arrive; after the
  // acknowledgement nothing of the cancelled sentence does.
  for (size_t i = 0; i + 1 < after_cancel.size(); i++)
    EXPECT_EQ(after_cancel[i].kind, "audio") << i;
  EXPECT_EQ(after_cancel.back().message, json({{"type", "speech.done"}, {"cancelled", true}}));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].kind, "error");
  EXPECT_EQ(answer[0].message.value("code", ""), "invalid_json");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front().kind, "speech.started");
  EXPECT_EQ(again.back().message, json({{"type", "speech.done"}}));
  EXPECT_GT(audio_bytes(again), 0u);

  EXPECT_EQ(kinds(before_leaving), Kinds{"speech.started"});

  // Every session ended, and each utterance was counted once: two spoken to
  // their end, the cancelled one and the one whose client left.
  EXPECT_TRUE(no_live_sessions());
  EXPECT_EQ(metric(port_, R"(vclone_syntheses_total{outcome="completed"})"), 2);
  EXPECT_EQ(metric(port_, R"(vclone_syntheses_total{outcome="cancelled"})"), 2);
  EXPECT_EQ(metric(port_, R"(vclone_syntheses_total{outcome="failed"})"), 0);
}

}  // namespace
