// A streamed answer to POST /v1/audio/speech: audio (or server-sent events)
// written as the synthesis makes it.
#include "serve/serving.h"
#include "serve/speech_server.h"

#include <atomic>
#include <memory>
#include <string>

namespace {

// What the audio callback of one streamed request needs.
struct StreamState {
  httplib::DataSink *sink;
  SpeechOutput *output;
  Clock::time_point start;  // the request's turn
  std::optional<Clock::time_point> arrival;
  Metrics *metrics;
  const std::atomic<bool> *abandoned;  // the drain's time is up: stop
  std::optional<double> first_byte_s;
  bool encoder_failed = false;
  const std::string *input = nullptr;  // the text the words point into
};

int send_audio(const float *samples, int n_samples, void *user_data) {
  auto *state = static_cast<StreamState *>(user_data);
  if (*state->abandoned) return 1;
  if (state->output->samples() == 0) {
    state->metrics->observe_first_audio(seconds_since(state->start));
    state->first_byte_s = state->arrival ? seconds_since(*state->arrival) : 0;
    state->metrics->observe_first_byte(*state->first_byte_s, true);
  }
  // Headers (a WAV header, Ogg's first pages) leave with the first audio, so
  // the first bytes a client sees mark the first audio.
  std::string bytes;
  if (!state->output->audio(samples, static_cast<size_t>(n_samples), bytes)) {
    state->encoder_failed = true;
    return 1;
  }
  // A failed write means the client is gone: stop decoding for it.
  return bytes.empty() || state->sink->write(bytes.data(), bytes.size()) ? 0 : 1;
}

// Each piece's words as a speech.words event, before the piece's last audio.
int send_words(const vclone_word *words, int32_t count, void *user_data) {
  auto *state = static_cast<StreamState *>(user_data);
  if (*state->abandoned) return 1;
  const std::string event =
      state->output->words_event(*state->input, words, static_cast<size_t>(count));
  return state->sink->write(event.data(), event.size()) ? 0 : 1;
}

}  // namespace

// Leaves the count of open streams once, whichever comes first: leave() at
// the end of the provider, or the end of the last copy of the provider
// (httplib dropped it unrun: the client left, or the listener stopped).
struct SpeechServer::StreamMark {
  explicit StreamMark(SpeechServer &owner) : server(owner) {}
  ~StreamMark() { leave(); }
  void leave() {
    if (!left.exchange(true)) server.leave_stream();
  }
  SpeechServer &server;
  std::atomic<bool> left{false};
};

void SpeechServer::speak_stream(SpeechJob accepted, httplib::Response &response) {
  auto shared_job = std::make_shared<SpeechJob>(std::move(accepted));
  auto open = std::make_shared<StreamMark>(*this);
  const std::optional<Clock::time_point> arrival = current_request.arrival;
  response.set_header("X-Sample-Rate", std::to_string(vclone_sample_rate()));
  if (shared_job->request.sse) response.set_header("Cache-Control", "no-cache");
  // The request waits for its turn inside the provider: httplib calls it
  // right after the handler returns, and skips it once the server stops,
  // so a request that waited in the handler could lose its audio at SIGTERM.
  // The provider runs on the request's thread, where its line is recorded.
  response.set_chunked_content_provider(
      shared_job->output->content_type(),
      [this, shared_job, open, arrival](size_t, httplib::DataSink &sink) mutable {
        // Open until the last byte is written, whichever way the provider ends.
        const std::unique_ptr<StreamMark, void (*)(StreamMark *)> leave_at_end(
            open.get(), [](StreamMark *mark) { mark->leave(); });
        SpeechJob &job = *shared_job;
        job.ticket->wait_turn();
        StreamState state{
            &sink, job.output.get(),  Clock::now(), arrival, &metrics_, &abandoned_, {},
            false, &job.request.input};
        const SpeechRequest &r = job.request;
        int status = abandoned_ ? 1
                     : r.timestamps
                         ? vclone_speak_stream_words(model_, r.input.c_str(), r.language.c_str(),
                                                     job.voice.get(), &r.options, send_audio,
                                                     send_words, &state)
                         : vclone_speak_stream(model_, r.input.c_str(), r.language.c_str(),
                                               job.voice.get(), &r.options, send_audio, &state);
        const double seconds = seconds_since(state.start);
        job.ticket.reset();
        std::string failure;
        if (status == -1) failure = last_error("synthesis failed");
        if (state.encoder_failed) {
          failure = job.output->error();
          status = -1;
        }
        const Metrics::Outcome outcome = status == 0   ? Metrics::Outcome::kCompleted
                                         : status == 1 ? Metrics::Outcome::kCancelled
                                                       : Metrics::Outcome::kFailed;
        metrics_.count_synthesis(outcome, seconds,
                                 static_cast<double>(job.output->samples()) / vclone_sample_rate());
        current_request.audio_s = static_cast<double>(job.output->samples()) / vclone_sample_rate();
        current_request.first_byte_s = state.first_byte_s;
        std::string bytes;
        if (status == 0 && !job.output->finish(bytes, utf8_length(job.request.input))) {
          failure = job.output->error();
          status = -1;
        }
        if (status == 1 && abandoned_) {
          failure = "the server stopped before the speech was finished";
          status = -1;
        }
        if (status == -1) {
          current_request.failure = failure;
          // Events can say so; a raw stream is cut short, without its last chunk.
          bytes = job.output->error_event(api_error(500, "server_error", failure));
          if (bytes.empty()) return false;
        }
        if (status == 1) {
          current_request.client_left = true;
          return false;
        }
        if (!sink.write(bytes.data(), bytes.size())) return false;
        sink.done();
        return true;
      });
}
