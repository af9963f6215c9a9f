// POST /v1/audio/speech: a request checked, admitted to the queue and spoken
// whole; streamed answers are speech_stream.cpp's.
#include "serve/serving.h"
#include "serve/speech_server.h"

#include "common/word_captions.h"
#include "serve/api_error.h"
#include "serve/speech_output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <cmath>
#include <string>

// The library's check of a request's options, as its reason alone: the
// library's message names the field and value ("Bad option speed = 9: must
// be in [0.25, 4]"), the API's error names the field already.
std::function<std::string(const vclone_options &)> library_check(const vclone_model *model) {
  return [model](const vclone_options &options) -> std::string {
    // A zero from the library means the options pass, and the empty string is what tells the
    // caller so.
    if (vclone_options_check(model, &options) == 0) return "";
    const std::string message = vclone_get_last_error();
    // Only the text after the first ": " is kept: "Bad option speed = 9: must be in [0.25, 4]"
    // gives "must be in [0.25, 4]", and a message with no ": " is returned whole.
    const size_t reason = message.find(": ");
    return reason == std::string::npos ? message : message.substr(reason + 2);
  };
}

// /dev/captioned_speech's answer: the encoded audio in base64 and each word
// with its start and end in seconds, the shape clients of that route read.
std::string captioned_body(const std::string &audio, AudioFormat format, const std::string &input,
                           const vclone_word *words, size_t count) {
  // Starting from an empty array means a text with no words still answers "timestamps": [] and not
  // null.
  nlohmann::json timestamps = nlohmann::json::array();
  for (const TimedWord &w : timed_words(input, words, count, vclone_sample_rate()))
    timestamps.push_back({{"word", w.word}, {"start_time", w.start}, {"end_time", w.end}});
  const nlohmann::json body = {{"audio", base64(audio)},
                               {"audio_format", audio_format_name(format)},
                               {"timestamps", timestamps}};
  // Replacing invalid UTF-8 in the words keeps dump from throwing on text the library split
  // mid-character.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unique_ptr<SynthesisQueue::Ticket> SpeechServer::admit(httplib::Response &response) {
  // Draining is checked before loading, so a server stopping with no model still says it is
  // shutting down.
  if (refusing_speech()) {
    send_error(response, api_error(503, "server_busy", "the server is shutting down"));
    return nullptr;
  }
  if (!model_) {
    response.set_header("Retry-After", "5");
    send_error(response, api_error(503, "server_busy", "the model is still loading"));
    return nullptr;
  }
  // try_enter does not wait: it gives a ticket when the queue has room and null when it is full.
  std::unique_ptr<SynthesisQueue::Ticket> ticket = queue_.try_enter();
  if (!ticket) {
    // The wait a client would have now: every holder's synthesis at the
    // recent pace, at least a second.
    const double estimate = metrics_.recent_synthesis_seconds() * std::max(1, queue_.holders());
    response.set_header("Retry-After",
                        std::to_string(std::max(1, static_cast<int>(std::ceil(estimate)))));
    send_error(response, api_error(503, "server_busy",
                                   "the queue is full (" + std::to_string(options_.max_queue) +
                                       " waiting); retry later"));
  }
  // On the queue-full path the null ticket goes back after the 503 is already written.
  return ticket;
}

void SpeechServer::speak(const httplib::Request &http_request, httplib::Response &response,
                         bool captioned) {
  // With no model the body is not parsed; admit writes the 503 and its null ticket is discarded.
  if (!model_) return (void)admit(response);  // answers 503: still loading
  SpeechJob job;
  // The library's defaults and check go in with the limits, so option errors surface as the API's
  // field errors.
  SpeechLimits limits{options_.max_body_bytes, options_.max_text_chars, languages(),
                      vclone_default_options(), library_check(model_)};
  if (ApiError e = parse_speech_request(http_request.body, limits, job.request))
    return send_error(response, e);
  // Voice and character count are recorded before any later failure, so even a failed request logs
  // them; the count is in UTF-8 characters, not bytes.
  current_request.voice = job.request.voice;
  current_request.chars = static_cast<long long>(utf8_length(job.request.input));
  std::string error;
  VoiceCache::Lookup how = VoiceCache::Lookup::kLoaded;
  if (ApiError e = find_voice(job.request.voice, job.voice, how)) return send_error(response, e);
  // The lookup is counted only when the voice resolved; a failed lookup returned above.
  metrics_.count_voice_lookup(lookup_label(how));
  const bool streamed = job.request.stream || job.request.sse;
  if (captioned && streamed)
    return send_error(
        response, bad_field(job.request.sse ? "stream_format" : "stream",
                            "/dev/captioned_speech answers one JSON object; stream words with "
                            "POST /v1/audio/speech, \"timestamps\": true and \"stream_format\": "
                            "\"sse\""));
  // The encoder is made before admission, so a format it cannot serve fails without taking a place
  // in the queue.
  if (streamed) {
    job.output =
        SpeechOutput::create(job.request.format, job.request.sse, vclone_sample_rate(), error);
    if (!job.output) return send_error(response, api_error(500, "server_error", error));
  }
  // The stream is counted open before admit; when admit refuses, leave_stream takes the count
  // back.
  if (streamed && !enter_stream())
    return send_error(response, api_error(503, "server_busy", "the server is shutting down"));
  job.ticket = admit(response);
  // A stream waits for its turn inside speak_stream's provider; a whole answer waits here.
  if (streamed) {
    if (!job.ticket) return leave_stream();
    return speak_stream(std::move(job), response);
  }
  if (!job.ticket) return;

  job.ticket->wait_turn();
  // Requests still waiting when abandon_requests runs are answered 503 instead of starting a
  // synthesis.
  if (abandoned_)
    return send_error(response, api_error(503, "server_busy", "the server is shutting down"));
  // Timing starts at the turn, so the synthesis metric leaves out the queue wait.
  const auto start = Clock::now();
  int32_t n_samples = 0, n_words = 0;
  vclone_word *words = nullptr;
  const SpeechRequest &r = job.request;
  float *samples =
      captioned ? vclone_speak_words(model_, r.input.c_str(), r.language.c_str(), job.voice.get(),
                                     &r.options, &n_samples, &words, &n_words)
                : vclone_speak(model_, r.input.c_str(), r.language.c_str(), job.voice.get(),
                               &r.options, &n_samples);
  // The word array is handed to vclone_free whenever this function returns, on every path below.
  const std::unique_ptr<vclone_word, void (*)(void *)> own_words(words, vclone_free);
  const double seconds = seconds_since(start);
  // The ticket is given up right after synthesis, so the next request can start while this one
  // encodes.
  job.ticket.reset();
  if (!samples) {
    // A failure is counted with zero audio seconds.
    metrics_.count_synthesis(Metrics::Outcome::kFailed, seconds, 0);
    return send_error(response, api_error(500, "server_error", last_error("synthesis failed")));
  }
  metrics_.count_synthesis(Metrics::Outcome::kCompleted, seconds,
                           static_cast<double>(n_samples) / vclone_sample_rate());
  std::string bytes = encode_whole(job.request.format, samples, static_cast<size_t>(n_samples),
                                   vclone_sample_rate(), error);
  // The samples are freed before the encoder's error is checked, so a failed encode does not keep
  // them.
  free(samples);
  if (!error.empty()) return send_error(response, api_error(500, "server_error", error));
  // A whole answer's first byte leaves as soon as this returns.
  current_request.audio_s = static_cast<double>(n_samples) / vclone_sample_rate();
  current_request.first_byte_s = seconds_since_arrival();
  // false marks a whole answer; the streamed path reports true for its first audio.
  metrics_.observe_first_byte(*current_request.first_byte_s, false);
  response.set_header("X-Sample-Rate", std::to_string(vclone_sample_rate()));
  if (captioned)
    return response.set_content(
        captioned_body(bytes, r.format, r.input, words, static_cast<size_t>(n_words)),
        "application/json");
  response.set_content(std::move(bytes), audio_format_mime(job.request.format));
}
