/*
 * Fuzz entry point that hands each input to fuzz_engine::voice_file.
 */
#include "fuzz/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_engine::voice_file(data, size);
  return 0;
}
