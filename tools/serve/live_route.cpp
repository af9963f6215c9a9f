// GET /v1/audio/speech/live: the request is checked as every other (Host,
// Origin, API key) and refused over HTTP when it cannot be served; then its
// connection leaves the HTTP server for live_session.h's WebSocket.
#include "serve/serving.h"
#include "serve/speech_server.h"

#include "serve/api_error.h"
#include "serve/connection_guard.h"
#include "serve/live_message.h"
#include "serve/live_session.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace {

// Substring search on a lowercased copy, so "WebSocket" or a comma-separated list containing it
// still matches; the token must be passed in lowercase, because only the header is lowered.
bool has_token(const std::string &header, const std::string &token) {
  std::string lower = header;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(token) != std::string::npos;
}

}  // namespace

// Refusals run in order (upgrade header, model loaded, shutdown, session cap), and each is
// answered over plain HTTP before the connection is taken over.
void SpeechServer::speak_live(const httplib::Request &request, httplib::Response &response) {
  if (!has_token(request.get_header_value("Upgrade"), "websocket")) {
    // The 426 names the protocol the route expects in its own Upgrade header.
    response.set_header("Upgrade", "websocket");
    return send_error(response, api_error(426, "invalid_request_error",
                                          "this route is a WebSocket: send Upgrade: websocket"));
  }
  if (!model_) {
    response.set_header("Retry-After", "5");
    return send_error(response, api_error(503, "server_busy", "the model is still loading"));
  }
  if (refusing_speech())
    return send_error(response, api_error(503, "server_busy", "the server is shutting down"));

  // The limits are built once per connection and copied into the session's context.
  SpeechLimits limits{options_.max_body_bytes, options_.max_text_chars, languages(),
                      vclone_default_options(), library_check(model_)};
  SpeechRequest defaults;
  defaults.format = AudioFormat::kPcm;
  defaults.options = limits.defaults;
  defaults.voice = options_.default_voice;
  SpeechRequest settings;
  // A bad query does not refuse the upgrade. The session starts with the defaults, and query_error
  // is sent as the first frame once the handshake succeeds.
  const ApiError query_error = parse_live_query(request.params, limits, defaults, settings);
  if (query_error) settings = defaults;

  // Claiming a slot and checking the cap are one atomic increment, undone on overflow. With a cap
  // of 4, a fifth concurrent connection sees 5, puts the count back to 4 and gets a 503.
  if (++live_sessions_ > options_.max_live_sessions) {
    live_sessions_--;
    response.set_header("Retry-After", "1");
    return send_error(response,
                      api_error(503, "server_busy",
                                "too many live sessions (" +
                                    std::to_string(options_.max_live_sessions) + "); retry later"));
  }
  // Counted until the connection ends, however it ends.
  const std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int> *)> counted(
      &live_sessions_, [](std::atomic<int> *count) { (*count)--; });
  std::string unread;
  // take_over hands over the socket descriptor along with any bytes the HTTP server had already
  // read past the request.
  const int fd = GuardedServer::take_over(unread);
  // A client sends nothing past the upgrade before it is answered.
  if (fd >= 0 && unread.empty()) {
    LiveContext context;
    context.model = model_;
    context.limits = limits;
    // Voice lookups are counted in the metrics by how the cache answered, and only when the lookup
    // succeeds.
    context.find_voice = [this](const std::string &name, VoicePtr &voice) {
      VoiceCache::Lookup how = VoiceCache::Lookup::kLoaded;
      ApiError e = find_voice(name, voice, how);
      if (!e) metrics_.count_voice_lookup(lookup_label(how));
      return e;
    };
    context.max_message_bytes = options_.max_body_bytes;
    context.idle_seconds = options_.live_idle_timeout;
    context.write_seconds = options_.write_timeout;
    // These point at the server's own flags, which the session polls on each tick to drain or
    // abandon.
    context.draining = &stopping_;
    context.abandoned = &abandoned_;
    context.count_utterance = [this](Metrics::Outcome outcome, double seconds, double audio_s) {
      metrics_.count_synthesis(outcome, seconds, audio_s);
    };
    // Blocks this handler's thread until the WebSocket ends. When the request has no arrival time,
    // the current time is used.
    const LiveSummary summary =
        run_live_session(context, fd, request, settings, query_error,
                         current_request.arrival ? *current_request.arrival : Clock::now());
    // The summary fills the request's log fields. A session that never had a voice keeps the voice
    // the request already recorded.
    if (!summary.voice.empty()) current_request.voice = summary.voice;
    current_request.chars = summary.chars;
    current_request.audio_s = summary.audio_s;
    current_request.first_byte_s = summary.first_byte_s;
    current_request.failure = summary.failure;
    current_request.client_left = summary.client_left;
  } else {
    // Without a descriptor, or with bytes already sent past the upgrade, no session runs and only
    // the failure is recorded.
    current_request.failure = "the upgrade could not be taken over";
  }
  // Written nowhere (the connection was taken over); the log line says it.
  response.status = 101;
}
