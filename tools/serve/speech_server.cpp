/*
 * Builds the HTTP side of the speech server: the constructor turns the options into a request
 * policy, connection limits and a synthesis queue, then installs hooks and routes on the guarded
 * httplib server. Each request first meets the pre-routing hook, which records its arrival,
 * applies CORS, refuses by its head, sets its body limit and checks the bearer key on /v1/ paths
 * and the captioned route. Errors from handlers, from httplib itself and from exceptions all pass
 * through send_error, which stores the failure in current_request so the logger hook can count the
 * request and write its one line. Draining shares stopping_, stop_probes_ and streams_open_
 * between /healthz, stream admission and requests_in_progress, and set_model must fill the
 * languages before it stores the model pointer.
 */
#include "serve/speech_server.h"
#include "serve/serving.h"

#include "common/option_fields.h"
#include "serve/api_error.h"
#include "serve/catalog.h"
#include "serve/page_html.h"
#include "serve/speech_output.h"
#include "serve/speech_request.h"
#include "serve/upload_check.h"
#include "serve/upload_file.h"
#include "serve/upload_form.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

using nlohmann::json;

namespace {

// The ranges and defaults of the request's numeric fields, from the library
// (the trained model's shape while the model loads), for the page's inputs.
std::string options_json(const vclone_model *model) {
  // The library's defaults supply each field's "default", read through option_field from the same
  // struct for every name.
  const vclone_options defaults = vclone_default_options();
  json fields = json::object();
  for (const char *name : kSpeechOptionFields) {
    double low = 0, high = 0;
    // A negative result leaves the field out of the answer; a result of 1 marks the lower bound as
    // excluded, and any other non-negative result as included.
    const int open = vclone_options_range(model, name, &low, &high);
    if (open < 0) continue;
    fields[name] = {{"min", low},
                    {"max", high},
                    {"min_open", open == 1},
                    {"default", option_field(name)->get(defaults)}};
  }
  // The answer's shape is {"options": {name: {min, max, min_open, default}}}, with an empty object
  // when no field has a range.
  return json({{"options", fields}}).dump();
}

// The shared decode steps, from the library: syntheses in the latest step
// (the batch size over time) and a histogram of step times.
std::string batch_metrics(vclone_model *model) {
  vclone_model_activity activity{};
  // When the library cannot report its activity, /metrics gets no decode-step lines at all rather
  // than zeros.
  if (vclone_model_get_activity(model, &activity) != 0) return "";
  std::ostringstream out;
  out << "# HELP vclone_decode_step_rows Syntheses in the latest decode step.\n"
         "# TYPE vclone_decode_step_rows gauge\n"
      << "vclone_decode_step_rows " << activity.step_rows << "\n"
      << "# HELP vclone_decode_step_seconds Time of each decode step shared by the syntheses.\n"
         "# TYPE vclone_decode_step_seconds histogram\n";
  // The eight bounds match the eight entries read from step_time_buckets; a Prometheus bucket
  // counts everything at or below its bound, so the entries are added up as the loop goes: counts
  // 3 and 5 in the first two buckets print le="0.005" 3 and le="0.01" 8.
  static const char *const bounds[] = {"0.005", "0.01", "0.02", "0.04",
                                       "0.08",  "0.16", "0.32", "+Inf"};
  int64_t cumulative = 0;
  for (int i = 0; i < 8; i++) {
    cumulative += activity.step_time_buckets[i];
    out << "vclone_decode_step_seconds_bucket{le=\"" << bounds[i] << "\"} " << cumulative << "\n";
  }
  out << "vclone_decode_step_seconds_sum " << activity.step_seconds << "\n"
      << "vclone_decode_step_seconds_count " << activity.steps << "\n";
  return out.str();
}

// Constant-time comparison, so the key cannot be guessed byte by byte.
bool same_secret(const std::string &given, const std::string &expected) {
  // A length mismatch sets the result to unequal up front, but the loop still walks all of given,
  // so the time taken depends on the given length and not on where the first wrong byte sits.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); i++)
    difference |=
        static_cast<unsigned char>(given[i] ^ expected[i % std::max<size_t>(1, expected.size())]);
  return difference == 0;
}

}  // namespace

namespace {

RequestPolicy policy_of(const ServeOptions &options) {
  RequestPolicy policy;
  policy.max_json_bytes = options.max_body_bytes;
  policy.max_upload_bytes = options.max_upload_bytes;
  // Only a loopback listening host turns on loopback_only; any other host leaves it off.
  policy.loopback_only = is_loopback_address(options.host);
  policy.cors_origins = options.cors_origins;
  return policy;
}

ConnectionLimits limits_of(const ServeOptions &options) {
  ConnectionLimits limits;
  limits.max_connections = options.max_connections;
  limits.header_seconds = options.header_timeout;
  limits.request_seconds = options.request_timeout;
  // A connection idle between requests gets the shorter of the header and request timeouts: 10 s
  // and 60 s give 10 s.
  limits.idle_seconds = std::min(options.header_timeout, options.request_timeout);
  limits.write_seconds = options.write_timeout;
  return limits;
}

// Probes bypass probe-only refusals and log at debug level; only GET counts, so any other method
// on these paths is treated as an ordinary request.
bool is_probe(const httplib::Request &request) {
  return request.method == "GET" && (request.path == "/healthz" || request.path == "/metrics");
}

}  // namespace

// Members are built in their declaration order, so queue_ exists before memory_returner_'s
// predicate can read it; the queue runs options.parallel syntheses at once when that is positive,
// else the library's default.
SpeechServer::SpeechServer(const ServeOptions &options, std::string api_key, VoiceStore &voices,
                           ServerLog &log)
    : options_(options),
      api_key_(std::move(api_key)),
      voices_(voices),
      policy_(policy_of(options)),
      voice_cache_(voices, options.voice_cache),
      http_(limits_of(options)),
      queue_(options.max_queue,
             options.parallel > 0 ? options.parallel : vclone_default_load_options().max_parallel),
      memory_returner_([this] { return queue_.holders() == 0; }),
      log_(log) {
  // httplib gets the larger of the two body limits as its outer bound; the tighter limit for each
  // route is set per request in the pre-routing hook by begin_body.
  http_.set_payload_max_length(std::max(options.max_body_bytes, options.max_upload_bytes));
  // Each time the queue has no holders left, the memory returner is told that work has ended, and
  // its predicate confirms no ticket is held.
  queue_.on_idle([this] { memory_returner_.work_ended(); });
  add_hooks();
  add_routes();
}

void SpeechServer::set_model(vclone_model *model) {
  // The model's languages come as one whitespace-separated string and are split into codes in
  // order.
  std::istringstream codes(vclone_model_languages(model));
  for (std::string code; codes >> code;) languages_.push_back(code);
  // Storing the pointer last publishes languages_: a reader that sees a non-null model_ also sees
  // the filled vector.
  model_ = model;
}

const std::vector<std::string> &SpeechServer::languages() const {
  static const std::vector<std::string> none;
  // While model_ is null the shared empty vector is returned, so no caller reads languages_ while
  // set_model may still be writing it.
  return model_.load() ? languages_ : none;
}

void SpeechServer::count_probe() {
  // Only "stopping" answers count, so health checks before the drain do not bring stop_seen
  // closer.
  if (stopping_) stop_probes_++;
}

void SpeechServer::begin_draining() {
  // Taking streams_mutex_ means a concurrent enter_stream either runs fully before the flag is
  // set, with its stream counted, or sees the flag when it checks.
  std::lock_guard<std::mutex> lock(streams_mutex_);
  stopping_ = true;
}

// With drain_probes at 3, stop_seen turns true once the third "stopping" answer has been counted.
bool SpeechServer::stop_seen() const { return stop_probes_ >= options_.drain_probes; }

// Until the balancer has seen /healthz go (--drain-probes), it may still send
// requests here, with nowhere to retry a refusal but this replica: they are
// served as usual and drained with the rest.
bool SpeechServer::refusing_speech() const { return stopping_ && stop_seen(); }

int SpeechServer::requests_in_progress() {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  // A stream keeps its ticket until its synthesis ends and counts as open
  // until its last byte: whichever is longer is the request's.
  return std::max(queue_.holders(), streams_open_) + live_sessions_;
}

// Read by speak after a request's turn comes and by the stream callbacks before each chunk.
void SpeechServer::abandon_requests() { abandoned_ = true; }

bool SpeechServer::enter_stream() {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  // The refusal check and the increment share the lock requests_in_progress takes, so a drain
  // never reads a count that misses a stream already let in.
  if (refusing_speech()) return false;
  streams_open_++;
  return true;
}

void SpeechServer::leave_stream() {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  streams_open_--;
}

void SpeechServer::log_request(const httplib::Request &request, const httplib::Response &response) {
  // The record is moved out and replaced, so the next request handled here starts from an empty
  // record.
  RequestRecord record = std::move(current_request);
  current_request = RequestRecord();
  const int status = response.status;
  // Probes come every few seconds from every balancer: debug. Refusals for
  // load (503) are worth a warning; other failures of the server, a stream
  // broken off by one included, are errors with their cause.
  LogLevel level = is_probe(request) ? LogLevel::kDebug : LogLevel::kInfo;
  if (status == 503 && level != LogLevel::kDebug) level = LogLevel::kWarn;
  if ((status >= 500 && status != 503) || (status < 400 && !record.failure.empty()))
    level = LogLevel::kError;
  // The message and fields are built only when the chosen level would be written.
  if (!log_.enabled(level)) return;
  std::string message = request.method + " " + request.path + " " + std::to_string(status);
  if (!record.failure.empty())
    message += ": " + record.failure;
  else if (record.client_left)
    message += ": the client left before the end";
  RequestFields fields;
  fields.method = request.method;
  fields.route = request.path;
  fields.status = status;
  fields.voice = std::move(record.voice);
  fields.chars = record.chars;
  fields.audio_s = record.audio_s;
  fields.first_byte_s = record.first_byte_s;
  // total_s is filled only when an arrival was recorded for this request.
  if (record.arrival) fields.total_s = seconds_since(*record.arrival);
  log_.request(level, message, fields);
}

void SpeechServer::send_error(httplib::Response &response, const ApiError &error) const {
  // The failure text is what log_request later appends to the request's line.
  current_request.failure = error.message;
  response.status = error.status;
  response.set_content(error.body(), "application/json");
}

void SpeechServer::refuse(httplib::Response &response, const ApiError &error) const {
  send_error(response, error);
  // The body was never read, so the connection cannot carry another request; both the header and
  // the guard close it after this answer.
  response.set_header("Connection", "close");
  GuardedServer::close_after_response();
}

bool SpeechServer::refuse_by_head(const httplib::Request &request,
                                  httplib::Response &response) const {
  // When the guard is in probe-only mode, health and metrics probes still pass and everything else
  // is turned away with Retry-After 1.
  if (GuardedServer::probe_only() && !is_probe(request)) {
    response.set_header("Retry-After", "1");
    refuse(response, api_error(503, "server_busy", "too many connections; retry later"));
    return true;
  }
  // A non-empty ApiError from the head check is the refusal itself.
  if (ApiError e = check_request_head(policy_, request)) {
    refuse(response, e);
    return true;
  }
  return false;
}

void SpeechServer::add_hooks() {
  // A client that waits for "100 Continue" before sending its body learns
  // of a refusal without sending it.
  http_.set_expect_100_continue_handler(
      [this](const httplib::Request &request, httplib::Response &response) {
        mark_arrival();
        // Returning the refusal's status makes httplib send that answer in place of 100 Continue.
        return refuse_by_head(request, response) ? response.status : 100;
      });
  http_.set_pre_routing_handler(
      [this](const httplib::Request &request, httplib::Response &response) {
        mark_arrival();
        // Named origins get the CORS headers on refusals too, so their pages can read why.
        const bool preflight = apply_cors(policy_, request, response);
        if (refuse_by_head(request, response) || preflight)
          return httplib::Server::HandlerResponse::Handled;
        // For a chunked body the limit grows by an eighth plus 4096 bytes: a 1,048,576-byte limit
        // becomes 1,048,576 + 131,072 + 4,096 = 1,183,744.
        size_t limit = body_limit(policy_, request.method, request.path);
        if (request.has_header("Transfer-Encoding"))
          limit += limit / 8 + 4096;  // the chunks' framing
        GuardedServer::begin_body(limit);
        // For multipart uploads to /v1/voices the Content-Type moves under kFormTypeHeader, so
        // httplib no longer sees a multipart body; any client copy of that header is erased first
        // so only the real type is stored there.
        if (request.is_multipart_form_data() && request.path == "/v1/voices") {
          auto &headers = const_cast<httplib::Headers &>(request.headers);
          const std::string type = request.get_header_value("Content-Type");
          headers.erase("Content-Type");
          headers.erase(kFormTypeHeader);
          headers.emplace(kFormTypeHeader, type);
        }
        // With no key configured, or on paths outside /v1/ other than the captioned route (the
        // page, /healthz, /metrics), no authentication is asked.
        if (api_key_.empty() ||
            (request.path.compare(0, 4, "/v1/") != 0 && request.path != kCaptionedRoute))
          return httplib::Server::HandlerResponse::Unhandled;
        const std::string header = request.get_header_value("Authorization");
        // The scheme must be exactly "Bearer " with that case and one space; anything else falls
        // through to the checks below.
        if (header.compare(0, 7, "Bearer ") == 0 && same_secret(header.substr(7), api_key_))
          return httplib::Server::HandlerResponse::Unhandled;
        // A browser cannot set headers on a WebSocket: the live route takes
        // the key in its query too.
        if (request.path == kLiveRoute && request.has_param("api_key") &&
            same_secret(request.get_param_value("api_key"), api_key_))
          return httplib::Server::HandlerResponse::Unhandled;
        // The 401 names the Bearer scheme in WWW-Authenticate and goes out without running any
        // route.
        response.set_header("WWW-Authenticate", "Bearer");
        send_error(response, api_error(401, "authentication_error",
                                       "a valid API key is required: Authorization: Bearer KEY"));
        return httplib::Server::HandlerResponse::Handled;
      });
  // Statuses httplib sets itself (no route, body over the limit) get the
  // same JSON shape as the handlers' errors.
  http_.set_error_handler([this](const httplib::Request &request, httplib::Response &response) {
    // A body already written means a handler sent its own error, which is kept as is.
    if (!response.body.empty()) return;
    // The guard's own body-limit trip is checked first so the 413 names the route's limit and not
    // httplib's outer one.
    if (GuardedServer::body_over_limit())
      send_error(response,
                 api_error(413, "request_too_large",
                           "the request body is larger than " +
                               std::to_string(body_limit(policy_, request.method, request.path)) +
                               " bytes"));
    else if (response.status == 404)
      send_error(response, api_error(404, "not_found_error",
                                     "no route for " + request.method + " " + request.path));
    else if (response.status == 413)
      // httplib also refuses form-encoded bodies over 8 KiB, which is what
      // `curl --data-binary` sends unless told the content type.
      send_error(response,
                 api_error(413, "request_too_large",
                           request.path == "/v1/voices"
                               ? "the upload is too large (send it as Content-Type: audio/wav, "
                                 "audio/flac or audio/mpeg, or as multipart/form-data)"
                               : "the request body is too large"));
    else
      send_error(response,
                 api_error(response.status, "invalid_request_error", "the request was refused"));
  });
  http_.set_exception_handler(
      [this](const httplib::Request &, httplib::Response &response, std::exception_ptr failure) {
        // Exceptions that are not std::exception keep the generic "internal error" text.
        std::string what = "internal error";
        try {
          if (failure) std::rethrow_exception(failure);
        } catch (const std::exception &e) {
          what = e.what();
        } catch (...) {
        }
        send_error(response, api_error(500, "server_error", what));
      });
  http_.set_logger([this](const httplib::Request &request, const httplib::Response &response) {
    // The logger runs once per answered request: the metrics count comes first, then the request's
    // line.
    metrics_.count_request(endpoint_label(request.method, request.path), response.status);
    log_request(request, response);
  });
}

void SpeechServer::add_routes() {
  http_.Get("/", [](const httplib::Request &, httplib::Response &response) {
    response.set_content(kPageHtml, "text/html; charset=utf-8");
  });
  http_.Get("/healthz", [this](const httplib::Request &, httplib::Response &response) {
    // "stopping" takes precedence over the model state, and only a loaded model while not stopping
    // gives 200.
    const char *state = stopping_ ? "stopping" : model_ ? "ok" : "loading";
    response.status = model_ && !stopping_ ? 200 : 503;
    // Counting after the status is set means this "stopping" answer is itself counted towards
    // stop_seen.
    count_probe();
    response.set_content(json({{"status", state}}).dump(), "application/json");
  });
  http_.Get("/metrics", [this](const httplib::Request &, httplib::Response &response) {
    // Holders beyond the parallel limit are still waiting their turn, so 5 holders with parallel 2
    // report 2 active.
    const int active = std::min(queue_.holders(), queue_.parallel());
    std::string text = metrics_.render(queue_.waiting(), active, model_ != nullptr);
    // Decode-step lines are added only once a model is loaded, as batch_metrics needs one.
    if (model_) text += batch_metrics(model_);
    text += "# TYPE vclone_connections_open gauge\nvclone_connections_open " +
            std::to_string(http_.open_connections()) +
            "\n# TYPE vclone_connections_refused_total counter\nvclone_connections_refused_total " +
            std::to_string(http_.refused_connections()) +
            "\n# TYPE vclone_connections_dropped_total counter\nvclone_connections_dropped_total " +
            std::to_string(http_.dropped_connections()) +
            "\n# TYPE vclone_memory_returned_total counter\nvclone_memory_returned_total " +
            std::to_string(memory_returner_.times_returned()) +
            "\n# HELP vclone_live_sessions WebSocket connections of the live route.\n"
            "# TYPE vclone_live_sessions gauge\nvclone_live_sessions " +
            std::to_string(live_sessions_.load()) + "\n";
    response.set_content(text, "text/plain; version=0.0.4");
  });
  http_.Get("/v1/languages", [this](const httplib::Request &, httplib::Response &response) {
    // The languages come from the model, so this answers 503 until set_model has run.
    if (!model_)
      return send_error(response, api_error(503, "server_busy", "the model is still loading"));
    response.set_content(json({{"languages", languages()}}).dump(), "application/json");
  });
  http_.Get("/v1/options", [this](const httplib::Request &, httplib::Response &response) {
    // This route answers even while loading, when model_ is still null.
    response.set_content(options_json(model_), "application/json");
  });
  http_.Post(kCaptionedRoute, [this](const httplib::Request &request, httplib::Response &response) {
    speak(request, response, true);
  });
  http_.Post("/v1/audio/speech", [this](const httplib::Request &request,
                                        httplib::Response &response) { speak(request, response); });
  http_.Get(kLiveRoute, [this](const httplib::Request &request, httplib::Response &response) {
    speak_live(request, response);
  });
  http_.Get("/v1/voices", [this](const httplib::Request &, httplib::Response &response) {
    list_voices(response);
  });
  http_.Get("/v1/audio/voices", [this](const httplib::Request &, httplib::Response &response) {
    response.set_content(audio_voices_json(voices_.list(), languages(), options_.default_voice),
                         "application/json");
  });
  http_.Get("/v1/models", [this](const httplib::Request &, httplib::Response &response) {
    response.set_content(models_json(options_.precision, model_created()), "application/json");
  });
  http_.Get(R"(/v1/models/([^/]+))",
            [this](const httplib::Request &request, httplib::Response &response) {
              const std::string id = request.matches[1];
              // Only the one served id matches; any other id answers 404 with code
              // model_not_found.
              if (id != served_model_id(options_.precision))
                return send_error(
                    response, with_code(api_error(404, "not_found_error",
                                                  "no model \"" + id + "\" (see GET /v1/models)"),
                                        "model_not_found"));
              // The single model's object is the first entry of the same list GET /v1/models
              // returns, so the two never differ.
              json models = json::parse(models_json(options_.precision, model_created()));
              response.set_content(models["data"][0].dump(), "application/json");
            });
  http_.Post("/v1/voices", [this](const httplib::Request &request, httplib::Response &response,
                                  const httplib::ContentReader &read_body) {
    // The upload route receives the content reader, so add_voice reads the body itself rather than
    // getting it buffered.
    add_voice(request, response, read_body);
  });
  http_.Delete(R"(/v1/voices/([^/]+))",
               [this](const httplib::Request &request, httplib::Response &response) {
                 delete_voice(request.matches[1], response);
               });
}
