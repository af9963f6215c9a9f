/*
 * Carries one utterance of a live connection from client text to queued frames. append checks the
 * text, opens a library session on the first non-empty text and pushes into it. The library's
 * audio thread then calls audio and words, which turn pending-byte progress into speech.started
 * events and queue frames under mutex_ for pump to write on the io_context. finish runs the
 * blocking library finish on finisher_ and posts finished back to the connection's thread;
 * cancel_utterance stops the callbacks through cancelling_, joins that thread and drops queued
 * audio. generation_ rises with every opened or cancelled utterance, so a result posted for an
 * older one is ignored.
 */
#include "serve/live_connection.h"

#include "common/audio_encoder.h"
#include "common/word_captions.h"
#include "shared/blank_text.h"

#include <boost/asio/post.hpp>

namespace live {

namespace {

// Bytes of the run of blank characters (as the library judges a blank
// sentence) that ends `text`.
size_t blank_suffix(const std::string &text) {
  // start is where the current blank run begins, or text.size() while the last character seen is
  // not blank; an all-blank text returns its full size and an empty one returns 0.
  size_t start = text.size();
  for (size_t at = 0; at < text.size();) {
    // A character is its lead byte plus any following continuation bytes (10xxxxxx), so a
    // multibyte UTF-8 character is judged whole.
    size_t next = at + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) next++;
    // Example: one non-blank byte followed by two one-byte blanks leaves start at 1, so 2 is
    // returned.
    if (!is_blank_text(text.substr(at, next - at)))
      start = text.size();
    else if (start == text.size())
      start = at;
    at = next;
  }
  return text.size() - start;
}

}  // namespace

int LiveConnection::audio(const float *samples, int n_samples) {
  // Checked before the lock: once the drain's time is up, returning 1 asks the library to stop at
  // once.
  if (context_.abandoned && *context_.abandoned) return 1;
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || cancelling_) return 1;
  // Runs before anything is counted, so a chunk of a sentence the drain forbids is neither counted
  // nor queued.
  if (!mark_sentence()) return 1;
  if (!first_audio_) first_audio_ = seconds_between(arrival_, Clock::now());
  samples_ += n_samples;
  last_audio_ = Clock::now();
  queue(pcm16_bytes(samples, static_cast<size_t>(n_samples)), true, true);
  // The frame is written on the io_context's thread; the audio thread only queues it.
  net::post(ioc_, [this] { pump(); });
  // A client that reads nothing for the write timeout is gone.
  while (queued_bytes_ > kMaxQueuedBytes && !closed_ && !cancelling_) {
    // The wait ends on any written frame, not on the queue dropping below the limit, so the loop
    // checks again; closed_ and cancelling_ end it too, which lets cancel_utterance and
    // end_utterance_now wake this thread through room_.
    const uint64_t written = frames_written_;
    if (!room_.wait_for(lock, seconds(context_.write_seconds),
                        [&] { return frames_written_ != written || closed_ || cancelling_; })) {
      // Set under the lock before posting, so later callbacks return 1 at once instead of each
      // waiting out the timeout again.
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

// The sentence being spoken has left the session's pending bytes: more bytes
// gone than at the last chunk means the next sentence has begun. False when
// a draining server lets no new sentence begin.
bool LiveConnection::mark_sentence() {
  // Runs with mutex_ held. Example: 30 bytes pushed and a 12-byte first sentence taken leaves
  // pending 18, so left is 12 > 0 and speech.started is sent; when the next sentence is taken
  // pending drops to 0, and 30 > 12 starts it.
  const int64_t left = pushed_ - vclone_session_pending(live_);
  if (left > last_left_) {
    // drain_left_ is -1 from open_utterance until a drain records a limit; after that, a sentence
    // reaching past it is not begun.
    if (drain_left_ >= 0 && left > drain_left_) return false;
    last_left_ = left;
    queue(event("speech.started"), false, true);
  }
  return true;
}

int LiveConnection::words(const vclone_word *words, int32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || cancelling_) return 1;
  // A short sentence's words may come before its first audio.
  if (!mark_sentence()) return 1;
  json frame = {{"type", "speech.words"}};
  // timed_words is given all the text pushed in this utterance, under the same lock the
  // connection's thread uses to extend it.
  frame["words"] = json::parse(words_json(
      timed_words(pushed_text_, words, static_cast<size_t>(count), vclone_sample_rate())));
  queue(text_frame(frame), false, true);
  net::post(ioc_, [this] { pump(); });
  return 0;
}

void LiveConnection::queue(std::string bytes, bool binary, bool audio) {
  // Callers hold mutex_. Text frames count toward queued_bytes_ as well, and only frames flagged
  // audio may be dropped by cancel_utterance.
  queued_bytes_ += bytes.size();
  outbox_.push_back({std::move(bytes), binary, audio});
}

void LiveConnection::append(const std::string &text) {
  if (draining_)
    return send_error("server_shutting_down", "the server is shutting down; no new text");
  if (utterance_ == Utterance::kFinishing)
    return send_error("finishing", "the text was finished; wait for speech.done");
  if (text.find('\0') != std::string::npos)
    return send_error(bad_field("text", "must not hold U+0000"));
  // Empty text is accepted silently and opens no session.
  if (text.empty()) return;
  // The session opens lazily, so a voice error reaches the client with the first non-empty text.
  if (utterance_ == Utterance::kNone && !open_utterance()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The push and the pushed_ update happen under one lock against mark_sentence on the audio
    // thread; a refused push changes neither pushed_ nor pushed_text_.
    if (vclone_session_push(live_, text.c_str()) != 0) {
      const char *why = vclone_get_last_error();
      return send_error("text_too_long", why && *why ? why : "the text was refused");
    }
    pushed_ += static_cast<int64_t>(text.size());
    pushed_text_ += text;
  }
  // An all-blank piece lengthens the previous tail (3 blank bytes, then a 1-byte blank piece,
  // gives 4); any other piece restarts the tail at its own trailing blank run, which flush uses.
  blank_tail_ = is_blank_text(text) ? blank_tail_ + text.size() : blank_suffix(text);
  chars_ += static_cast<long long>(utf8_length(text));
}

bool LiveConnection::open_utterance() {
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
  vclone_session *live = vclone_session_open(
      context_.model, voice.get(), settings_.language.c_str(), &settings_.options, on_audio, this);
  if (!live) {
    const char *why = vclone_get_last_error();
    send_error(api_error(400, "invalid_request_error", why && *why ? why : "cannot speak"));
    return false;
  }
  // voice_ keeps the voice held while the session is open; end_utterance releases it.
  voice_ = std::move(voice);
  if (settings_.timestamps) vclone_session_set_words_callback(live, on_words);
  {
    // Reset under the lock because the audio-thread callbacks read these.
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = live;
    pushed_ = last_left_ = 0;
    pushed_text_.clear();
    samples_ = 0;
    drain_left_ = -1;
  }
  summary_.voice = settings_.voice;
  blank_tail_ = 0;
  utterance_ = Utterance::kOpen;
  utterance_start_ = Clock::now();
  // Any finished() still queued for an earlier utterance now fails its generation check.
  generation_++;
  return true;
}

// Speaks what is held. A blank tail is dropped by the library rather than
// spoken: its bytes leave the pending count without a sentence starting,
// so they leave what was pushed too. (The tail is blank only when the
// library cut a sentence right before the text's trailing blank run; then
// exactly that run is dropped.)
void LiveConnection::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t before = vclone_session_pending(live_);
  vclone_session_flush(live_);
  const int64_t dropped = before - vclone_session_pending(live_);
  // Example: tail 2, pending 40 before the flush and 38 after, so 2 were dropped and pushed_ falls
  // by 2.
  if (blank_tail_ > 0 && dropped >= static_cast<int64_t>(blank_tail_))
    pushed_ -= static_cast<int64_t>(blank_tail_);
  blank_tail_ = 0;
}

void LiveConnection::finish() {
  if (utterance_ == Utterance::kFinishing)
    return send_error("finishing", "the text was finished already; wait for speech.done");
  // With no utterance open nothing is left to speak, so speech.done answers at once.
  if (utterance_ == Utterance::kNone) return send(event("speech.done"));
  start_finishing();
}

void LiveConnection::start_finishing() {
  flush();
  utterance_ = Utterance::kFinishing;
  // Copied so the finisher reads no member the connection's thread may change.
  const uint64_t generation = generation_;
  vclone_session *live = live_;
  // finish blocks until the speaking is over; running it here keeps the connection's thread
  // reading frames, answering pings and taking a cancel.
  finisher_ = std::thread([this, live, generation] {
    const int status = vclone_session_finish(live);
    const char *why = status == -1 ? vclone_get_last_error() : nullptr;
    const std::string error = why && *why ? why : "a sentence could not be spoken";
    net::post(ioc_, [this, generation, status, error] { finished(generation, status, error); });
  });
}

void LiveConnection::finished(uint64_t generation, int status, const std::string &error) {
  // A cancel ends the utterance and joins the finisher itself, so its late result is dropped here.
  if (generation != generation_ || utterance_ != Utterance::kFinishing) return;  // cancelled
  if (finisher_.joinable()) finisher_.join();
  // The session is freed and the utterance counted before the client gets speech.done; a failure
  // sends its error frame first.
  end_utterance(status);
  if (status == -1) {
    if (summary_.failure.empty()) summary_.failure = error;
    send_error(with_code(api_error(500, "server_error", error), "synthesis_failed"));
  }
  send(status == 1 ? text_frame({{"type", "speech.done"}, {"cancelled", true}})
                   : event("speech.done"));
  if (draining_) close_with(websocket::close_code::going_away, "the server is shutting down");
}

void LiveConnection::cancel_utterance() {
  if (utterance_ == Utterance::kNone) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelling_ = true;
  }
  // Wakes an audio callback waiting for room, which would otherwise hold the library up to
  // write_seconds before the cancel takes hold.
  room_.notify_all();
  vclone_session_cancel(live_);
  // Joined before end_utterance frees the session the finisher uses.
  if (finisher_.joinable()) finisher_.join();  // a finish returns once cancelled
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only audio is dropped; events and errors already queued still reach the client, in order.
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

void LiveConnection::end_utterance(int status) {
  vclone_session_free(live_);
  long long samples;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = nullptr;
    samples = samples_;
  }
  voice_.reset();
  utterance_ = Utterance::kNone;
  // Example: at a rate of 24000 Hz, 36000 samples add 1.5 s.
  const double audio_s = static_cast<double>(samples) / vclone_sample_rate();
  summary_.audio_s += audio_s;
  summary_.chars += chars_;
  chars_ = 0;
  // Status 0 is completed, 1 cancelled, any other value failed; the time runs from open_utterance.
  if (context_.count_utterance)
    context_.count_utterance(status == 0   ? Metrics::Outcome::kCompleted
                             : status == 1 ? Metrics::Outcome::kCancelled
                                           : Metrics::Outcome::kFailed,
                             seconds_between(utterance_start_, Clock::now()), audio_s);
}

void LiveConnection::end_utterance_now() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // closed_ is set first so a callback waiting for room or about to queue stops, then the
    // utterance is cancelled.
    closed_ = true;
  }
  room_.notify_all();
  cancel_utterance();
  // The first audio time, if any audio came, becomes first_byte_s when nothing set it before.
  if (!summary_.first_byte_s) {
    std::lock_guard<std::mutex> lock(mutex_);
    summary_.first_byte_s = first_audio_;
  }
}

}  // namespace live
