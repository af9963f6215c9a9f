/*
 * Builds the `vclone wyoming` command: its options, then a run that checks the voice folder,
 * builds the connections' shared context, listens, loads the model and serves. Every refusal that
 * needs no model comes before the load and exits with 2; other failures exit with 1. A watcher
 * thread waits for stop signals: the first makes the server drain, the second abandons the
 * syntheses still running. When serving ends, the watcher is woken and joined before the model is
 * freed, so nothing it touches is gone while it runs.
 */
#include "wyoming/wyoming.h"

#include "common/server_memory.h"
#include "common/stop_signals.h"
#include "common/voice_cache.h"
#include "common/voice_store.h"
#include "serve/warm_up.h"
#include "vclone.h"
#include "wyoming/wyoming_server.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <thread>

void add_wyoming_options(CLI::App &wyoming, WyomingOptions &options) {
  add_server_options(wyoming, options, ServerKind::kWyoming);
  wyoming.add_option("--host", options.host, "address to listen on")->capture_default_str();
  wyoming.add_option("--port", options.port, "port to listen on; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  wyoming.add_flag("--allow-remote", options.allow_remote,
                   "allow a --host beyond this machine (the protocol has no authentication)");
  wyoming
      .add_option("--max-connections", options.max_connections,
                  "connections served at once; more are refused")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  wyoming
      .add_option("--idle-timeout", options.idle_timeout,
                  "seconds within which each event must arrive whole, and a client must read")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 86400.0));
  wyoming
      .add_option("--max-text-chars", options.max_text_chars,
                  "longest text of a synthesize request, in characters")
      ->capture_default_str()
      ->check(CLI::Range(size_t(1), size_t(1) << 20));
  wyoming
      .add_option("--max-codes", options.max_codes,
                  "audio codes per piece of text [the library's default, 602: ~28 s]")
      ->check(library_option("max_codes"));
  wyoming
      .add_option("--seed", options.seed,
                  "seed every synthesis with N, so a text always sounds the same")
      ->check(CLI::Validator(
          [](std::string &text) {
            // Only digits, and at most 19 of them: the largest, 9999999999999999999, is below
            // 2^64, so the std::stoull of the seed below cannot overflow, and no sign or space
            // gets through.
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
                text.size() > 19)
              return std::string("a whole number of at most 19 digits");
            return std::string();
          },
          "N"));
}

namespace {

constexpr int kUsageExit = 2;

// Sends the library's lines to the server's log while it lives.
struct LibraryLogRoute {
  // Set in the constructor and cleared in the destructor; declared after `log`, so the library's
  // lines stop before the log is destroyed.
  explicit LibraryLogRoute(ServerLog &log) { vclone_log_set(ServerLog::library_sink, &log); }
  ~LibraryLogRoute() { vclone_log_set(nullptr, nullptr); }
};

}  // namespace

int run_wyoming(const WyomingOptions &options) {
  ServerLog log = make_server_log("vclone wyoming", options);
  LibraryLogRoute library_lines(log);
  // Everything that can be refused without the model is refused before the
  // 2-10 s load.
  VoiceStore voices;
  std::string error;
  if (!voices.open(options.voices_dir, error)) {
    log.error(error);
    // A voice folder that cannot be opened is an option refused before the load, hence the usage
    // exit.
    return kUsageExit;
  }
  std::string default_voice = options.default_voice;
  if (default_voice.empty()) {
    const std::vector<VoiceEntry> found = voices.list();
    if (found.empty()) {
      log.error("no voice files (<name>.vcv) in " + options.voices_dir +
                "; make one with `vclone voice --ref me.wav --out " + options.voices_dir +
                "/me.vcv ...`");
      return kUsageExit;
    }
    // With no --default-voice, the first entry that list() returns is used.
    default_voice = found.front().id;
  } else if (!voices.exists(default_voice)) {
    log.error("--default-voice " + default_voice + ": no such voice in " + options.voices_dir);
    return kUsageExit;
  }
  wyoming::SessionContext context;
  context.voices = &voices;
  // As many voices kept loaded as `vclone serve` keeps by default.
  VoiceCache voice_cache(voices, 32);
  context.voice_cache = &voice_cache;
  context.default_voice = default_voice;
  context.log = &log;
  context.max_text_chars = options.max_text_chars;
  // Seconds to milliseconds, fractions of a millisecond dropped: 1.5 gives 1500 ms, 0.1 gives 100
  // ms.
  context.idle_timeout =
      std::chrono::milliseconds(static_cast<long long>(options.idle_timeout * 1000));
  // 0 leaves the library's own default in `context.options`.
  if (options.max_codes > 0) context.options.max_codes = options.max_codes;
  if (!options.seed.empty()) context.options.seed = std::stoull(options.seed);

  limit_malloc_arenas();  // one thread a connection, as in vclone serve
  // Signals are caught before the watcher thread starts waiting on them.
  if (!catch_stop_signals()) {
    log.error("cannot make a pipe for signals");
    return 1;
  }
  wyoming::Server server;
  const int port = server.listen(options.host, options.port, options.allow_remote, error);
  if (port < 0) {
    log.error(error);
    // Only the refusal of a non-loopback host names --allow-remote, so only that one counts as an
    // option error (2); socket failures give 1.
    return error.find("--allow-remote") != std::string::npos ? kUsageExit : 1;
  }
  // Connections made while the model loads wait in the listen queue.
  log.info("listening on tcp://" + options.host + ":" + std::to_string(port));
  // A first signal drains: new connections are refused, idle ones closed,
  // the syntheses in progress have drain_seconds. A second one stops them.
  std::thread signal_watcher([&server, &log, &options] {
    // Only SIGTERM and SIGINT are expected here, so any other number is named SIGINT.
    const auto name = [](int number) { return number == SIGTERM ? "SIGTERM" : "SIGINT"; };
    int number = wait_for_stop_signal();
    // A 0 ends the watcher without acting; the wake at the end of run_wyoming relies on this to
    // join it when no signal came.
    if (number == 0) return;
    char line[160];
    std::snprintf(line, sizeof line, "%s: finishing the syntheses in progress (within %g s)",
                  name(number), options.drain_seconds);
    log.info(line);
    // Wakes serve()'s poll; serve then closes the listener and gives running syntheses
    // drain_seconds.
    server.stop();
    number = wait_for_stop_signal();
    if (number == 0) return;
    log.warn(std::string(name(number)) + " again: stopping the syntheses in progress");
    // The syntheses still running stop at their next chunk.
    server.abandon();
  });

  vclone_load_options load_options = vclone_default_load_options();
  load_options.n_threads = options.threads;
  precision_from_name(options.precision, load_options.precision);
  // An empty --vocab passes null to the library.
  vclone_model *model = vclone_model_load(
      options.model_path.c_str(), options.vocab_path.empty() ? nullptr : options.vocab_path.c_str(),
      &load_options);
  int status = 0;
  if (model) {
    warm_up(model);
    context.model = model;
    // The model's languages come as one string of codes separated by white space.
    std::istringstream codes(vclone_model_languages(model));
    for (std::string code; codes >> code;) context.languages.push_back(code);
    log.info("model loaded, ready (default voice " + default_voice + ")");
    // Blocks until stop() and every connection has ended.
    server.serve(context, options.max_connections, options.drain_seconds);
  } else {
    const char *why = vclone_get_last_error();
    // An empty or missing library error falls back to a fixed message.
    log.error(why && *why ? why : "cannot load the model");
    status = 1;
  }
  // Without this wake, the join below would block forever when no signal came, as after a failed
  // model load.
  wake_stop_signal_waiter();
  signal_watcher.join();
  vclone_model_free(model);
  if (status == 0) log.info("stopped");
  return status;
}
