// Live sessions: text arrives in parts, each complete sentence is spoken on
// the session's own thread while the next is written, and a cancel stops the
// sentence under way within a decode step.
//
// The text goes through three stages under the session's lock: `partial_`
// (the bytes of a character a push ended inside), `text_` (complete
// characters, not yet a complete sentence) and `sentences_` (waiting for the
// thread). Only the thread speaks; the host's calls never wait for audio
// except finish, cancel and free.
#include "engine/decode_batch.h"
#include "engine/delivering.h"
#include "engine/engine.h"
#include "engine/guarded.h"
#include "text/language_codes.h"
#include "engine/options.h"
#include "engine/pieces.h"
#include "engine/pipeline.h"
#include "engine/speaker_threads.h"
#include "text/text_splitter.h"
#include "engine/vclone_model.h"
#include "engine/voice.h"
#include "util/log.h"
#include "vclone.h"

#include <ATen/CPUGeneratorImpl.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <utf8proc.h>

namespace {

// Text held but not yet spoken, in bytes: a host that never ends a sentence
// is told so instead of growing the session without bound.
constexpr size_t kMaxUnspokenBytes = 64 * 1024;

// The length of the longest prefix of `bytes` made of whole, valid UTF-8
// characters, and whether what follows it (if anything) is only the start of
// a character that more bytes may complete, rather than invalid.
struct Utf8Prefix {
  size_t whole = 0;
  bool valid = true;
};

Utf8Prefix utf8_prefix(const std::string &bytes) {
  Utf8Prefix result;
  const auto *data = reinterpret_cast<const utf8proc_uint8_t *>(bytes.data());
  size_t p = 0;
  while (p < bytes.size()) {
    utf8proc_int32_t code = -1;
    const utf8proc_ssize_t n =
        utf8proc_iterate(data + p, static_cast<utf8proc_ssize_t>(bytes.size() - p), &code);
    if (n > 0 && code >= 0) {
      p += static_cast<size_t>(n);
      continue;
    }
    // A lead byte whose continuation has not arrived yet is incomplete,
    // not invalid, if every byte after it is a continuation byte.
    const unsigned char lead = data[p];
    const size_t need = lead >= 0xF0 && lead <= 0xF4   ? 4
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xC2 && lead <= 0xDF ? 2
                                                       : 0;
    const size_t have = bytes.size() - p;
    bool continuing = need > have;
    for (size_t i = 1; continuing && i < have; i++) continuing = (data[p + i] & 0xC0) == 0x80;
    // A shortened sequence that is already wrong (an overlong or surrogate
    // start) shows itself once complete; it is refused then.
    result.valid = continuing;
    break;
  }
  result.whole = p;
  return result;
}

// Where the last character of a valid UTF-8 text starts.
size_t last_character_start(const std::string &text) {
  size_t p = text.size();
  while (p > 0 && (static_cast<unsigned char>(text[p - 1]) & 0xC0) == 0x80) p--;
  return p > 0 ? p - 1 : 0;
}

// The end of the first complete <speak> document, or 0.
size_t complete_document_length(const std::string &text, size_t from) {
  static const std::string kClose = "</speak>";
  const size_t start = from > kClose.size() ? from - kClose.size() : 0;
  for (size_t at = text.find("</", start); at != std::string::npos; at = text.find("</", at + 1)) {
    if (text.size() - at < kClose.size()) return 0;
    bool match = true;
    for (size_t i = 0; i < kClose.size() && match; i++)
      match = std::tolower(static_cast<unsigned char>(text[at + i])) == kClose[i];
    if (match) return at + kClose.size();
  }
  return 0;
}

}  // namespace

struct vclone_session {
  vclone_model *model = nullptr;
  const vclone_voice *voice = nullptr;
  std::string language;
  vclone_options options{};
  vclone_audio_callback on_audio = nullptr;
  vclone_words_callback on_words = nullptr;  // read under the lock
  void *user_data = nullptr;
  std::optional<at::Generator> generator;  // seeded sessions only

  std::mutex mutex;
  std::condition_variable changed;
  std::string partial, text, failure;
  size_t scanned = 0;  // bytes of `text` ruled out as a sentence end already
  // Word offsets count every byte pushed: where text[0] lies among them, and
  // how many there were.
  int64_t text_start = 0, pushed = 0;
  int64_t delivered = 0;  // samples, by the session's thread only
  struct Sentence {
    std::string text;
    int64_t offset;  // of its first byte among those pushed
  };
  std::deque<Sentence> sentences;
  size_t queued_bytes = 0;
  bool speaking = false;   // the thread is in a sentence
  bool spoke = false;      // a sentence was delivered since the last cancel
  bool finishing = false;  // finish began: no more text
  bool closing = false;    // free: the thread ends
  uint64_t cancels = 0;    // cancels so far, by the host or its callback
  std::atomic<bool> cancel{false};
  std::thread::id thread;    // the model's speaker thread that runs run()
  std::future<void> ended;  // ready when run() returned

  // Moves every complete sentence of `text` to `sentences`, or all of it
  // when `everything`. Called with the lock held.
  void cut_sentences(bool everything);
  void queue_sentence(const std::string &sentence);
  void run();
  SpeakResult speak(const Sentence &sentence, bool pause_first, vclone_words_callback words);
  void drop_text();
};

void vclone_session::queue_sentence(const std::string &sentence) {
  const int64_t offset = text_start;
  text_start += static_cast<int64_t>(sentence.size());
  if (is_blank(sentence.c_str())) return;
  queued_bytes += sentence.size();
  sentences.push_back({sentence, offset});
  changed.notify_all();
}

void vclone_session::cut_sentences(bool everything) {
  for (;;) {
    const size_t end = options.ssml ? complete_document_length(text, scanned)
                                    : complete_sentence_length(text, scanned);
    if (end == 0) break;
    queue_sentence(text.substr(0, end));
    text.erase(0, end);
    scanned = 0;
  }
  // Every end before the last character is ruled out now; the last one
  // waits for the character after it.
  scanned = text.empty() ? 0 : last_character_start(text);
  if (everything) {
    queue_sentence(text);
    text.clear();
    scanned = 0;
  }
}

void vclone_session::drop_text() {
  partial.clear();
  text.clear();
  text_start = pushed;
  scanned = 0;
  sentences.clear();
  queued_bytes = 0;
}

SpeakResult vclone_session::speak(const Sentence &sentence, bool pause_first,
                                  vclone_words_callback words) {
  SynthesisRequest request;
  request.text = sentence.text.c_str();
  request.language = language.c_str();
  request.voice = voice;
  request.options = options;
  request.options.split_text = 1;
  request.streaming = true;
  request.generator = generator ? &*generator : nullptr;
  request.cancel = &cancel;
  const AudioSink deliver = [&](const float *samples, int64_t count) {
    if (cancel.load()) return false;
    Delivering inside(model);
    delivered += count;
    return on_audio(samples, static_cast<int>(count), user_data) == 0;
  };
  if (pause_first && options.pause_seconds > 0) {
    const std::vector<float> pause(
        static_cast<size_t>(std::lround(options.pause_seconds * kOutputSampleRate)), 0.0f);
    if (!deliver(pause.data(), static_cast<int64_t>(pause.size()))) return SpeakResult::kStopped;
  }
  if (words) {
    request.text_offset = sentence.offset;
    request.sample_offset = delivered;
    request.on_words = [&](const vclone_word *timed, int32_t count) {
      if (cancel.load()) return false;
      Delivering inside(model);
      return words(timed, count, user_data) == 0;
    };
  }
  return synthesize(*model, request, deliver);
}

void vclone_session::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return closing || !sentences.empty(); });
    if (sentences.empty()) return;  // closing, nothing left
    const Sentence sentence = std::move(sentences.front());
    sentences.pop_front();
    queued_bytes -= sentence.text.size();
    speaking = true;
    const bool pause_first = spoke;  // read under the lock: a cancel resets it
    const vclone_words_callback words = on_words;
    lock.unlock();
    const SpeakResult result = guarded("Speaking a sentence", SpeakResult::kFailed,
                                       [&] { return speak(sentence, pause_first, words); });
    const std::string error =
        result == SpeakResult::kFailed && vclone_get_last_error() ? vclone_get_last_error() : "";
    lock.lock();
    speaking = false;
    cancel = false;  // a cancel waiting for this sentence returns now
    if (result == SpeakResult::kDone) spoke = true;
    if (result == SpeakResult::kFailed && failure.empty()) failure = error;
    // Stopped by the callback rather than by a cancel: the session is
    // cancelled all the same.
    if (result == SpeakResult::kStopped && !cancel.load()) {
      drop_text();
      cancels++;
      spoke = false;
    }
    changed.notify_all();
  }
}

extern "C" {

VCLONE_API vclone_session *vclone_session_open(vclone_model *model, const vclone_voice *voice,
                                               const char *language, const vclone_options *options,
                                               vclone_audio_callback on_audio, void *user_data) {
  const vclone_options chosen = options ? *options : vclone_default_options();
  if (!model || !voice || !language || !on_audio) {
    set_last_error("vclone_session_open: model, voice, language and on_audio required");
    return nullptr;
  }
  if (!check_options(chosen, model->shape.gpt)) return nullptr;
  return guarded("Opening a session", static_cast<vclone_session *>(nullptr),
                 [&]() -> vclone_session * {
                   if (!has_language(model->tokenizer, language)) {
                     set_last_error("Unknown language '%s': this vocabulary has %s", language,
                                    model->languages.c_str());
                     return nullptr;
                   }
                   if (!voice_fits(*model, *voice)) return nullptr;
                   auto session = std::make_unique<vclone_session>();
                   session->model = model;
                   session->voice = voice;
                   session->language = language;
                   session->options = chosen;
                   session->on_audio = on_audio;
                   session->user_data = user_data;
                   if (chosen.seed != VCLONE_NO_SEED)
                     session->generator = at::make_generator<at::CPUGeneratorImpl>(chosen.seed);
                   vclone_session *made = session.get();
                   SpeakerThreads::Started started = model->speakers->start([made] { made->run(); });
                   made->thread = started.thread;
                   made->ended = std::move(started.ended);
                   return session.release();
                 });
}

VCLONE_API int vclone_session_push(vclone_session *session, const char *utf8_text) {
  if (!session || !utf8_text) {
    set_last_error("vclone_session_push: session and text required");
    return -1;
  }
  return guarded("Pushing text", -1, [&] {
    std::lock_guard<std::mutex> lock(session->mutex);
    if (session->finishing) {
      set_last_error("vclone_session_push: the session was finished; open a new one");
      return -1;
    }
    const std::string arrived = session->partial + utf8_text;
    const Utf8Prefix prefix = utf8_prefix(arrived);
    if (!prefix.valid) {
      set_last_error(
          "vclone_session_push: invalid UTF-8 at byte %zu of the text pushed",
          prefix.whole >= session->partial.size() ? prefix.whole - session->partial.size() : 0);
      return -1;
    }
    const size_t unspoken = session->queued_bytes + session->text.size() + arrived.size();
    if (unspoken > kMaxUnspokenBytes) {
      set_last_error(
          "vclone_session_push: %zu bytes of text would wait unspoken, over the %zu KiB a "
          "session holds; end a sentence or flush",
          unspoken, kMaxUnspokenBytes / 1024);
      return -1;
    }
    session->text.append(arrived, 0, prefix.whole);
    session->partial = arrived.substr(prefix.whole);
    session->pushed += static_cast<int64_t>(std::strlen(utf8_text));
    session->cut_sentences(false);
    return 0;
  });
}

VCLONE_API int vclone_session_set_words_callback(vclone_session *session,
                                                 vclone_words_callback on_words) {
  if (!session) {
    set_last_error("vclone_session_set_words_callback: session required");
    return -1;
  }
  std::lock_guard<std::mutex> lock(session->mutex);
  session->on_words = on_words;
  return 0;
}

VCLONE_API int64_t vclone_session_pending(vclone_session *session) {
  if (!session) {
    set_last_error("vclone_session_pending: session required");
    return -1;
  }
  std::lock_guard<std::mutex> lock(session->mutex);
  return static_cast<int64_t>(session->queued_bytes + session->text.size() +
                              session->partial.size());
}

VCLONE_API int vclone_session_speaking(vclone_session *session) {
  if (!session) {
    set_last_error("vclone_session_speaking: session required");
    return -1;
  }
  std::lock_guard<std::mutex> lock(session->mutex);
  return session->speaking || !session->sentences.empty() ? 1 : 0;
}

VCLONE_API int vclone_session_flush(vclone_session *session) {
  if (!session) {
    set_last_error("vclone_session_flush: session required");
    return -1;
  }
  return guarded("Flushing", -1, [&] {
    std::lock_guard<std::mutex> lock(session->mutex);
    session->cut_sentences(true);
    return 0;
  });
}

VCLONE_API int vclone_session_finish(vclone_session *session) {
  if (!session) {
    set_last_error("vclone_session_finish: session required");
    return -1;
  }
  if (std::this_thread::get_id() == session->thread) {
    set_last_error("vclone_session_finish: called from the session's own callback");
    return -1;
  }
  return guarded("Finishing", -1, [&] {
    std::unique_lock<std::mutex> lock(session->mutex);
    session->finishing = true;
    session->cut_sentences(true);
    const size_t torn = session->partial.size();
    session->partial.clear();
    const uint64_t cancels = session->cancels;
    session->changed.wait(lock, [&] { return session->sentences.empty() && !session->speaking; });
    if (session->cancels != cancels) return 1;
    if (!session->failure.empty()) {
      set_last_error("%s", session->failure.c_str());
      return -1;
    }
    if (torn > 0) {
      set_last_error("vclone_session_finish: the text ended inside a UTF-8 character (%zu bytes)",
                     torn);
      return -1;
    }
    return 0;
  });
}

VCLONE_API int vclone_session_cancel(vclone_session *session) {
  if (!session) {
    set_last_error("vclone_session_cancel: session required");
    return -1;
  }
  return guarded("Cancelling", -1, [&] {
    std::unique_lock<std::mutex> lock(session->mutex);
    session->drop_text();
    session->cancels++;
    session->spoke = false;
    if (!session->speaking) return 0;
    session->cancel = true;
    // From the callback, the sentence stops once the callback returns.
    if (std::this_thread::get_id() == session->thread) return 0;
    if (session->model->batch)
      session->model->batch->wake();  // a sentence waiting for a place stops waiting
    session->changed.wait(lock, [&] { return !session->speaking; });
    return 0;
  });
}

VCLONE_API void vclone_session_free(vclone_session *session) {
  if (!session) return;
  if (std::this_thread::get_id() == session->thread) {
    // The thread cannot wait for itself; freeing from the callback is refused.
    set_last_error("vclone_session_free: called from the session's own callback");
    return;
  }
  vclone_session_cancel(session);
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    session->closing = true;
    session->changed.notify_all();
  }
  session->ended.wait();
  delete session;
}

}  // extern "C"
