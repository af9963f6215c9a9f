// One Wyoming connection: reads events, answers describe, speaks synthesize
// requests and streamed text, and writes the audio back as it is made.
#pragma once

#include "common/voice_cache.h"
#include "common/server_log.h"
#include "common/voice_store.h"
#include "vclone.h"
#include "wyoming/event.h"
#include "wyoming/text.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wyoming {

// What every connection of a server shares; fixed once the model is loaded.
struct SessionContext {
  vclone_model *model = nullptr;
  const VoiceStore *voices = nullptr;
  VoiceCache *voice_cache = nullptr;   // the voices of `voices`, kept loaded between requests
  std::vector<std::string> languages;  // the model's codes
  std::string default_voice;
  vclone_options options = vclone_default_options();
  EventLimits limits;
  size_t max_text_chars = 4096;
  // For each event to arrive whole, and for each event sent to be read
  // whole by the client.
  std::chrono::milliseconds idle_timeout{60000};
  int stop_fd = -1;  // readable once the server is stopping
  // Set when a drain's time is up: syntheses stop at their next chunk.
  const std::atomic<bool> *abandoned = nullptr;
  ServerLog *log = nullptr;  // null: plain lines on standard error
};

class Session {
 public:
  Session(const SessionContext &context, int fd, std::string peer);
  // Serves the connection until the client leaves, breaks the protocol or
  // idles past the deadline, or the server stops (a synthesis in progress
  // finishes first). Does not close the socket.
  void run();

 private:
  enum class Next { kEvent, kEnd };
  Next read_next(Event &event);
  // Writes one event; false when the client is gone or has not read all of
  // it within the idle timeout. Called from the connection's thread and, for
  // a streamed text's audio, from the library's.
  bool send(const std::string &type, const nlohmann::json &data = nlohmann::json::object(),
            std::string_view payload = {});
  bool send_error(const std::string &code, const std::string &text);

  // Each returns false once the connection is unusable.
  bool handle(const Event &event);
  bool describe();
  bool synthesize(const Event &event);
  bool stream_start(const Event &event);
  bool stream_chunk(const Event &event);
  bool stream_stop();

  struct Voice {
    VoicePtr voice;
    std::string language;
    std::string name;  // as the request gave it, for the log
  };
  // Why a request is refused: an error event's code and text; empty when it
  // is not. The connection stays usable.
  struct Refusal {
    std::string code, text;
    explicit operator bool() const { return !code.empty(); }
  };
  bool send_error(const Refusal &refusal);
  // The voice and language of a request's "voice" field.
  Refusal resolve_voice(const nlohmann::json &data, Voice &voice) const;
  // The text of a one-shot request.
  Refusal check_text(const nlohmann::json &data, std::string &text) const;
  // audio-start, audio-chunks, audio-stop for one text. False when the
  // client is gone (the synthesis was stopped).
  bool speak(const std::string &text, const Voice &voice);
  void begin_synthesis();
  // After a synthesis (status as vclone_speak_stream's and
  // vclone_session_finish's: 0 done, 1 stopped, -1 failed): audio-stop, or
  // the error, and the log line. False when the client is gone.
  bool end_synthesis(int status, size_t chars, const Voice &voice, bool always_audio);

  static int on_audio(const float *samples, int n_samples, void *user_data);
  // The line of one synthesis: its voice, length, first audio and time.
  void log_synthesis(LogLevel level, const std::string &message, size_t chars,
                     const Voice &voice) const;
  bool peer_gone() const;

  const SessionContext &context_;
  const int fd_;
  const std::string peer_;
  EventReader reader_;  // bytes received and not yet read as events

  // A streaming session (synthesize-start .. synthesize-stop).
  bool streaming_ = false;
  bool stream_refused_ = false;  // its voice was refused: its text is dropped
  Voice stream_voice_;
  size_t stream_chars_ = 0;

  std::mutex send_mutex_;  // one event written at a time

  // The synthesis in progress.
  bool audio_started_ = false;
  std::atomic<bool> write_failed_{false};
  std::chrono::steady_clock::time_point speak_start_;
  std::optional<double> first_audio_s_;
  long long samples_sent_ = 0;

  // The streamed text's live session, which speaks each sentence as soon as
  // it is complete, on the library's thread. Last, so that it is freed (and
  // its thread done) before anything its audio callback uses.
  struct SessionFree {
    void operator()(vclone_session *session) const { vclone_session_free(session); }
  };
  std::unique_ptr<vclone_session, SessionFree> live_;
};

}  // namespace wyoming
