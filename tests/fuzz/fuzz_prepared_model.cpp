/*
 * libFuzzer entry that passes each input to fuzz_engine::prepared_model.
 */
#include "fuzz/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_engine::prepared_model(data, size);
  return 0;
}
