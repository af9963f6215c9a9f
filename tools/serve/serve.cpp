/*
 * Declares the serve subcommand's options and runs the HTTP speech server. run_serve checks the
 * listening address against the key options, reads the key, opens the voice store, binds, starts
 * listening on one thread and, once listening has begun, a signal watcher on another, then loads
 * and warms the model on the calling thread. watch_signals turns the first stop signal into a
 * drain and stops the server when the work is done, the deadline passes or a second signal
 * arrives. Teardown joins the listener, wakes and joins the watcher, and frees the model only
 * after both threads have ended.
 */
#include "serve/serve.h"

#include "common/server_memory.h"
#include "common/stop_signals.h"
#include "serve/warm_up.h"
#include "serve/request_guard.h"
#include "serve/speech_server.h"
#include "common/voice_store.h"
#include "vclone.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <chrono>
#include <fstream>
#include <thread>

void add_serve_options(CLI::App &serve, ServeOptions &options) {
  add_server_options(serve, options, ServerKind::kHttp);
  // CLI11 takes an empty string from a check as a pass and any other string as the error shown to
  // the user.
  serve.get_option("--default-voice")->check([](const std::string &id) {
    return VoiceStore::is_valid_id(id) ? std::string()
                                       : "a voice id is 1-64 letters, digits, '-' or '_'";
  });
  serve.add_option("--host", options.host, "address to listen on")->capture_default_str();
  // Port 0 passes the range and reaches bind_port, which asks the system for a free port.
  serve.add_option("--port", options.port, "port to listen on; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  serve.add_option("--lexicon", options.lexicon_path,
                   "pronunciations: language<TAB>word<TAB>replacement lines");
  serve
      .add_option(
          "--api-key-file", options.api_key_file,
          "file whose first line is the key /v1/ requests must send as Authorization: Bearer KEY")
      ->check(CLI::ExistingFile);
  serve.add_flag("--allow-no-key", options.allow_no_key,
                 "listen on an address other machines can reach without --api-key-file");
  serve.add_option("--cors-origin", options.cors_origins,
                   "an origin (https://app.example:8443) whose pages may call the API; repeatable");
  serve
      .add_option("--parallel", options.parallel,
                  "syntheses at once, sharing each decode step (default: the library's, 4)")
      ->check(library_load_option("max_parallel"));
  serve
      .add_option("--max-queue", options.max_queue,
                  "requests that may wait behind the ones in progress")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000));
  serve.add_option("--max-body-bytes", options.max_body_bytes, "largest JSON request body")
      ->capture_default_str()
      ->check(CLI::Range(size_t(1024), size_t(1) << 30));
  serve.add_option("--max-upload-bytes", options.max_upload_bytes, "largest voice upload")
      ->capture_default_str()
      ->check(CLI::Range(size_t(1024), size_t(1) << 31));
  serve.add_option("--max-text-chars", options.max_text_chars, "longest \"input\", in characters")
      ->capture_default_str()
      ->check(CLI::Range(size_t(1), size_t(1) << 20));
  serve
      .add_option("--max-connections", options.max_connections,
                  "open connections served; past them a GET /healthz or /metrics that arrives "
                  "within a second is answered, anything else 503")
      ->capture_default_str()
      ->check(CLI::Range(1, 10000));
  serve
      .add_option("--header-timeout", options.header_timeout,
                  "seconds a client has to send a request's headers")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  serve
      .add_option("--request-timeout", options.request_timeout,
                  "seconds a client has to send a whole request, body included")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 86400.0));
  serve
      .add_option("--write-timeout", options.write_timeout,
                  "seconds one write may wait for a client; a stream read more slowly is dropped")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  serve
      .add_option("--drain-probes", options.drain_probes,
                  "after SIGTERM, serve new speech and keep listening until /healthz has "
                  "answered 503 this often (a balancer's failed checks before it marks a server "
                  "down), within --drain-seconds; then refuse new speech with 503")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
  serve
      .add_option("--max-live-sessions", options.max_live_sessions,
                  "live WebSocket sessions at once (GET /v1/audio/speech/live); more get 503")
      ->capture_default_str()
      ->check(CLI::Range(0, 10000));
  serve
      .add_option("--live-idle-timeout", options.live_idle_timeout,
                  "seconds a live session may go without a client message while nothing is "
                  "spoken")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 86400.0));
  serve.add_option("--voice-cache", options.voice_cache, "voices kept loaded between requests")
      ->capture_default_str()
      ->check(CLI::Range(size_t(1), size_t(100000)));
}

namespace {

// An empty path means no key file: it returns true and leaves `key` empty, so requests need no
// key. A given file fails only when it cannot be opened or its first line is missing or blank.
bool read_api_key(const std::string &path, std::string &key) {
  if (path.empty()) return true;
  std::ifstream file(path);
  if (!file || !std::getline(file, key)) return false;
  // For a line of only whitespace find_last_not_of gives npos, and npos + 1 wraps to 0, so the
  // whole line is erased and the function returns false. Example: "  abc \r" becomes "abc".
  key.erase(key.find_last_not_of(" \t\r\n") + 1);
  key.erase(0, key.find_first_not_of(" \t"));
  return !key.empty();
}

// Any number other than SIGTERM is named SIGINT.
std::string signal_name(int number) { return number == SIGTERM ? "SIGTERM" : "SIGINT"; }

// Waits for a stop signal, then drains: new speech is refused and /healthz
// answers 503 while the requests in progress finish, for drain_seconds at
// most (a second signal ends the wait at once); then the server stops. A
// zero byte (written when the server ended on its own) only ends the wait.
void watch_signals(SpeechServer &server, ServerLog &log, double drain_seconds) {
  const int number = wait_for_stop_signal();
  if (number == 0) return;
  // snprintf truncates a longer line at 159 characters rather than overrunning.
  char line[160];
  std::snprintf(line, sizeof line,
                "%s: draining: new speech is refused, the requests in progress have %g s",
                signal_name(number).c_str(), drain_seconds);
  log.info(line);
  server.begin_draining();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(drain_seconds);
  // Done once the work is, and the balancer has seen /healthz say so: a
  // listener closed before its checks fail would meet requests with refused
  // connections rather than 503s it can retry elsewhere.
  for (;;) {
    const int busy = server.requests_in_progress();
    if (busy == 0 && server.stop_seen()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (busy > 0)
        log.warn("drain: " + std::to_string(busy) + " request(s) still in progress after " +
                 std::to_string(static_cast<int>(drain_seconds)) + " s; stopping them");
      break;
    }
    // The 50 ms wait sets the loop's pace, about twenty checks of the count a second. A positive
    // value is a second signal and zero is the wake byte; any other value goes round again.
    const int again = wait_for_stop_signal_for(50);
    if (again > 0) {
      log.warn(signal_name(again) + " again: stopping the " + std::to_string(busy) +
               " request(s) in progress");
      break;
    }
    // run_serve writes the wake byte only after the listener thread has returned, so the server
    // has already stopped and there is nothing left to do.
    if (again == 0) return;
  }
  // Every break out of the loop reaches these two calls; stopping http makes listen_after_bind
  // return on the listener thread, which run_serve joins.
  server.abandon_requests();
  server.http().stop();
}

// Returns the port actually bound, which for port 0 is the one httplib picked, or -1 when binding
// fails.
int bind_port(httplib::Server &http, const ServeOptions &options) {
  if (options.port == 0) return http.bind_to_any_port(options.host);
  return http.bind_to_port(options.host, options.port) ? options.port : -1;
}

// Sends the library's lines to the server's log while it lives.
struct LibraryLogRoute {
  // In run_serve this object is declared right after the log, so it is destroyed first and the
  // library is unhooked before the log goes away.
  explicit LibraryLogRoute(ServerLog &log) { vclone_log_set(ServerLog::library_sink, &log); }
  ~LibraryLogRoute() { vclone_log_set(nullptr, nullptr); }
};

}  // namespace

// Returns 2 when the address would be exposed without a key, 1 for any other failure and 0 after a
// clean stop.
int run_serve(const ServeOptions &options) {
  ServerLog log = make_server_log("vclone serve", options);
  LibraryLogRoute library_lines(log);
  // Past loopback anyone who can reach the port can spend its CPU and read
  // the voices' speech, unless they must hold the key.
  if (!is_loopback_address(options.host) && options.api_key_file.empty() && !options.allow_no_key) {
    log.error("--host " + options.host +
              " is reachable from other machines; give --api-key-file KEYFILE (or "
              "--allow-no-key to serve anyone who can reach it)");
    return 2;
  }
  limit_malloc_arenas();
  std::string api_key, error;
  // With no key file this succeeds and api_key stays empty.
  if (!read_api_key(options.api_key_file, api_key)) {
    log.error(options.api_key_file + ": no key on its first line");
    return 1;
  }
  VoiceStore voices;
  if (!voices.open(options.voices_dir, error)) {
    log.error(error);
    return 1;
  }
  // The default voice may be uploaded after the start; until then the
  // built-in names answer 404.
  if (!options.default_voice.empty() && !voices.exists(options.default_voice))
    log.warn("--default-voice " + options.default_voice + " is not in " + options.voices_dir +
             " yet");
  if (!catch_stop_signals()) {
    log.error("cannot make a pipe for signals");
    return 1;
  }
  SpeechServer server(options, api_key, voices, log);
  const int port = bind_port(server.http(), options);
  // This is the last early return: once the listener thread exists, leaving without joining it
  // would end the program through std::terminate.
  if (port < 0) {
    log.error("cannot listen on " + options.host + ":" + std::to_string(options.port));
    return 1;
  }
  // Listening starts before loading, so probes see "loading" rather than
  // a refused connection.
  std::thread listener([&server] { server.http().listen_after_bind(); });
  // stop() does nothing before listening has begun, so the signal watcher
  // starts only once it has.
  while (!server.http().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The server and log are passed by reference; both outlive the watcher, which is joined before
  // run_serve returns.
  std::thread signal_watcher(watch_signals, std::ref(server), std::ref(log), options.drain_seconds);
  log.info("listening on http://" + options.host + ":" + std::to_string(port));

  vclone_load_options load_options = vclone_default_load_options();
  load_options.n_threads = options.threads;
  precision_from_name(options.precision, load_options.precision);
  // A --parallel of 0 keeps the library's own default in load_options.
  if (options.parallel > 0) load_options.max_parallel = options.parallel;
  vclone_model *model = vclone_model_load(
      options.model_path.c_str(), options.vocab_path.empty() ? nullptr : options.vocab_path.c_str(),
      &load_options);
  int status = 0;
  // A lexicon that fails to load discards a loaded model, so the server takes the same failure
  // path as a model that did not load, reporting the library's last error.
  if (model && !options.lexicon_path.empty() &&
      vclone_model_load_lexicon(model, options.lexicon_path.c_str()) != 0) {
    vclone_model_free(model);
    model = nullptr;
  }
  if (model) {
    // The model is warmed before set_model hands it to the server, so requests meet a model that
    // has already run once.
    warm_up(model);
    server.set_model(model);
    log.info("model loaded, ready");
  } else {
    const char *why = vclone_get_last_error();
    log.error(why && *why ? why : "cannot load the model");
    // On failure the server drains and stops at once; the listener returns and the watcher is
    // released by the wake byte further down.
    server.begin_draining();
    server.http().stop();
    status = 1;
  }
  listener.join();  // returns once stopped and every request in progress is answered
  // Without this byte the watcher would stay blocked waiting for a signal and the join below would
  // never return.
  wake_stop_signal_waiter();
  signal_watcher.join();
  vclone_model_free(model);
  // The "stopped" line is written only after a successful run; a failed load has already logged
  // its error.
  if (status == 0) log.info("stopped");
  return status;
}
