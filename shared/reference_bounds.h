// What a reference recording may be, for the library's reader and for the
// servers, which check an upload's header against the same bounds before
// decoding any of it. Header-only, shared like pcm16_wav.h.
#pragma once

// Decoding memory grows with rate and channels, and no reference needs more.
constexpr int kMaxReferenceSampleRate = 192000;
constexpr int kMaxReferenceChannels = 16;
// The longest recording taken; the first seconds condition the voice.
constexpr double kMaxReferenceSeconds = 600;
