/*
 * libFuzzer entry that passes each input to fuzz_serve::live_message.
 */
#include "fuzz/fuzz_serve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_serve::live_message(data, size);
  return 0;
}
