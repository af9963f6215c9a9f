/*
 * Serves one Wyoming connection. run reads events through the EventReader, giving each event an
 * idle deadline, and dispatches them until a handler returns false or read_next ends. describe
 * answers with the voice list. synthesize checks the text and voice and speaks it in one library
 * call, while synthesize-start, -chunk and -stop feed a live library session. Audio reaches
 * on_audio, which frames it as audio-start and bounded audio-chunk events, and end_synthesis
 * closes it with audio-stop. write_failed_, set when a send fails or the peer hangs up, makes
 * on_audio return 1 and end_synthesis report a stop.
 */
#include "wyoming/session.h"

#include "common/audio_encoder.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

using nlohmann::json;

namespace wyoming {

namespace {

using Clock = std::chrono::steady_clock;

// Audio leaves in events of at most this many samples (about 0.7 s), so a
// client never has to hold a large payload to play the first of it.
constexpr int kMaxChunkSamples = 16384;

const char *const kDescription = "Speaks a text in the voice of a short reference recording";

// Every audio event names the model's rate, a sample width of 2 bytes and one channel.
json audio_format() { return {{"rate", vclone_sample_rate()}, {"width", 2}, {"channels", 1}}; }

json attribution() { return {{"name", "vclone"}, {"url", ""}}; }

std::string last_error(const char *fallback) {
  const char *message = vclone_get_last_error();
  // An empty library message counts as no message, so the fallback text is used.
  return message && *message ? message : fallback;
}

// The model's code for a requested language: "en", "EN", "en-US" and "en_US"
// all name "en"; "zh-CN" names "zh-cn" when the model has it.
bool match_language(const std::vector<std::string> &codes, std::string given, std::string &code) {
  // Case is folded and underscores become hyphens; then the whole code is tried, then the part
  // before the first hyphen. "en_US" becomes "en-us", which fails unless listed, then "en".
  // Without a hyphen both candidates are the same string.
  for (char &c : given)
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string &candidate : {given, given.substr(0, given.find('-'))})
    if (std::find(codes.begin(), codes.end(), candidate) != codes.end()) {
      code = candidate;
      return true;
    }
  return false;
}

void say(const SessionContext &context, LogLevel level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void say(const SessionContext &context, LogLevel level, const char *format, ...) {
  // The level check comes before formatting, so a suppressed message costs nothing. Without a
  // logger every message goes to stderr.
  if (context.log && !context.log->enabled(level)) return;
  va_list args;
  va_start(args, format);
  char text[2048];
  // vsnprintf truncates to fit the 2048-byte buffer, terminator included.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (context.log)
    context.log->write(level, text);
  else
    fprintf(stderr, "vclone wyoming: %s\n", text);
}

std::string joined(const std::vector<std::string> &words) {
  std::string out;
  // Words are joined with single spaces; an empty list gives an empty string.
  for (const std::string &word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

Session::Session(const SessionContext &context, int fd, std::string peer)
    : context_(context),
      fd_(fd),
      peer_(std::move(peer)),
      reader_(context.limits) {}

void Session::run() {
  Event event;
  // The loop ends when handle returns false, or when read_next returns kEnd on a bad event, a
  // timeout, a close or a stop.
  while (read_next(event) == Next::kEvent)
    if (!handle(event)) break;
  // A streamed text still speaking is stopped before the caller closes the
  // socket its audio goes to.
  live_.reset();
}

Session::Next Session::read_next(Event &event) {
  // Each event must arrive whole within the idle timeout of the end of the
  // previous one, so neither silence nor a trickle holds a connection.
  const Clock::time_point deadline = Clock::now() + context_.idle_timeout;
  for (;;) {
    const ReadResult result = reader_.next(event);
    if (result.status == ReadStatus::kEvent) return Next::kEvent;
    if (result.status == ReadStatus::kError) {
      say(context_, LogLevel::kWarn, "%s: %s; closing the connection", peer_.c_str(),
          result.error.c_str());
      send_error("bad-event", result.error);
      return Next::kEnd;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      send_error("timeout", "no complete event within " +
                                std::to_string(context_.idle_timeout.count() / 1000.0) +
                                " s; closing the connection");
      return Next::kEnd;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {context_.stop_fd, POLLIN, 0}};
    // The wait is capped at 2^30 ms so it fits poll's int timeout.
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) return Next::kEnd;
    // A timeout or EINTR loops back, and the deadline check above ends the wait once time is up.
    if (ready <= 0) continue;
    // The stop fd is checked before reading, so a stop ends the connection even while client bytes
    // are waiting.
    if (fds[1].revents) return Next::kEnd;  // stopping: no new work
    char chunk[1 << 16];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got == 0) {
      // Held bytes mean an event was cut off part way.
      if (reader_.held() > 0)
        say(context_, LogLevel::kWarn, "%s: the connection ended inside an event", peer_.c_str());
      return Next::kEnd;
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Next::kEnd;
    }
    reader_.append(chunk, static_cast<size_t>(got));
  }
}

bool Session::send(const std::string &type, const json &data, std::string_view payload) {
  const std::string bytes = write_event(type, data, payload);
  // The lock spans the whole event, so two senders never interleave bytes within an event.
  std::lock_guard<std::mutex> lock(send_mutex_);
  // The whole event must be read within the idle timeout, not each write:
  // a client that reads a byte now and then would otherwise hold its
  // connection, and the synthesis speaking to it, for ever.
  const Clock::time_point deadline = Clock::now() + context_.idle_timeout;
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n =
        ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      say(context_, LogLevel::kWarn,
          "%s: the client did not read an event within %g s; closing the connection", peer_.c_str(),
          context_.idle_timeout.count() / 1000.0);
      return false;
    }
    pollfd watch{fd_, POLLOUT, 0};
    // Apart from failure, poll's result is ignored: the next send finds out whether there is room.
    if (poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0 &&
        errno != EINTR)
      return false;
  }
  return true;
}

bool Session::send_error(const std::string &code, const std::string &text) {
  return send("error", {{"text", text}, {"code", code}});
}

bool Session::send_error(const Refusal &refusal) { return send_error(refusal.code, refusal.text); }

bool Session::handle(const Event &event) {
  if (event.type == "describe") return describe();
  // Clients that stream text also send the whole text as one synthesize
  // event, for servers that cannot stream; inside a stream it is a copy.
  if (event.type == "synthesize") return streaming_ || synthesize(event);
  if (event.type == "synthesize-start") return stream_start(event);
  if (event.type == "synthesize-chunk") return stream_chunk(event);
  if (event.type == "synthesize-stop") return stream_stop();
  // Returning true keeps the connection open.
  return true;  // events of other services are not ours to answer
}

bool Session::describe() {
  json voices = json::array();
  // Every voice is listed with all of the model's languages.
  for (const VoiceEntry &entry : context_.voices->list())
    voices.push_back({{"name", entry.id},
                      {"languages", context_.languages},
                      {"installed", true},
                      {"attribution", attribution()},
                      {"description", "voice file " + entry.id + ".vcv"},
                      {"version", nullptr}});
  json program = {{"name", "vclone"},
                  {"attribution", attribution()},
                  {"installed", true},
                  {"version", vclone_version()},
                  {"description", kDescription},
                  {"supports_synthesize_streaming", true},
                  {"voices", voices}};
  return send("info", {{"tts", json::array({program})}});
}

Session::Refusal Session::resolve_voice(const json &data, Voice &voice) const {
  std::string name = context_.default_voice, language;
  if (const auto fields = data.find("voice"); fields != data.end() && !fields->is_null()) {
    if (!fields->is_object()) return {"bad-event", "\"voice\" must be an object"};
    if (const auto given = fields->find("name"); given != fields->end() && !given->is_null()) {
      if (!given->is_string()) return {"bad-event", "\"voice.name\" must be a string"};
      name = given->get<std::string>();
    }
    if (const auto given = fields->find("language"); given != fields->end() && !given->is_null()) {
      if (!given->is_string()) return {"bad-event", "\"voice.language\" must be a string"};
      if (!match_language(context_.languages, given->get<std::string>(), language))
        return {"unknown-language", "no language \"" + given->get<std::string>() +
                                        "\"; the model has: " + joined(context_.languages)};
    }
  }
  // With no language requested: "en" if the model has it, else the model's first language, else
  // "en" when the list is empty.
  if (language.empty() && !match_language(context_.languages, "en", language))
    language = context_.languages.empty() ? "en" : context_.languages.front();
  // A mix ("alice(2)+bob(1)") names its parts as the voice names one file.
  std::string error;
  VoiceMix mix;
  // A plain name becomes a one-part mix with weight 1, so the existence check below covers both
  // forms.
  if (!is_voice_mix(name))
    mix.parts.push_back({name, 1});
  else if (!parse_voice_mix(name, mix, error))
    return {"bad-voice", "the voice \"" + name + "\" is not a usable mix: " + error};
  for (const VoiceMixPart &part : mix.parts)
    if (!context_.voices->exists(part.id)) {
      std::vector<std::string> known;
      for (const VoiceEntry &entry : context_.voices->list()) known.push_back(entry.id);
      return {"unknown-voice", "no voice \"" + part.id + "\"; there are: " + joined(known)};
    }
  VoiceCache::Lookup how = VoiceCache::Lookup::kHit;
  // A single part is keyed by its id alone, so "alice" and any one-part mix of alice share a cache
  // entry; a real mix is keyed by mix.name().
  const std::string key = mix.parts.size() == 1 ? mix.parts[0].id : mix.name();
  if (mix.parts.size() == 1) {
    voice.voice = context_.voice_cache->get(key, how, error);
  } else {
    vclone_model *model = context_.model;
    // The lambda captures only the model pointer and is passed to get_mix.
    voice.voice = context_.voice_cache->get_mix(
        mix,
        [model](const std::vector<VoicePtr> &voices, const std::vector<float> &weights,
                std::string &why) { return mix_voices(model, voices, weights, why); },
        how, error);
  }
  if (!voice.voice) return {"unknown-voice", error};
  // Each read of a voice file is logged: a changed file shows here, and so
  // would a cache that read too often.
  if (how != VoiceCache::Lookup::kHit)
    say(context_, LogLevel::kInfo, "voice %s %s", key.c_str(),
        how == VoiceCache::Lookup::kLoaded ? "loaded" : "reloaded: a file of it changed");
  voice.language = language;
  voice.name = name;
  return {};
}

Session::Refusal Session::check_text(const json &data, std::string &text) const {
  const auto found = data.find("text");
  if (found == data.end() || !found->is_string()) return {"bad-text", "\"text\" must be a string"};
  text = found->get<std::string>();
  if (is_blank(text)) return {"bad-text", "the text is blank: nothing to speak"};
  // The limit is in code points, not bytes.
  if (code_points(text) > context_.max_text_chars)
    return {"text-too-long",
            "the text is longer than " + std::to_string(context_.max_text_chars) + " characters"};
  return {};
}

bool Session::synthesize(const Event &event) {
  std::string text;
  Voice voice;
  // The text is checked before the voice, so blank text reports bad-text even when the voice is
  // unknown. After a refusal the connection stays open only if the error send works.
  if (const Refusal refusal = check_text(event.data, text)) return send_error(refusal);
  if (const Refusal refusal = resolve_voice(event.data, voice)) return send_error(refusal);
  return speak(text, voice);
}

bool Session::stream_start(const Event &event) {
  if (streaming_)
    return send_error("bad-event",
                      "synthesize-start inside a streamed text; send synthesize-stop first");
  // streaming_ is set before the voice is resolved, so even a refused stream takes its chunks and
  // its stop.
  streaming_ = true;
  stream_voice_ = Voice();
  stream_chars_ = 0;
  // A refused voice is reported once; the stream's text is then dropped and
  // synthesize-stop still answers, so the client's sequence runs its course.
  const Refusal refusal = resolve_voice(event.data, stream_voice_);
  stream_refused_ = static_cast<bool>(refusal);
  if (refusal) return send_error(refusal);
  // Counters are reset before the live session exists, so on_audio never sees values left from an
  // earlier synthesis.
  begin_synthesis();
  // The library cuts the text into sentences as it arrives and speaks each
  // once complete: the same rules as every other interface's.
  live_.reset(vclone_session_open(context_.model, stream_voice_.voice.get(),
                                  stream_voice_.language.c_str(), &context_.options, on_audio,
                                  this));
  if (live_) return true;
  // Marking the stream as refused makes chunks be dropped and stop skip finish on the null
  // session.
  stream_refused_ = true;
  return send_error("synthesis-failed", last_error("cannot open a live session"));
}

bool Session::stream_chunk(const Event &event) {
  if (!streaming_)
    return send_error("bad-event",
                      "synthesize-chunk outside a streamed text; send synthesize-start first");
  const auto text = event.data.find("text");
  if (text == event.data.end() || !text->is_string())
    return send_error("bad-text", "\"text\" must be a string");
  // This check comes after the text check, so a malformed chunk is still reported in a refused
  // stream.
  if (stream_refused_) return true;
  if (write_failed_) return false;  // the client went away while it was spoken to
  const std::string &piece = text->get_ref<const std::string &>();
  stream_chars_ += code_points(piece);
  if (vclone_session_push(live_.get(), piece.c_str()) != 0)
    return send_error("text-too-long", last_error("the text was refused"));
  return true;
}

bool Session::stream_stop() {
  if (!streaming_) return send_error("bad-event", "synthesize-stop outside a streamed text");
  // streaming_ is cleared first, so a failed finish still leaves the session outside any stream.
  streaming_ = false;
  if (!stream_refused_) {
    const int status = vclone_session_finish(live_.get());
    // Passing false means a stream that produced no audio sends no audio-start or audio-stop.
    const bool usable = end_synthesis(status, stream_chars_, stream_voice_, false);
    live_.reset();
    if (!usable) return false;
  }
  stream_voice_ = Voice();
  return send("synthesize-stopped");
}

bool Session::peer_gone() const {
  // Only looks: the client's next events stay queued for after the synthesis.
  pollfd watch{fd_, POLLRDHUP, 0};
  // A zero timeout polls without waiting, and only hang-up or error flags count.
  return poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

int Session::on_audio(const float *samples, int n_samples, void *user_data) {
  auto *session = static_cast<Session *>(user_data);
  // An abandoned server stops without setting write_failed_, so end_synthesis logs it as a server
  // stop.
  if (session->context_.abandoned && *session->context_.abandoned) return 1;
  if (session->peer_gone()) {
    session->write_failed_ = true;
    return 1;
  }
  if (!session->audio_started_) {
    session->audio_started_ = true;
    // first_audio_s_ is measured from speak_start_, so it is time to first audio rather than time
    // to the first sent byte.
    if (!session->send("audio-start", audio_format())) session->write_failed_ = true;
    session->first_audio_s_ =
        std::chrono::duration<double>(Clock::now() - session->speak_start_).count();
  }
  // samples_sent_ counts all samples handed in, including any that were not sent after a failure.
  session->samples_sent_ += n_samples;
  // A callback of 40000 samples goes out as 16384, 16384 and 7232; the loop stops at the first
  // failed send.
  for (int done = 0; done < n_samples && !session->write_failed_; done += kMaxChunkSamples) {
    const int count = std::min(kMaxChunkSamples, n_samples - done);
    if (!session->send("audio-chunk", audio_format(),
                       pcm16_bytes(samples + done, static_cast<size_t>(count))))
      session->write_failed_ = true;
  }
  return session->write_failed_ ? 1 : 0;
}

void Session::log_synthesis(LogLevel level, const std::string &message, size_t chars,
                            const Voice &voice) const {
  if (!context_.log) return;
  RequestFields fields;
  fields.method = "synthesize";
  fields.route = peer_;
  fields.voice = voice.name;
  fields.chars = static_cast<long long>(chars);
  // Audio seconds are samples divided by the model's rate.
  fields.audio_s = static_cast<double>(samples_sent_) / vclone_sample_rate();
  fields.first_byte_s = first_audio_s_;
  fields.total_s = std::chrono::duration<double>(Clock::now() - speak_start_).count();
  context_.log->request(level, "synthesize " + peer_ + message, fields);
}

void Session::begin_synthesis() {
  audio_started_ = false;
  write_failed_ = false;
  speak_start_ = Clock::now();
  first_audio_s_.reset();
  samples_sent_ = 0;
}

bool Session::speak(const std::string &text, const Voice &voice) {
  begin_synthesis();
  const int status = vclone_speak_stream(context_.model, text.c_str(), voice.language.c_str(),
                                         voice.voice.get(), &context_.options, on_audio, this);
  return end_synthesis(status, code_points(text), voice, true);
}

bool Session::end_synthesis(int status, size_t chars, const Voice &voice, bool always_audio) {
  // Causes are checked in order: server stop, then client gone, then a library error, then
  // success.
  if (context_.abandoned && *context_.abandoned && status == 1) {
    log_synthesis(LogLevel::kWarn, ": stopped, the server is stopping", chars, voice);
    return false;
  }
  if (status == 1 || write_failed_) {
    log_synthesis(LogLevel::kInfo, ": the client left during a synthesis; stopped it", chars,
                  voice);
    return false;
  }
  if (status != 0) {
    const std::string error = last_error("synthesis failed");
    log_synthesis(LogLevel::kError, ": " + error, chars, voice);
    // If audio-start has gone out, audio-stop closes the audio before the error, so the client's
    // audio framing stays balanced.
    if (audio_started_ && !send("audio-stop")) return false;
    return send_error("synthesis-failed", error);
  }
  // A streamed text that was blank has no audio to frame.
  if (!audio_started_ && always_audio && !send("audio-start", audio_format())) return false;
  // A stream that produced no audio counts as sent without writing anything.
  const bool sent = !audio_started_ && !always_audio ? true : send("audio-stop");
  log_synthesis(LogLevel::kInfo, "", chars, voice);
  return sent;
}

}  // namespace wyoming
