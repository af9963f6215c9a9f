// The HTTP endpoints of `vclone serve` on one model.
#pragma once

#include "common/server_log.h"
#include "common/server_memory.h"
#include "serve/connection_guard.h"
#include "serve/metrics.h"
#include "serve/request_guard.h"
#include "serve/serve.h"
#include "serve/synthesis_queue.h"
#include "common/voice_cache.h"
#include "common/voice_store.h"
#include "vclone.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class SpeechServer {
 public:
  // Request lines and failures go to `log`, which must outlive the server.
  SpeechServer(const ServeOptions &options, std::string api_key, VoiceStore &voices,
               ServerLog &log);

  httplib::Server &http() { return http_; }
  // Until this is called, /healthz and the model's endpoints answer 503.
  void set_model(vclone_model *model);
  // Readiness turns to 503 and new work is refused with 503; the requests
  // already admitted go on, and /metrics and the other reads answer.
  void begin_draining();
  // Requests admitted and not yet answered in full (streams until their
  // last byte). Once it is 0 after begin_draining, stopping the listener
  // loses nothing.
  int requests_in_progress();
  // /healthz has answered "stopping" options.drain_probes times since
  // begin_draining: the failed checks a balancer needs to mark the server
  // down, after which closing the listener costs no request a refused
  // connection.
  bool stop_seen() const;
  // Draining, and the balancer has seen it: new speech gets 503.
  bool refusing_speech() const;
  // Ends what is left of a drain: streams stop at their next chunk and
  // requests still waiting for their turn are answered 503. A whole
  // answer being synthesised runs to its end (the library cannot stop it).
  void abandon_requests();

 private:
  void add_routes();
  void add_hooks();

  // POST /v1/audio/speech, and POST /dev/captioned_speech when `captioned`:
  // the whole audio in base64 and each word's times, as one JSON object.
  void speak(const httplib::Request &request, httplib::Response &response, bool captioned = false);
  void speak_stream(struct SpeechJob job, httplib::Response &response);
  // GET /v1/audio/speech/live: the WebSocket of live_session.h, on the
  // request's own connection, until it closes.
  void speak_live(const httplib::Request &request, httplib::Response &response);
  void add_voice(const httplib::Request &request, httplib::Response &response,
                 const httplib::ContentReader &read_body);
  void list_voices(httplib::Response &response) const;
  void delete_voice(const std::string &id, httplib::Response &response);
  // The voice file a request's "voice" names: its own, or the default voice
  // for a built-in name. A 404 error otherwise.
  struct ApiError resolve_voice(const std::string &name, std::string &id) const;
  // The voice a request's "voice" names, from the cache: one voice, or a
  // mix of them ("alice(2)+bob(1)"). A 400 or 404 error for a name that
  // does not resolve.
  struct ApiError find_voice(const std::string &name, VoicePtr &voice, VoiceCache::Lookup &how);
  long long model_created() const;

  // The ticket, or null after answering 503 (busy, loading or stopping).
  std::unique_ptr<SynthesisQueue::Ticket> admit(httplib::Response &response);
  void send_error(httplib::Response &response, const struct ApiError &error) const;
  // An answer sent before the body was read: the connection closes after it.
  void refuse(httplib::Response &response, const struct ApiError &error) const;
  // The request's line and headers against the policy; true once refused.
  bool refuse_by_head(const httplib::Request &request, httplib::Response &response) const;

  const ServeOptions options_;
  const std::string api_key_;
  VoiceStore &voices_;
  const RequestPolicy policy_;
  VoiceCache voice_cache_;
  GuardedServer http_;
  SynthesisQueue queue_;
  IdleMemoryReturner memory_returner_;
  Metrics metrics_;
  ServerLog &log_;
  // Published by set_model: the languages are written before the model
  // pointer is stored, and read only by those who saw it stored.
  std::atomic<vclone_model *> model_{nullptr};
  std::vector<std::string> languages_;
  // The model's languages once it is loaded; none while it loads.
  const std::vector<std::string> &languages() const;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};
  void count_probe();
  std::atomic<int> stop_probes_{0};    // /healthz answered "stopping"
  std::atomic<int> live_sessions_{0};  // WebSocket connections of the live route
  // Streams admitted whose content provider has not finished: httplib runs
  // a provider after the handler has returned (its ticket may be gone), and
  // skips those not begun once the listener stops.
  std::mutex streams_mutex_;
  int streams_open_ = 0;
  struct StreamMark;
  bool enter_stream();
  void leave_stream();
  // The request line of each request, once its answer is written.
  void log_request(const httplib::Request &request, const httplib::Response &response);
};
