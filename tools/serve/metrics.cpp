/*
 * Keeps the server's counters behind one mutex. The count and observe methods add to maps, totals
 * and histograms, and render writes them all as Prometheus text under that same lock, with the
 * queue and model gauges passed in by the caller. Outcome and voice-lookup series are written as 0
 * when never counted, while request series appear only once a pair has been seen. endpoint_label
 * folds paths into route patterns so the number of request series stays bounded.
 */
#include "serve/metrics.h"

#include <algorithm>
#include <cstring>
#include <sstream>

// Out-of-class definition of the static constexpr member: it is required for odr-use before C++17
// and is a redundant declaration from C++17 on.
constexpr std::array<double, 8> Metrics::kFirstAudioBuckets;

void Metrics::count_request(const std::string &endpoint, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each endpoint and status pair is its own series; std::map renders them sorted.
  requests_[{endpoint, status}]++;
}

void Metrics::count_synthesis(Outcome outcome, double seconds, double audio_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  syntheses_[outcome]++;
  synthesis_seconds_ += seconds;
  audio_seconds_ += audio_seconds;
  // Exponential moving average weighting the newest run by 0.2, with the first run (or any after a
  // 0 average) taken whole. Example: a 10 s average and then a 5 s run give 0.8*10+0.2*5 = 9 s.
  recent_seconds_ = recent_seconds_ == 0 ? seconds : 0.8 * recent_seconds_ + 0.2 * seconds;
}

void Metrics::Histogram::observe(double seconds) {
  // Buckets are cumulative: 0.7 s counts in the six buckets from 1 to 32 and not in 0.25 or 0.5,
  // while a value over 32 s lands only in count and sum.
  for (size_t i = 0; i < kFirstAudioBuckets.size(); i++)
    if (seconds <= kFirstAudioBuckets[i]) counts[i]++;
  count++;
  sum += seconds;
}

void Metrics::observe_first_audio(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  first_audio_.observe(seconds);
}

void Metrics::observe_first_byte(double seconds, bool streamed) {
  std::lock_guard<std::mutex> lock(mutex_);
  (streamed ? first_byte_streamed_ : first_byte_whole_).observe(seconds);
}

void Metrics::count_voice_lookup(const std::string &result) {
  std::lock_guard<std::mutex> lock(mutex_);
  voice_lookups_[result]++;
}

double Metrics::recent_synthesis_seconds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recent_seconds_;
}

void Metrics::render_histogram(std::ostream &out, const char *name, const char *labels,
                               const Histogram &histogram) {
  for (size_t i = 0; i < kFirstAudioBuckets.size(); i++)
    out << name << "_bucket{" << labels << "le=\"" << kFirstAudioBuckets[i] << "\"} "
        << histogram.counts[i] << "\n";
  // The labels end in a comma, which the series without a bucket drop.
  const std::string plain =
      std::string(labels).substr(0, std::max<size_t>(1, std::strlen(labels)) - 1);
  // Example: mode="stream", (14 bytes) keeps its first 13 and gives {mode="stream"}; an empty
  // label string keeps max(1,0)-1 = 0 bytes and gets no braces at all.
  const std::string braces = plain.empty() ? "" : "{" + plain + "}";
  // The +Inf bucket is the total count, because every observation lies at or below infinity.
  out << name << "_bucket{" << labels << "le=\"+Inf\"} " << histogram.count << "\n"
      << name << "_sum" << braces << " " << histogram.sum << "\n"
      << name << "_count" << braces << " " << histogram.count << "\n";
}

std::string Metrics::render(int queue_waiting, int active, bool model_loaded) const {
  // One lock for the whole render, so the text is a consistent snapshot.
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  out << "# HELP vclone_requests_total HTTP requests answered, by endpoint and status.\n"
         "# TYPE vclone_requests_total counter\n";
  for (const auto &entry : requests_)
    out << "vclone_requests_total{endpoint=\"" << entry.first.first << "\",status=\""
        << entry.first.second << "\"} " << entry.second << "\n";
  out << "# HELP vclone_syntheses_total Model runs (speech and voices), by outcome.\n"
         "# TYPE vclone_syntheses_total counter\n";
  const std::pair<Outcome, const char *> outcomes[] = {{Outcome::kCompleted, "completed"},
                                                       {Outcome::kCancelled, "cancelled"},
                                                       {Outcome::kFailed, "failed"}};
  // Each of the three outcomes is written, 0 when never counted, so the series exist from the
  // first scrape.
  for (const auto &outcome : outcomes) {
    auto found = syntheses_.find(outcome.first);
    out << "vclone_syntheses_total{outcome=\"" << outcome.second << "\"} "
        << (found == syntheses_.end() ? 0 : found->second) << "\n";
  }
  out << "# HELP vclone_synthesis_seconds_total Seconds spent running the model.\n"
         "# TYPE vclone_synthesis_seconds_total counter\n"
      << "vclone_synthesis_seconds_total " << synthesis_seconds_ << "\n"
      << "# HELP vclone_audio_seconds_total Seconds of audio produced.\n"
         "# TYPE vclone_audio_seconds_total counter\n"
      << "vclone_audio_seconds_total " << audio_seconds_ << "\n"
      << "# HELP vclone_queue_depth Requests waiting for the model.\n"
         "# TYPE vclone_queue_depth gauge\n"
      << "vclone_queue_depth " << queue_waiting << "\n"
      << "# HELP vclone_synthesis_active Requests being synthesised (at most the parallel "
         "places).\n"
         "# TYPE vclone_synthesis_active gauge\n"
      << "vclone_synthesis_active " << active << "\n"
      << "# HELP vclone_model_loaded 1 once the model is loaded.\n"
         "# TYPE vclone_model_loaded gauge\n"
      << "vclone_model_loaded " << (model_loaded ? 1 : 0) << "\n"
      << "# HELP vclone_time_to_first_audio_seconds From a streamed request's turn to its first "
         "audio.\n"
         "# TYPE vclone_time_to_first_audio_seconds histogram\n";
  render_histogram(out, "vclone_time_to_first_audio_seconds", "", first_audio_);
  out << "# HELP vclone_first_byte_seconds From a speech request's arrival to its first audio "
         "byte, queueing included; a whole answer's first byte leaves once it is all made.\n"
         "# TYPE vclone_first_byte_seconds histogram\n";
  render_histogram(out, "vclone_first_byte_seconds", "mode=\"stream\",", first_byte_streamed_);
  render_histogram(out, "vclone_first_byte_seconds", "mode=\"whole\",", first_byte_whole_);
  out << "# HELP vclone_voice_cache_total Speech requests by how their voice was found: kept "
         "loaded (hit), "
         "read from its file (loaded), read again after the file changed (reloaded).\n"
         "# TYPE vclone_voice_cache_total counter\n";
  for (const char *result : {"hit", "loaded", "reloaded"}) {
    auto found = voice_lookups_.find(result);
    out << "vclone_voice_cache_total{result=\"" << result << "\"} "
        << (found == voice_lookups_.end() ? 0 : found->second) << "\n";
  }
  return out.str();
}

std::string endpoint_label(const std::string &method, const std::string &path) {
  static const char *fixed[] = {
      "/",          "/healthz",      "/metrics",   "/v1/audio/speech", "/v1/audio/speech/live",
      "/v1/voices", "/v1/languages", "/v1/models", "/v1/audio/voices", "/v1/options"};
  // Exact routes are matched first; ids fold only under the two prefixes below.
  for (const char *route : fixed)
    if (path == route) return method + " " + route;
  // 11 is the length of "/v1/voices/" and of "/v1/models/". Example: DELETE /v1/voices/abc becomes
  // "DELETE /v1/voices/{id}".
  if (path.compare(0, 11, "/v1/voices/") == 0) return method + " /v1/voices/{id}";
  if (path.compare(0, 11, "/v1/models/") == 0) return method + " /v1/models/{id}";
  // Paths without a route share one series, with no method.
  return "other";
}
