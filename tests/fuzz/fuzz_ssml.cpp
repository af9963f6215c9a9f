/*
 * Fuzz entry point that hands each input to fuzz_text::ssml.
 */
#include "fuzz/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_text::ssml(data, size);
  return 0;
}
