// Reduced-precision decoder weights. A decode step reads every projection of
// the 30 layers and the code head once, so its time is their bytes over the
// memory bandwidth: bf16 halves those bytes, int8 quarters them.
//
// After set_decoder_precision every path through the decoder (the fused
// step, run_layers and the head) reads the reduced matrices, and a
// generation keeps its attention keys and values in bf16 (float32 for kF32);
// layer norms, embeddings, the attention's arithmetic and the sampling stay
// float32.
#pragma once

#include "kernels/reduced_precision.h"

#include <c10/core/ScalarType.h>

#include <cstdint>

class GPTDecoderImpl;

// What happens to the float32 projection weights when a reduced precision is
// set: released (the point of it: peak memory drops by their bytes) or kept,
// so that tests and benchmarks can compare precisions on one decoder.
enum class Float32Weights { kRelease, kKeep };

// Converts the projections (c_attn, c_proj, c_fc, c_proj_mlp of every layer)
// and mel_head: bf16 rounded to nearest even, or int8 symmetric with a float
// scale per output row. Converting from a reduced precision starts from its
// values; kF32 restores float32 weights (exactly, if they were kept) and drops
// the reduced ones. Picks the best kernel path for this CPU.
void set_decoder_precision(GPTDecoderImpl &decoder, DecoderPrecision precision,
                           Float32Weights float32_weights = Float32Weights::kRelease);

DecoderPrecision decoder_precision(const GPTDecoderImpl &decoder);

// The type a generation keeps its attention keys and values in (KvCache::
// stored): bf16 for the reduced precisions (unless float32_cache), float32
// for kF32.
at::ScalarType kv_cache_type(const GPTDecoderImpl &decoder);

// Forces a kernel path on every reduced matrix, for tests and benchmarks.
// Returns false, changing nothing, if the CPU does not run it for the
// decoder's precision.
bool set_decoder_reduced_path(GPTDecoderImpl &decoder, ReducedPath path);

// Sets how int8 activations are scaled; ignored by bf16.
void set_decoder_activation_scale(GPTDecoderImpl &decoder, ActivationScale scale);

// Bytes of the weights one decode step reads in the current precision: the
// 30 layers, the two final norms and mel_head.
int64_t decode_step_weight_bytes(GPTDecoderImpl &decoder);
