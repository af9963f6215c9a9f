// The server's counters, rendered as Prometheus text for GET /metrics.
#pragma once

#include <array>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class Metrics {
 public:
  enum class Outcome { kCompleted, kCancelled, kFailed };

  void count_request(const std::string &endpoint, int status);
  // One synthesis (or voice computation when audio_seconds is 0).
  void count_synthesis(Outcome outcome, double seconds, double audio_seconds);
  // From a streamed request's turn to its first audio.
  void observe_first_audio(double seconds);
  // From a speech request's arrival (its head read) to its first audio
  // byte: the wait in the queue included, and for a whole answer the whole
  // synthesis and encoding.
  void observe_first_byte(double seconds, bool streamed);
  // A speech request's voice: "hit" (kept loaded), "loaded" or "reloaded".
  void count_voice_lookup(const std::string &result);
  // Seconds one synthesis took lately (a moving average), for Retry-After.
  double recent_synthesis_seconds() const;

  // queue_waiting and active are read from the queue when rendering.
  std::string render(int queue_waiting, int active, bool model_loaded) const;

 private:
  static constexpr std::array<double, 8> kFirstAudioBuckets{0.25, 0.5, 1, 2, 4, 8, 16, 32};

  struct Histogram {
    std::array<long long, kFirstAudioBuckets.size()> counts{};  // cumulative per bound
    long long count = 0;
    double sum = 0;
    void observe(double seconds);
  };
  // `labels` is empty or ends in a comma: mode="stream",
  static void render_histogram(std::ostream &out, const char *name, const char *labels,
                               const Histogram &histogram);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, long long> requests_;
  std::map<Outcome, long long> syntheses_;
  double synthesis_seconds_ = 0;
  double audio_seconds_ = 0;
  double recent_seconds_ = 0;
  Histogram first_audio_;
  Histogram first_byte_streamed_, first_byte_whole_;
  std::map<std::string, long long> voice_lookups_;
};

// The endpoint label of a request path: the route's pattern, so that voice
// ids do not make one series each; "other" for paths with no route.
std::string endpoint_label(const std::string &method, const std::string &path);
