// What an uploaded recording claims in its header, checked before any of its
// samples are decoded: a 1 MB FLAC of silence may claim ten minutes of eight
// channels at 384 kHz, gigabytes once decoded.
#pragma once

#include "serve/api_error.h"
#include "shared/reference_bounds.h"

#include <cstddef>
#include <string>

// The library's bounds on a reference (shared/reference_bounds.h), and one
// of the server's own: the samples decoded at most.
struct UploadBounds {
  int max_sample_rate = kMaxReferenceSampleRate;
  int max_channels = kMaxReferenceChannels;
  double max_seconds = kMaxReferenceSeconds;
  // frames x channels: ten minutes of 48 kHz stereo.
  long long max_samples = 600LL * 48000 * 2;
};

// A 413 naming the claim over its bound, or no error, for the recording in
// the file at `path`. A recording whose header libsndfile cannot read
// passes: the library's reader refuses it with its reason.
ApiError check_upload_claims(const std::string &path, const UploadBounds &bounds);
