// What the processor offers the hand-written vector kernels, read once. Every
// choice of a vector path asks here, so a build without them
// (-DVCLONE_SIMD=OFF: the plain kernels everywhere, for a CPU without AVX2
// or another architecture) is decided in this one place.
#pragma once

// Whether the x86 vector kernels are compiled at all: not with
// -DVCLONE_SIMD=OFF (VCLONE_NO_SIMD), nor on another architecture.
#if !defined(VCLONE_NO_SIMD) && defined(__x86_64__)
#define VCLONE_X86_KERNELS 1
#else
#define VCLONE_X86_KERNELS 0
#endif

struct CpuFeatures {
  bool avx2_fma = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vnni = false;
  bool avx512bf16 = false;
};

const CpuFeatures &cpu_features();
