// The precisions the decoder's weights come in and the kernel paths that
// read the reduced ones (reduced_kernels.h), chosen by what the CPU runs.
#pragma once

enum class DecoderPrecision { kF32, kBF16, kInt8 };

// Kernel paths of the reduced matrix-vector products. bf16 runs on kScalar,
// kAvx2, kAvx512 (widening to float32) and kAvx512Bf16 (vdpbf16ps, the
// activations rounded to bf16 too); int8 on kScalar, kAvx2 and kAvx512Vnni.
enum class ReducedPath { kScalar, kAvx2, kAvx512, kAvx512Bf16, kAvx512Vnni };

// How int8 activations are scaled: one scale per 64 values, or one for the
// whole vector. Per block keeps the logits closer (bench_gpt measures both).
enum class ActivationScale { kPerBlock, kPerRow };

// Whether this CPU runs a path for a precision.
bool reduced_path_supported(DecoderPrecision precision, ReducedPath path);
// The fastest supported path for a precision.
ReducedPath best_reduced_path(DecoderPrecision precision);
