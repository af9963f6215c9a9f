/*
 * Runs one live speech WebSocket on its own single-threaded Asio loop: client frames become
 * messages, text is pushed into a library session, and the library's audio callback queues PCM
 * frames that the loop writes in order. The two threads share the members under mutex_. The
 * callback thread fills outbox_ and may block on room_ when too much is queued, while the loop
 * thread drains it through pump with one async_write at a time. An utterance opens on the first
 * append, becomes finishing when a finisher thread runs the library's finish, and ends on
 * completion, cancel or drop. A 100 ms timer enforces the idle, write and close timeouts and
 * reacts to server drain and abandonment.
 */
#include "serve/live_session.h"

#include "common/audio_encoder.h"
#include "serve/live_message.h"
#include "shared/blank_text.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace {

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
// Period of the timer that checks timeouts and drain, so a timeout is noticed up to one tick late.
constexpr std::chrono::milliseconds kTick{100};

// Converts fractional seconds such as 1.5 to the clock's duration, truncating below its
// resolution.
Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Bytes of the run of blank characters (as the library judges a blank
// sentence) that ends `text`.
size_t blank_suffix(const std::string &text) {
  // Walks the text by UTF-8 code point: a lead byte plus its 10xxxxxx continuation bytes form one
  // unit, judged by is_blank_text. start marks the first unit of the current blank run and goes
  // back to the end at every non-blank unit. Text ending in a non-blank unit gives 0; text ending
  // in two blank units after a non-blank one gives those two units' bytes.
  size_t start = text.size();
  for (size_t at = 0; at < text.size();) {
    size_t next = at + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) next++;
    if (!is_blank_text(text.substr(at, next - at)))
      start = text.size();
    else if (start == text.size())
      start = at;
    at = next;
  }
  return text.size() - start;
}

std::string seconds_text(double s) {
  char text[32];
  // %g keeps the figure short, e.g. 30 gives "30 s" and 2.5 gives "2.5 s".
  std::snprintf(text, sizeof text, "%g s", s);
  return text;
}

// A text frame. Messages may quote what the client sent in its query, which
// need not be UTF-8.
std::string text_frame(const json &message) {
  // The replace handler substitutes invalid UTF-8 bytes instead of letting dump throw.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string event(const char *type) { return text_frame({{"type", type}}); }

class LiveConnection {
 public:
  // Adopts a duplicate of the server's descriptor into an Asio socket whose family comes from
  // getsockname, so the stream owns and closes a descriptor of its own.
  LiveConnection(const LiveContext &context, int fd, Clock::time_point arrival)
      : context_(context), ws_(ioc_), timer_(ioc_), arrival_(arrival), last_client_(Clock::now()) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    beast::error_code ignored;
    // The server closes its own descriptor once the handler returns.
    beast::get_lowest_layer(ws_).assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(),
                                        dup(fd), ignored);
    // A client message over the body limit fails the read, which drops the connection.
    ws_.read_message_max(context.max_message_bytes);
    // With auto-fragmenting off, each audio chunk goes out as a single frame.
    ws_.auto_fragment(false);
    websocket::stream_base::timeout timeouts{};
    // Beast times only the handshake; write and idle limits are checked in on_tick.
    timeouts.handshake_timeout = seconds(context.write_seconds);
    timeouts.idle_timeout = websocket::stream_base::none();  // the session's own idle rule
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
  }

  // The utterance is stopped first, so the library no longer calls back into this object, then the
  // finisher is joined before the socket closes.
  ~LiveConnection() {
    end_utterance_now();
    if (finisher_.joinable()) finisher_.join();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // The upgrade request is rebuilt from httplib's parsed request so Beast can answer the handshake
  // on the taken-over socket; upgrade_ must outlive async_accept. ioc_.run returns only when
  // nothing is pending (read, timer, writes), which drop_connection brings about by closing the
  // socket and cancelling the timer.
  LiveSummary run(const httplib::Request &request, const SpeechRequest &settings,
                  const ApiError &query_error) {
    settings_ = settings;
    summary_.voice = settings.voice;
    websocket::request_type &upgrade = upgrade_;
    upgrade.method(beast::http::verb::get);
    upgrade.target(request.target);
    upgrade.version(11);
    for (const auto &[name, value] : request.headers) upgrade.insert(name, value);
    ws_.async_accept(upgrade, [this, query_error](beast::error_code ec) {
      if (ec) return drop_connection("the WebSocket handshake failed: " + ec.message());
      // The query error goes out as the first frame, and the session continues with the defaults.
      if (query_error) send_error(query_error);
      read_next();
      tick();
    });
    ioc_.run();
    end_utterance_now();
    return summary_;
  }

  // Library callback: user_data is the connection given to vclone_session_open. It returns what
  // audio returns, 1 once the connection is closed, cancelling, or draining past its current
  // sentence, and otherwise 0.
  static int on_audio(const float *samples, int n_samples, void *user_data) {
    return static_cast<LiveConnection *>(user_data)->audio(samples, n_samples);
  }

 private:
  // kFinishing means the finisher thread is running vclone_session_finish, and no more text is
  // taken.
  enum class Utterance { kNone, kOpen, kFinishing };
  struct Frame {
    std::string bytes;
    bool binary;
    bool audio;  // audio or speech.started: dropped by a cancel
  };

  // ---- the library's thread ----

  int audio(const float *samples, int n_samples) {
    if (context_.abandoned && *context_.abandoned) return 1;
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_ || cancelling_) return 1;
    // The sentence being spoken has left the session's pending bytes: more
    // bytes gone than at the last chunk means the next sentence has begun.
    const int64_t left = pushed_ - vclone_session_pending(live_);
    if (left > last_left_) {
      // While draining, drain_left_ caps how far left may move; audio from a later sentence stops
      // the library instead of being sent.
      if (drain_left_ >= 0 && left > drain_left_) return 1;  // draining: no new sentence
      last_left_ = left;
      queue(event("speech.started"), false, true);
    }
    // Time from the request's arrival to the first sample, set only once per connection.
    if (!first_audio_) first_audio_ = seconds_between(arrival_, Clock::now());
    samples_ += n_samples;
    last_audio_ = Clock::now();
    queue(pcm16_bytes(samples, static_cast<size_t>(n_samples)), true, true);
    // The loop thread is woken to write; this thread never touches ws_.
    net::post(ioc_, [this] { pump(); });
    // A client that reads nothing for the write timeout is gone.
    while (queued_bytes_ > kMaxQueuedBytes && !closed_ && !cancelling_) {
      const uint64_t written = frames_written_;
      if (!room_.wait_for(lock, seconds(context_.write_seconds),
                          [&] { return frames_written_ != written || closed_ || cancelling_; })) {
        closed_ = true;
        net::post(ioc_, [this] {
          drop_connection("the client did not read its audio within " +
                          seconds_text(context_.write_seconds));
        });
        return 1;
      }
    }
    return closed_ || cancelling_ ? 1 : 0;
  }

  // With mutex_ held.
  void queue(std::string bytes, bool binary, bool audio) {
    // queued_bytes_ covers outbox_ plus the frame being written, and falls only when a write
    // completes.
    queued_bytes_ += bytes.size();
    outbox_.push_back({std::move(bytes), binary, audio});
  }

  // ---- the connection's thread ----

  void send(std::string text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue(std::move(text), false, false);
    }
    pump();
  }

  void send_error(const ApiError &error) {
    send(text_frame({{"type", "error"}, {"code", error_code(error)}, {"message", error.message}}));
  }

  void send_error(const std::string &code, const std::string &message) {
    send_error(with_code(api_error(400, "invalid_request_error", message), code));
  }

  // Only one write is in flight at a time, and each completion calls pump again, so the queue
  // drains frame by frame. Once the queue is empty and a close was asked for, the close frame
  // follows the last data frame.
  void pump() {
    if (writing_ || gone_ || close_sent_) return;
    bool got = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!outbox_.empty()) {
        writing_frame_ = std::move(outbox_.front());
        outbox_.pop_front();
        got = true;
      }
    }
    if (!got) {
      if (closing_ && !close_sent_) start_close();
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    // The frame kind is set before each write: audio goes as binary, events as text.
    ws_.binary(writing_frame_.binary);
    ws_.async_write(net::buffer(writing_frame_.bytes), [this](beast::error_code ec, size_t) {
      writing_ = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The byte count falls and frames_written_ moves even on error, so a waiting audio thread
        // wakes either way.
        queued_bytes_ -= writing_frame_.bytes.size();
        frames_written_++;
      }
      writing_frame_ = Frame{};
      room_.notify_all();
      if (ec) {
        // A write failing during an utterance, before this side began closing, counts as the
        // client leaving.
        if (utterance_ != Utterance::kNone && !close_sent_) summary_.client_left = true;
        return drop_connection("");
      }
      pump();
    });
  }

  // Only the first close request is kept; pump sends it once the queued frames are out.
  void close_with(websocket::close_code code, const std::string &reason) {
    if (closing_) return;
    closing_ = true;
    close_reason_ = websocket::close_reason(code, reason);
    pump();
  }

  void start_close() {
    close_sent_ = true;
    close_started_ = Clock::now();
    ws_.async_close(close_reason_, [this](beast::error_code ec) {
      if (ec) drop_connection("");
      // Otherwise the read under way ends with the client's close frame.
    });
  }

  // Ends the connection at once: the utterance stops, the socket closes.
  void drop_connection(const std::string &failure) {
    // The first non-empty failure is kept, and an empty one leaves room for a later reason. gone_
    // lets the rest run only once.
    if (summary_.failure.empty()) summary_.failure = failure;
    if (gone_) return;
    gone_ = true;
    end_utterance_now();
    timer_.cancel();
    beast::error_code ignored;
    // Closing the socket fails the pending read and write, which lets ioc_.run return.
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void read_next() {
    ws_.async_read(in_, [this](beast::error_code ec, size_t) {
      if (ec) {
        // The client left or closed: what it was hearing stops now.
        if (utterance_ != Utterance::kNone && !close_sent_) summary_.client_left = true;
        return drop_connection("");
      }
      last_client_ = Clock::now();
      // The message is copied out and in_ emptied before the next read reuses the buffer.
      const std::string frame = beast::buffers_to_string(in_.data());
      in_.consume(in_.size());
      // After a close was asked for, frames are read only until the client's close arrives, not
      // acted on.
      if (!closing_) {
        if (!ws_.got_text())
          send_error("invalid_message", "binary frames are not taken here; send JSON text frames");
        else
          handle(frame);
      }
      if (!gone_) read_next();
    });
  }

  void handle(const std::string &frame) {
    LiveMessage message;
    // Parsing starts from settings_, so a session.update changes only the fields it names.
    if (ApiError e = parse_live_message(frame, context_.limits, settings_, message))
      return send_error(e);
    switch (message.type) {
      case LiveMessageType::kSessionUpdate:
        if (utterance_ != Utterance::kNone)
          return send_error("session_active",
                            "settings change between utterances: after speech.done");
        settings_ = std::move(message.settings);
        if (message.voice_given) summary_.voice = settings_.voice;
        return;
      case LiveMessageType::kAppend:
        return append(message.text);
      case LiveMessageType::kFlush:
        // A flush with nothing open, or while finishing, does nothing.
        if (utterance_ == Utterance::kOpen) flush();
        return;
      case LiveMessageType::kFinish:
        return finish();
      case LiveMessageType::kCancel:
        // Cancel answers a cancelled speech.done even when nothing was being spoken.
        cancel_utterance();
        return send(text_frame({{"type", "speech.done"}, {"cancelled", true}}));
    }
  }

  // Every refusal and the empty-text return come before opening, so rejected or empty text never
  // opens an utterance.
  void append(const std::string &text) {
    if (draining_)
      return send_error("server_shutting_down", "the server is shutting down; no new text");
    if (utterance_ == Utterance::kFinishing)
      return send_error("finishing", "the text was finished; wait for speech.done");
    // The library takes text as a C string, which would end at an embedded NUL, so such text is
    // refused.
    if (text.find('\0') != std::string::npos)
      return send_error(bad_field("text", "must not hold U+0000"));
    if (text.empty()) return;
    if (utterance_ == Utterance::kNone && !open_utterance()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Pushed under mutex_ because the callback thread reads pushed_ and the session's pending
      // count.
      if (vclone_session_push(live_, text.c_str()) != 0) {
        const char *why = vclone_get_last_error();
        return send_error("text_too_long", why && *why ? why : "the text was refused");
      }
      pushed_ += static_cast<int64_t>(text.size());
    }
    // blank_tail_ is the blank run ending everything pushed so far. A wholly blank append extends
    // it (3 then 2 blank bytes give 5); otherwise it becomes that text's own blank suffix.
    blank_tail_ = is_blank_text(text) ? blank_tail_ + text.size() : blank_suffix(text);
    chars_ += static_cast<long long>(utf8_length(text));
  }

  // The voice is looked up per utterance, so a session.update between utterances takes effect at
  // the next one.
  bool open_utterance() {
    if (settings_.voice.empty()) {
      send_error(with_code(bad_field("voice", "is required: give ?voice=ID or a session.update"),
                           "missing_required_parameter"));
      return false;
    }
    VoicePtr voice;
    if (ApiError e = context_.find_voice(settings_.voice, voice)) {
      send_error(e);
      return false;
    }
    vclone_session *live =
        vclone_session_open(context_.model, voice.get(), settings_.language.c_str(),
                            &settings_.options, on_audio, this);
    if (!live) {
      const char *why = vclone_get_last_error();
      send_error(api_error(400, "invalid_request_error", why && *why ? why : "cannot speak"));
      return false;
    }
    // voice_ keeps the voice alive for as long as live_ uses it.
    voice_ = std::move(voice);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_ = live;
      // The sentence counters restart with each session; drain_left_ at -1 means not draining.
      pushed_ = last_left_ = 0;
      samples_ = 0;
      drain_left_ = -1;
    }
    summary_.voice = settings_.voice;
    blank_tail_ = 0;
    utterance_ = Utterance::kOpen;
    utterance_start_ = Clock::now();
    // A new generation makes any finisher answer from an earlier utterance be ignored.
    generation_++;
    return true;
  }

  // Speaks what is held. A blank tail is dropped by the library rather than
  // spoken: its bytes leave the pending count without a sentence starting,
  // so they leave what was pushed too. (The tail is blank only when the
  // library cut a sentence right before the text's trailing blank run; then
  // exactly that run is dropped.)
  void flush() {
    // For example, with a 3-byte blank tail, if 7 bytes leave pending on flush, 7 ≥ 3 and pushed_
    // is lowered by 3. If fewer than 3 left, the tail is still pending and pushed_ stays as it is.
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t before = vclone_session_pending(live_);
    vclone_session_flush(live_);
    const int64_t dropped = before - vclone_session_pending(live_);
    if (blank_tail_ > 0 && dropped >= static_cast<int64_t>(blank_tail_))
      pushed_ -= static_cast<int64_t>(blank_tail_);
    blank_tail_ = 0;
  }

  void finish() {
    if (utterance_ == Utterance::kFinishing)
      return send_error("finishing", "the text was finished already; wait for speech.done");
    // Finishing with nothing open just answers speech.done.
    if (utterance_ == Utterance::kNone) return send(event("speech.done"));
    start_finishing();
  }

  // The library's finish blocks until all text is spoken, so it runs on finisher_ while the loop
  // keeps reading and writing.
  void start_finishing() {
    flush();
    utterance_ = Utterance::kFinishing;
    const uint64_t generation = generation_;
    vclone_session *live = live_;
    finisher_ = std::thread([this, live, generation] {
      const int status = vclone_session_finish(live);
      const char *why = status == -1 ? vclone_get_last_error() : nullptr;
      const std::string error = why && *why ? why : "a sentence could not be spoken";
      // The result is posted back to the loop thread, so utterance state is only ever changed
      // there.
      net::post(ioc_, [this, generation, status, error] { finished(generation, status, error); });
    });
  }

  void finished(uint64_t generation, int status, const std::string &error) {
    if (generation != generation_ || utterance_ != Utterance::kFinishing) return;  // cancelled
    if (finisher_.joinable()) finisher_.join();
    end_utterance(status);
    // Status -1 is a failure, 1 a cancel and 0 completion, matching how end_utterance counts them.
    if (status == -1) {
      if (summary_.failure.empty()) summary_.failure = error;
      send_error(with_code(api_error(500, "server_error", error), "synthesis_failed"));
    }
    send(status == 1 ? text_frame({{"type", "speech.done"}, {"cancelled", true}})
                     : event("speech.done"));
    // When draining, the connection closes after the last sentence's speech.done.
    if (draining_) close_with(websocket::close_code::going_away, "the server is shutting down");
  }

  // Stops the utterance within one decode step; no audio of it is sent
  // after this returns.
  void cancel_utterance() {
    // Setting cancelling_ makes the callback return 1 and wakes it from any wait for room, so the
    // library can stop; the join then waits for a running finish.
    if (utterance_ == Utterance::kNone) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelling_ = true;
    }
    room_.notify_all();
    vclone_session_cancel(live_);
    if (finisher_.joinable()) finisher_.join();  // a finish returns once cancelled
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Queued audio and speech.started frames are dropped, while error and done frames stay. The
      // frame already being written is not in outbox_ and still goes out.
      for (auto frame = outbox_.begin(); frame != outbox_.end();)
        if (frame->audio) {
          queued_bytes_ -= frame->bytes.size();
          frame = outbox_.erase(frame);
        } else {
          ++frame;
        }
      cancelling_ = false;
    }
    end_utterance(1);
    generation_++;
  }

  // Frees the session before clearing live_, then adds this utterance's audio and characters to
  // the summary and reports its outcome. For example, 48000 samples at a 24000 Hz rate count as 2
  // s.
  void end_utterance(int status) {
    vclone_session_free(live_);
    long long samples;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_ = nullptr;
      samples = samples_;
    }
    voice_.reset();
    utterance_ = Utterance::kNone;
    const double audio_s = static_cast<double>(samples) / vclone_sample_rate();
    summary_.audio_s += audio_s;
    summary_.chars += chars_;
    chars_ = 0;
    if (context_.count_utterance)
      context_.count_utterance(status == 0   ? Metrics::Outcome::kCompleted
                               : status == 1 ? Metrics::Outcome::kCancelled
                                             : Metrics::Outcome::kFailed,
                               seconds_between(utterance_start_, Clock::now()), audio_s);
  }

  // Used on every way out: closed_ stops the callback and any wait for room, the utterance is
  // cancelled, and the first-audio time is copied to the summary once.
  void end_utterance_now() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    room_.notify_all();
    cancel_utterance();
    if (!summary_.first_byte_s) {
      std::lock_guard<std::mutex> lock(mutex_);
      summary_.first_byte_s = first_audio_;
    }
  }

  // The timer re-arms itself until the connection is gone; the cancel in drop_connection ends the
  // chain.
  void tick() {
    timer_.expires_after(kTick);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec || gone_) return;
      on_tick();
      if (!gone_) tick();
    });
  }

  // Abandonment closes at once without waiting for the sentence, while a drain lets the sentence
  // end; the write and close timeouts then drop the connection.
  void on_tick() {
    const auto now = Clock::now();
    if (context_.abandoned && *context_.abandoned) {
      cancel_utterance();
      return close_with(websocket::close_code::going_away, "the server is shutting down");
    }
    if (context_.draining && *context_.draining && !draining_) begin_drain();
    if (writing_ && now - write_started_ > seconds(context_.write_seconds))
      return drop_connection("the client did not read its audio within " +
                             seconds_text(context_.write_seconds));
    if (close_sent_ && now - close_started_ > seconds(context_.write_seconds))
      return drop_connection("");
    // Idle: no frame from the client, and nothing spoken (audio sent, a
    // finish under way, or a sentence taken but not yet heard).
    Clock::time_point quiet_since = last_client_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quiet_since = std::max(quiet_since, last_audio_);
      // A sentence the library has taken but not yet voiced counts as activity, so a slow first
      // sentence does not trip the idle limit.
      if (live_ && pushed_ - vclone_session_pending(live_) > last_left_) active_ = now;
    }
    if (utterance_ == Utterance::kFinishing || writing_) active_ = now;
    quiet_since = std::max(quiet_since, active_);
    // For example, with a 30 s limit, a client that sent nothing and heard nothing for 31 s is
    // told idle_timeout, its utterance is cancelled and the connection closes normally.
    if (!closing_ && now - quiet_since > seconds(context_.idle_seconds)) {
      send_error("idle_timeout", "no message for " + seconds_text(context_.idle_seconds) +
                                     " while nothing was spoken; closing");
      cancel_utterance();
      close_with(websocket::close_code::normal, "idle");
    }
  }

  // The sentence being spoken ends, what follows it is dropped, and the
  // connection closes.
  void begin_drain() {
    draining_ = true;
    if (utterance_ == Utterance::kNone)
      return close_with(websocket::close_code::going_away, "the server is shutting down");
    if (utterance_ == Utterance::kOpen) flush();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taken after the flush, this lets the sentence under way end, while a later sentence makes
      // the callback return 1.
      drain_left_ = pushed_ - vclone_session_pending(live_);
    }
    // An utterance already finishing has its finisher; an open one gets one, and finished closes
    // the connection when it answers.
    if (utterance_ == Utterance::kOpen) start_finishing();
  }

  const LiveContext &context_;
  websocket::request_type upgrade_;  // read by the handshake until it ends
  // A concurrency hint of one: every handler runs on the thread inside run.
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
  // closing_ means a close was asked for, close_sent_ that the close frame was started, gone_ that
  // the socket is closed, draining_ that a drain began.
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
  int64_t pushed_ = 0;     // bytes pushed to live_ (less blank tails dropped)
  int64_t last_left_ = 0;  // pushed bytes gone from pending when the last sentence began
  // -1 when not draining; otherwise the left count past which no new sentence may start.
  int64_t drain_left_ = -1;
  long long samples_ = 0;
  std::optional<double> first_audio_;
  Clock::time_point last_audio_;
  bool closed_ = false, cancelling_ = false;
};

}  // namespace

// The connection lives in this frame. The summary is returned after the loop ends, and the
// destructor then joins the finisher and closes the socket.
LiveSummary run_live_session(const LiveContext &context, int fd, const httplib::Request &request,
                             const SpeechRequest &settings, const ApiError &query_error,
                             std::chrono::steady_clock::time_point arrival) {
  LiveConnection connection(context, fd, arrival);
  return connection.run(request, settings, query_error);
}
