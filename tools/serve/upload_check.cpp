/*
 * Reads an uploaded recording's header with libsndfile and compares its claimed sample rate,
 * channel count, duration and total samples against UploadBounds before any samples are decoded.
 * check_upload_claims returns an empty ApiError when every claim is within bounds or the file
 * cannot be opened. Otherwise it returns a 413 built by too_large for the first bound exceeded,
 * checked in the order rate, channels, seconds, samples.
 */
#include "serve/upload_check.h"

#include <sndfile.h>

#include <string>

namespace {

// Every refusal shares status 413, type request_too_large and field file; only the reason text
// differs.
ApiError too_large(const std::string &what) {
  ApiError error{
      413,
      "the recording is too large: " + what +
          "; at most its first seconds make the voice, so send a shorter, mono or lower-rate copy",
      "request_too_large", "file"};
  return error;
}

}  // namespace

ApiError check_upload_claims(const std::string &path, const UploadBounds &bounds) {
  SF_INFO info{};
  SNDFILE *sound = sf_open(path.c_str(), SFM_READ, &info);
  if (!sound) return {};
  // sf_open has already filled info, so the handle can be closed before the checks read it.
  sf_close(sound);
  if (info.samplerate > bounds.max_sample_rate)
    return too_large("its sample rate " + std::to_string(info.samplerate) + " Hz is above " +
                     std::to_string(bounds.max_sample_rate) + " Hz");
  if (info.channels > bounds.max_channels)
    return too_large(std::to_string(info.channels) + " channels, more than " +
                     std::to_string(bounds.max_channels));
  // Streams of unknown length report the largest count; the library's reader
  // bounds what it decodes of those.
  if (info.frames <= 0 || info.frames == SF_COUNT_MAX || info.samplerate <= 0) return {};
  // For example, 480000 frames at 48000 Hz claim 10 seconds.
  const double seconds = static_cast<double>(info.frames) / info.samplerate;
  if (seconds > bounds.max_seconds)
    return too_large(std::to_string(static_cast<long long>(seconds)) + " seconds, longer than " +
                     std::to_string(static_cast<long long>(bounds.max_seconds)));
  // The product is taken in double so frames times channels cannot overflow; for example, 28800000
  // frames of 2 channels is 57600000 samples, exactly the default bound, which passes.
  if (static_cast<double>(info.frames) * info.channels > static_cast<double>(bounds.max_samples))
    return too_large(std::to_string(info.frames) + " frames of " + std::to_string(info.channels) +
                     " channels, more than " + std::to_string(bounds.max_samples) + " samples");
  return {};
}
