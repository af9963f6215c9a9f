// One live session's connection (live_session.h): the WebSocket on the
// connection's thread (live_connection.cpp) and the utterance spoken through
// the library's live session, whose audio arrives on the library's thread
// (live_utterance.cpp). The two share the frames queued for the client.
#pragma once

#include "serve/live_session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace live {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Audio queued for a client beyond this makes the library's thread wait for
// it to read: a client that does not read holds a bounded amount, then loses
// its connection after the write timeout.
constexpr size_t kMaxQueuedBytes = 1 << 20;

inline Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string seconds_text(double s);

// A text frame. Messages may quote what the client sent in its query, which
// need not be UTF-8.
std::string text_frame(const json &message);

inline std::string event(const char *type) { return text_frame({{"type", type}}); }

class LiveConnection {
 public:
  LiveConnection(const LiveContext &context, int fd, Clock::time_point arrival);
  ~LiveConnection();

  LiveSummary run(const httplib::Request &request, const SpeechRequest &settings,
                  const ApiError &query_error);

  static int on_audio(const float *samples, int n_samples, void *user_data) {
    return static_cast<LiveConnection *>(user_data)->audio(samples, n_samples);
  }
  static int on_words(const vclone_word *words, int32_t count, void *user_data) {
    return static_cast<LiveConnection *>(user_data)->words(words, count);
  }

 private:
  enum class Utterance { kNone, kOpen, kFinishing };
  struct Frame {
    std::string bytes;
    bool binary;
    bool audio;  // audio or speech.started: dropped by a cancel
  };

  // ---- the library's thread (live_utterance.cpp) ----

  int audio(const float *samples, int n_samples);
  // A sentence's words as a speech.words frame (settings "timestamps").
  int words(const vclone_word *words, int32_t count);
  // With mutex_ held.
  void queue(std::string bytes, bool binary, bool audio);
  bool mark_sentence();

  // ---- the connection's thread: the WebSocket (live_connection.cpp) ----

  void send(std::string text);
  void send_error(const ApiError &error);
  void send_error(const std::string &code, const std::string &message);
  void pump();
  void close_with(websocket::close_code code, const std::string &reason);
  void start_close();
  // Ends the connection at once: the utterance stops, the socket closes.
  void drop_connection(const std::string &failure);
  void read_next();
  void handle(const std::string &frame);
  void tick();
  void on_tick();
  // The sentence being spoken ends, what follows it is dropped, and the
  // connection closes.
  void begin_drain();

  // ---- the connection's thread: the utterance (live_utterance.cpp) ----

  void append(const std::string &text);
  bool open_utterance();
  void flush();
  void finish();
  void start_finishing();
  void finished(uint64_t generation, int status, const std::string &error);
  // Stops the utterance within one decode step; no audio of it is sent
  // after this returns.
  void cancel_utterance();
  void end_utterance(int status);
  void end_utterance_now();

  const LiveContext &context_;
  websocket::request_type upgrade_;  // read by the handshake until it ends
  net::io_context ioc_{1};
  websocket::stream<tcp::socket> ws_;
  net::steady_timer timer_;
  beast::flat_buffer in_;
  const Clock::time_point arrival_;
  LiveSummary summary_;

  // The connection's thread only.
  SpeechRequest settings_;
  Utterance utterance_ = Utterance::kNone;
  VoicePtr voice_;  // the open utterance's; outlives its session
  size_t blank_tail_ = 0;
  long long chars_ = 0;
  uint64_t generation_ = 0;  // utterances opened and cancelled, for the finisher's answer
  std::thread finisher_;
  Clock::time_point utterance_start_;
  Clock::time_point last_client_;
  Clock::time_point active_;
  Frame writing_frame_{};
  bool writing_ = false;
  Clock::time_point write_started_;
  bool closing_ = false, close_sent_ = false, gone_ = false, draining_ = false;
  websocket::close_reason close_reason_;
  Clock::time_point close_started_;

  // Shared with the library's thread.
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Frame> outbox_;
  size_t queued_bytes_ = 0;
  uint64_t frames_written_ = 0;
  vclone_session *live_ = nullptr;
  int64_t pushed_ = 0;       // bytes pushed to live_ (less blank tails dropped)
  std::string pushed_text_;  // every byte pushed to live_: what its words' offsets point into
  int64_t last_left_ = 0;    // pushed bytes gone from pending when the last sentence began
  int64_t drain_left_ = -1;
  long long samples_ = 0;
  std::optional<double> first_audio_;
  Clock::time_point last_audio_;
  bool closed_ = false, cancelling_ = false;
};

}  // namespace live
