/*
 * Runs one live WebSocket session on a private single-thread io_context. run accepts the upgrade
 * rebuilt from httplib's request, then keeps one read and a 100 ms timer going until the socket
 * closes and the context runs out of work. Outgoing frames pass through outbox_ under mutex_,
 * which the library's thread also fills, and pump writes them one at a time. A graceful close sets
 * closing_, sends the close frame once the outbox is empty, then waits for the client's reply.
 * drop_connection ends everything at once, and on_tick enforces the shutdown, write, close and
 * idle timeouts.
 */
#include "serve/live_connection.h"

#include "serve/live_message.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace live {

namespace {

// The period of on_tick, so any timeout can be overrun by up to about this much.
constexpr std::chrono::milliseconds kTick{100};

}  // namespace

std::string seconds_text(double s) {
  char text[32];
  // %g drops trailing zeros: 10.0 gives "10 s", 2.5 gives "2.5 s".
  std::snprintf(text, sizeof text, "%g s", s);
  return text;
}

std::string text_frame(const json &message) {
  // Compact output; invalid UTF-8 is replaced instead of making dump throw.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

LiveConnection::LiveConnection(const LiveContext &context, int fd, Clock::time_point arrival)
    : context_(context), ws_(ioc_), timer_(ioc_), arrival_(arrival), last_client_(Clock::now()) {
  // The local address's family picks the protocol given to assign; the stream owns a dup of the
  // descriptor.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  beast::error_code ignored;
  // The server closes its own descriptor once the handler returns.
  beast::get_lowest_layer(ws_).assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(),
                                      dup(fd), ignored);
  // auto_fragment off makes each queued frame go out as one WebSocket frame.
  ws_.read_message_max(context.max_message_bytes);
  ws_.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  // The handshake gets the same bound as one write.
  timeouts.handshake_timeout = seconds(context.write_seconds);
  timeouts.idle_timeout = websocket::stream_base::none();  // the session's own idle rule
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
}

LiveConnection::~LiveConnection() {
  end_utterance_now();
  // A still-joinable std::thread would call std::terminate on destruction, so the finisher is
  // joined before the socket closes.
  if (finisher_.joinable()) finisher_.join();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

LiveSummary LiveConnection::run(const httplib::Request &request, const SpeechRequest &settings,
                                const ApiError &query_error) {
  settings_ = settings;
  summary_.voice = settings.voice;
  websocket::request_type &upgrade = upgrade_;
  // Rebuilds the HTTP upgrade from httplib's parsed request so beast can check it and write the
  // handshake answer itself.
  upgrade.method(beast::http::verb::get);
  upgrade.target(request.target);
  upgrade.version(11);
  for (const auto &[name, value] : request.headers) upgrade.insert(name, value);
  ws_.async_accept(upgrade, [this, query_error](beast::error_code ec) {
    if (ec) return drop_connection("the WebSocket handshake failed: " + ec.message());
    // A bad query does not refuse the upgrade: it is reported as an error frame and the session
    // goes on reading.
    if (query_error) send_error(query_error);
    read_next();
    tick();
  });
  // Returns once no async work is left: after drop_connection closes the socket and cancels the
  // timer, the pending handlers finish without rescheduling.
  ioc_.run();
  end_utterance_now();
  return summary_;
}

void LiveConnection::send(std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue(std::move(text), false, false);
  }
  pump();
}

void LiveConnection::send_error(const ApiError &error) {
  send(text_frame({{"type", "error"}, {"code", error_code(error)}, {"message", error.message}}));
}

void LiveConnection::send_error(const std::string &code, const std::string &message) {
  // Errors named by a code string are sent as 400 invalid_request_error.
  send_error(with_code(api_error(400, "invalid_request_error", message), code));
}

void LiveConnection::pump() {
  // Only one async_write may be in flight on the stream; writing_ guards that, and the completion
  // handler calls pump for the next frame.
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
    // The close frame is sent only when the outbox is empty, after every queued frame.
    if (closing_ && !close_sent_) start_close();
    return;
  }
  writing_ = true;
  write_started_ = Clock::now();
  ws_.binary(writing_frame_.binary);
  ws_.async_write(net::buffer(writing_frame_.bytes), [this](beast::error_code ec, size_t) {
    writing_ = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Freeing queued bytes and notifying room_ lets a library thread waiting on kMaxQueuedBytes
      // queue more audio.
      queued_bytes_ -= writing_frame_.bytes.size();
      frames_written_++;
    }
    writing_frame_ = Frame{};
    room_.notify_all();
    if (ec) {
      // A failed write in an utterance that our own close did not end is recorded as the client
      // leaving.
      if (utterance_ != Utterance::kNone && !close_sent_) summary_.client_left = true;
      return drop_connection("");
    }
    pump();
  });
}

void LiveConnection::close_with(websocket::close_code code, const std::string &reason) {
  // Only the first close request counts; its reason is the one sent.
  if (closing_) return;
  closing_ = true;
  close_reason_ = websocket::close_reason(code, reason);
  pump();
}

void LiveConnection::start_close() {
  close_sent_ = true;
  close_started_ = Clock::now();
  ws_.async_close(close_reason_, [this](beast::error_code ec) {
    if (ec) drop_connection("");
    // Otherwise the read under way ends with the client's close frame.
  });
}

void LiveConnection::drop_connection(const std::string &failure) {
  // The first failure text is kept. Closing the socket makes any pending read or write complete
  // with an error, which calls this again and returns at gone_.
  if (summary_.failure.empty()) summary_.failure = failure;
  if (gone_) return;
  gone_ = true;
  end_utterance_now();
  timer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

void LiveConnection::read_next() {
  ws_.async_read(in_, [this](beast::error_code ec, size_t) {
    if (ec) {
      // The client left or closed: what it was hearing stops now.
      if (utterance_ != Utterance::kNone && !close_sent_) summary_.client_left = true;
      return drop_connection("");
    }
    last_client_ = Clock::now();
    const std::string frame = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    // Frames that arrive after a close was requested are read but ignored, so reading continues
    // until the client's close frame ends it.
    if (!closing_) {
      if (!ws_.got_text())
        send_error("invalid_message", "binary frames are not taken here; send JSON text frames");
      else
        handle(frame);
    }
    if (!gone_) read_next();
  });
}

void LiveConnection::handle(const std::string &frame) {
  LiveMessage message;
  if (ApiError e = parse_live_message(frame, context_.limits, settings_, message))
    return send_error(e);
  switch (message.type) {
    case LiveMessageType::kSessionUpdate:
      // Settings cannot change during an utterance.
      if (utterance_ != Utterance::kNone)
        return send_error("session_active",
                          "settings change between utterances: after speech.done");
      settings_ = std::move(message.settings);
      if (message.voice_given) summary_.voice = settings_.voice;
      return;
    case LiveMessageType::kAppend:
      return append(message.text);
    case LiveMessageType::kFlush:
      // A flush outside an open utterance is ignored.
      if (utterance_ == Utterance::kOpen) flush();
      return;
    case LiveMessageType::kFinish:
      return finish();
    case LiveMessageType::kCancel:
      // Answered with speech.done even when no utterance was under way.
      cancel_utterance();
      return send(text_frame({{"type", "speech.done"}, {"cancelled", true}}));
  }
}

void LiveConnection::tick() {
  timer_.expires_after(kTick);
  timer_.async_wait([this](beast::error_code ec) {
    // A cancelled timer or a dropped connection ends the chain of ticks.
    if (ec || gone_) return;
    on_tick();
    if (!gone_) tick();
  });
}

void LiveConnection::on_tick() {
  const auto now = Clock::now();
  // Server shutdown stops the utterance and closes with going_away on the next tick.
  if (context_.abandoned && *context_.abandoned) {
    cancel_utterance();
    return close_with(websocket::close_code::going_away, "the server is shutting down");
  }
  if (context_.draining && *context_.draining && !draining_) begin_drain();
  // One frame still being written after write_seconds drops the connection.
  if (writing_ && now - write_started_ > seconds(context_.write_seconds))
    return drop_connection("the client did not read its audio within " +
                           seconds_text(context_.write_seconds));
  // A close handshake the client does not finish within write_seconds is cut off.
  if (close_sent_ && now - close_started_ > seconds(context_.write_seconds))
    return drop_connection("");
  // Idle: no frame from the client, and nothing spoken (audio sent, a
  // finish under way, or a sentence cut and not yet wholly heard: a long
  // chunk may take longer than the idle time). Text that waits for the end
  // of its sentence is not speech: a client that leaves it there idles.
  Clock::time_point quiet_since = last_client_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_since = std::max(quiet_since, last_audio_);
    // The library session reporting 1 keeps the connection active even with no new audio.
    if (live_ && vclone_session_speaking(live_) == 1) active_ = now;
  }
  if (utterance_ == Utterance::kFinishing || writing_) active_ = now;
  quiet_since = std::max(quiet_since, active_);
  // With idle_seconds 10, a last client frame at 0 s and last audio at 4 s, the idle error is sent
  // on the first tick after 14 s.
  if (!closing_ && now - quiet_since > seconds(context_.idle_seconds)) {
    send_error("idle_timeout", "no message for " + seconds_text(context_.idle_seconds) +
                                   " while nothing was spoken; closing");
    cancel_utterance();
    close_with(websocket::close_code::normal, "idle");
  }
}

void LiveConnection::begin_drain() {
  draining_ = true;
  // With no utterance there is nothing to finish, so the connection closes at once.
  if (utterance_ == Utterance::kNone)
    return close_with(websocket::close_code::going_away, "the server is shutting down");
  if (utterance_ == Utterance::kOpen) flush();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pushed bytes less those the library still holds pending, read under mutex_ because both are
    // shared with the library's thread.
    drain_left_ = pushed_ - vclone_session_pending(live_);
  }
  if (utterance_ == Utterance::kOpen) start_finishing();
}

}  // namespace live

LiveSummary run_live_session(const LiveContext &context, int fd, const httplib::Request &request,
                             const SpeechRequest &settings, const ApiError &query_error,
                             std::chrono::steady_clock::time_point arrival) {
  // The connection lives for the whole call; its destructor joins the finisher and closes the
  // duplicated socket before the summary is returned.
  live::LiveConnection connection(context, fd, arrival);
  return connection.run(request, settings, query_error);
}
