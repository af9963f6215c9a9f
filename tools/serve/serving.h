// What the files of the HTTP server share beyond its class: the record of
// the request a connection thread serves (for its log line), a checked
// speech request on its way to synthesis, and small helpers.
#pragma once

#include "common/voice_cache.h"
#include "serve/speech_output.h"
#include "serve/speech_request.h"
#include "serve/synthesis_queue.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the line of the request this thread serves will say. httplib reads
// a request, runs its handler and writes its answer (a stream's provider
// included) on one thread, then calls the logger there, which reads and
// clears it.
struct RequestRecord {
  std::optional<Clock::time_point> arrival;  // the request's head was read
  std::optional<std::string> voice;
  std::optional<long long> chars;
  std::optional<double> audio_s;
  std::optional<double> first_byte_s;
  std::string failure;  // why the answer is an error, or a stream broke off
  bool client_left = false;
};

extern thread_local RequestRecord current_request;

inline void mark_arrival() {
  if (!current_request.arrival) current_request.arrival = Clock::now();
}

// Seconds since the request arrived: queueing and reading its body included.
inline double seconds_since_arrival() {
  return current_request.arrival ? seconds_since(*current_request.arrival) : 0;
}

// The library's check of a request's options (vclone_options_check on
// `model`), as its reason alone, for SpeechLimits::check.
std::function<std::string(const vclone_options &)> library_check(const vclone_model *model);

// The library's last error on this thread, or the fallback.
std::string last_error(const char *fallback);

// A checked request with what its synthesis needs, kept alive by the stream.
struct SpeechJob {
  SpeechRequest request;
  VoicePtr voice;
  std::shared_ptr<SynthesisQueue::Ticket> ticket;
  std::unique_ptr<SpeechOutput> output;  // a streamed response's encoder
};

// httplib splits a multipart body itself, into copies, whatever the handler
// asks for; the upload route reads the raw bytes and splits them in place
// with parse_form, so the type reaches it under this name instead.
inline constexpr const char *kFormTypeHeader = "X-Vclone-Form-Type";

inline constexpr const char *kLiveRoute = "/v1/audio/speech/live";
