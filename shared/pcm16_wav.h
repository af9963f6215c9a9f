// 16-bit PCM and its WAV header, the one writer of both the library's
// vclone_tts_to_file and the tools' encoder. Header-only and free of every
// dependency, so that the tools, which include nothing of the library's own
// sources, share it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

constexpr size_t kWavHeaderBytes = 44;
// The RIFF and data sizes of a stream whose length is not known yet.
constexpr uint32_t kWavUnknownLength = 0xFFFFFFFFu;

// Clamped to [-1, 1], scaled by 32767 and truncated; NaN gives 0. Every
// result written so far was made with this conversion.
inline int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  return static_cast<int16_t>(x * 32767.0f);
}

inline void put_le16(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

inline void put_le32(unsigned char *p, uint32_t v) {
  put_le16(p, v);
  put_le16(p + 2, v >> 16);
}

// count samples as little-endian 16-bit values at out (2 * count bytes).
inline void put_pcm16(unsigned char *out, const float *samples, size_t count) {
  for (size_t i = 0; i < count; i++)
    put_le16(out + 2 * i, static_cast<uint16_t>(to_pcm16(samples[i])));
}

// The 44-byte header of a 16-bit PCM WAV file of data_bytes of samples, or
// of a stream when data_bytes is kWavUnknownLength. The caller keeps
// data_bytes + 36 within 32 bits.
inline void put_wav_header(unsigned char *header, uint32_t data_bytes, int channels,
                           uint32_t rate) {
  const auto put_tag = [](unsigned char *p, const char *tag) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(tag[i]);
  };
  put_tag(header, "RIFF");
  put_le32(header + 4, data_bytes == kWavUnknownLength ? kWavUnknownLength
                                                       : data_bytes + kWavHeaderBytes - 8);
  put_tag(header + 8, "WAVE");
  put_tag(header + 12, "fmt ");
  put_le32(header + 16, 16);  // the format chunk's size
  put_le16(header + 20, 1);   // PCM
  put_le16(header + 22, static_cast<uint32_t>(channels));
  put_le32(header + 24, rate);
  put_le32(header + 28, rate * static_cast<uint32_t>(channels) * 2);
  put_le16(header + 32, static_cast<uint32_t>(channels) * 2);
  put_le16(header + 34, 16);
  put_tag(header + 36, "data");
  put_le32(header + 40, data_bytes);
}
