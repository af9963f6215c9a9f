/*
 * Decides which kernel paths this CPU can run for a reduced precision, and picks the first one
 * supported in a fixed order of preference.
 */
#include "kernels/reduced_precision.h"

#include "util/cpu_features.h"

bool reduced_path_supported(DecoderPrecision precision, ReducedPath path) {
  const CpuFeatures &cpu = cpu_features();
  const bool avx2 = cpu.avx2_fma;
  const bool avx512 = cpu.avx512f;
  // kF32 has no reduced path at all, not even kScalar.
  if (precision == DecoderPrecision::kF32) return false;
  const bool bf16 = precision == DecoderPrecision::kBF16;
  switch (path) {
    case ReducedPath::kScalar:
      return true;
    case ReducedPath::kAvx2:
      return avx2;
    case ReducedPath::kAvx512:
      return bf16 && avx512;
    case ReducedPath::kAvx512Bf16:
      return bf16 && avx512 && cpu.avx512bf16;
    case ReducedPath::kAvx512Vnni:
      return !bf16 && avx512 && cpu.avx512bw && cpu.avx512vnni;
  }
  return false;
}

ReducedPath best_reduced_path(DecoderPrecision precision) {
  // bf16-only and int8-only paths share one list, and support filters them by precision.
  for (ReducedPath path : {ReducedPath::kAvx512Bf16, ReducedPath::kAvx512Vnni, ReducedPath::kAvx512,
                           ReducedPath::kAvx2})
    if (reduced_path_supported(precision, path)) return path;
  return ReducedPath::kScalar;
}
