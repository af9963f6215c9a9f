// One WebSocket connection of GET /v1/audio/speech/live: text frames in,
// audio out as each sentence is spoken, through one of the library's live
// sessions per utterance (text appended until input_text.finish or cancel).
//
// The connection's thread runs the WebSocket (Beast, on an io_context of its
// own): it reads every frame as it comes (pings are answered while audio is
// being spoken) and writes the frames queued by the library's audio thread,
// one at a time, in order. The library's calls that wait for audio (finish)
// run on a thread of the connection's, so reading never stops.
#pragma once

#include "common/voice_cache.h"
#include "serve/api_error.h"
#include "serve/metrics.h"
#include "serve/speech_request.h"
#include "vclone.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

struct LiveContext {
  vclone_model *model = nullptr;
  SpeechLimits limits;  // for session.update: languages, defaults, the library's check
  // The voice a name stands for: one voice or a mix, from the server's cache.
  std::function<ApiError(const std::string &name, VoicePtr &voice)> find_voice;
  size_t max_message_bytes = 1 << 18;            // one client message, whole
  double idle_seconds = 60;                      // no client frame while nothing is spoken
  double write_seconds = 15;                     // for the client to take one frame
  const std::atomic<bool> *draining = nullptr;   // finish the sentence in progress, then close
  const std::atomic<bool> *abandoned = nullptr;  // the drain's time is up: stop now
  // Each utterance's outcome, time and audio seconds, for /metrics.
  std::function<void(Metrics::Outcome, double, double)> count_utterance;
};

// What the connection's log line says.
struct LiveSummary {
  std::string voice;
  long long chars = 0;
  double audio_s = 0;
  std::optional<double> first_byte_s;  // from the upgrade's arrival
  std::string failure;
  bool client_left = false;  // during an utterance
};

// Speaks on `fd` (a connection taken over from the HTTP server; not closed
// here) after the WebSocket handshake of `request`, until either side closes.
// `settings` are the query's; `query_error`, when set, is sent first and the
// defaults kept.
LiveSummary run_live_session(const LiveContext &context, int fd, const httplib::Request &request,
                             const SpeechRequest &settings, const ApiError &query_error,
                             std::chrono::steady_clock::time_point arrival);
