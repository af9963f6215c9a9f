// What the in-process server tests (tests/serve/test_serve_*.cpp) share: the
// tiny model and a voice's recording, through the public interface only.
#pragma once

#include "support/source_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fixture {

// The tiny model ctest made (VCLONE_TINY_MODEL), or one made in the test's
// scratch folder under `name`.
inline std::string serve_tiny_model_dir(const std::string &name) {
  const char *shared = std::getenv("VCLONE_TINY_MODEL");
  if (shared && *shared) return shared;
  const std::string dir = testing::TempDir() + name;
  const std::string command = std::string("/usr/bin/python3 ") + source_dir() +
                              "/tools/make_random_model.py " + dir + " --tiny > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return dir;
}

// Two seconds of a gliding tone as 16-bit mono WAV, for a voice.
inline void write_tone(const std::string &path) {
  const int rate = 16000, frames = 2 * rate;
  std::vector<int16_t> samples(frames);
  for (int i = 0; i < frames; i++)
    samples[i] =
        static_cast<int16_t>(8000 * std::sin(2 * M_PI * (140 + 20.0 * i / frames) * i / rate));
  const uint32_t data = frames * 2, riff = 36 + data, fmt = 16, byte_rate = rate * 2;
  const uint16_t pcm = 1, mono = 1, align = 2, bits = 16;
  std::FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite("RIFF", 1, 4, f), std::fwrite(&riff, 4, 1, f), std::fwrite("WAVEfmt ", 1, 8, f);
  std::fwrite(&fmt, 4, 1, f), std::fwrite(&pcm, 2, 1, f), std::fwrite(&mono, 2, 1, f);
  std::fwrite(&rate, 4, 1, f), std::fwrite(&byte_rate, 4, 1, f), std::fwrite(&align, 2, 1, f);
  std::fwrite(&bits, 2, 1, f), std::fwrite("data", 1, 4, f), std::fwrite(&data, 4, 1, f);
  std::fwrite(samples.data(), 2, frames, f);
  std::fclose(f);
}

}  // namespace fixture
