// The three decoder precisions in one run, on random weights with all cores:
//   quality  200 teacher-forced steps against float32 (precision_quality.h),
//            int8 with per-block and per-row activation scales;
//   speed    pass-1 ms per code, each against its own floor (its weight bytes
//            over the measured read bandwidth), and the 80-position prefix;
//   memory   resident and peak resident memory with the decoder converted
//            (float32 weights released);
//   vocoder  seconds per audio second in float32 and bf16, and the bf16
//            waveform's signal-to-noise ratio against float32.
// --precision f32|bf16|int8 restricts speed and memory to one precision.
#include "models/gpt/decoder_precision.h"
#include "models/gpt/gpt_decoder.h"
#include "quality/precision_quality.h"
#include "models/hifigan/hifi_decoder.h"
#include "bench_support.h"
#include "vclone.h"

#include <ATen/Parallel.h>
#include <c10/core/GradMode.h>
#include <torch/types.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::seconds_since;

// Scores the decoder in whatever precision it holds now against the float32 reference logits, with
// the library's default temperature, top-k and top-p, and prints one table row of top-1 agreement,
// max relative error and mean KL. The prefix and codes must be the ones the reference was computed
// from, or the rows compare different inputs.
void print_quality(GPTDecoderImpl &decoder, const char *name, const at::Tensor &reference,
                   const at::Tensor &prefix, const std::vector<int64_t> &codes, int threads) {
  const at::Tensor logits = teacher_forced_logits(decoder, prefix, codes, threads);
  const vclone_options sampling = vclone_default_options();
  const LogitAgreement a =
      compare_logits(reference, logits, sampling.temperature, sampling.top_k, sampling.top_p);
  printf("%-24s %9.3f %14.4f %12.5f\n", name, a.top1_agreement, a.max_relative_error, a.mean_kl);
  fflush(stdout);
}

// Builds one random prompt (conditioning latents, 20 text ids, then the audio start token) and 199
// random codes, takes float32 logits as the reference, then scores bf16 and int8 in turn. Ends by
// setting the decoder back to float32 so the speed table that follows begins from it.
void quality(GPTDecoderImpl &decoder, int threads) {
  c10::NoGradGuard no_grad;
  // Seed 7 fixes the prompt and the drawn codes, so the quality rows repeat from run to run.
  torch::manual_seed(7);
  at::Tensor prefix = torch::cat(
      {decoder.embed_prefix(torch::randn({1, 1024, 32}),
                            torch::randint(0, GptShape().text_vocab, {1, 20}, torch::kInt64)),
       decoder.embed_audio_token(GptShape().audio_start(), 0)},
      1);
  at::Tensor drawn = torch::randint(0, 1024, {199}, torch::kInt64);
  std::vector<int64_t> codes(drawn.data_ptr<int64_t>(), drawn.data_ptr<int64_t>() + 199);
  // Taken before any conversion in this function; every row below is measured against these
  // logits.
  const at::Tensor reference = teacher_forced_logits(decoder, prefix, codes, threads);

  const vclone_options sampling = vclone_default_options();
  printf("\nquality, 200 teacher-forced steps against float32 (the library's sampling: "
         "temperature %g, top-k %d, top-p %g)\n",
         sampling.temperature, sampling.top_k, sampling.top_p);
  printf("%-24s %9s %14s %12s\n", "precision", "top-1", "max err/spread", "mean KL");
  // kKeep holds on to the float32 weights, so the later conversions in this function still have
  // them.
  set_decoder_precision(decoder, DecoderPrecision::kBF16, Float32Weights::kKeep);
  print_quality(decoder, "bf16", reference, prefix, codes, threads);
  // vdpbf16ps rounds the activations to bf16 as well; the widening paths
  // keep them float32.
  if (best_reduced_path(DecoderPrecision::kBF16) == ReducedPath::kAvx512Bf16 &&
      set_decoder_reduced_path(decoder, ReducedPath::kAvx512)) {
    print_quality(decoder, "bf16, float activations", reference, prefix, codes, threads);
  }
  set_decoder_precision(decoder, DecoderPrecision::kInt8, Float32Weights::kKeep);
  print_quality(decoder, "int8, per-block scales", reference, prefix, codes, threads);
  set_decoder_activation_scale(decoder, ActivationScale::kPerRow);
  print_quality(decoder, "int8, per-row scales", reference, prefix, codes, threads);
  set_decoder_precision(decoder, DecoderPrecision::kF32);
}

// Keeps the best ratio over the runs and the last run's waveform, which the bf16 signal-to-noise
// figure needs.
struct VocoderTiming {
  double seconds_per_audio_second = 0;
  at::Tensor audio;
};

VocoderTiming time_vocoder(HifiDecoder &vocoder, const at::Tensor &latents, const at::Tensor &g) {
  VocoderTiming t;
  // Starting high lets the first run's ratio win the min below.
  t.seconds_per_audio_second = 1e30;
  for (int r = 0; r < 3; r++) {
    auto start = bench::Clock::now();
    at::Tensor audio = vocoder->forward(latents, g);
    const double elapsed = seconds_since(start);
    t.audio = audio;
    // Compute over audio length: 144000 samples are 6.0 s at 24 kHz, so a 1.5 s run gives 0.25.
    t.seconds_per_audio_second = std::min(t.seconds_per_audio_second,
                                          elapsed / (static_cast<double>(audio.size(2)) / 24000.0));
  }
  return t;
}

// Times a random-weight vocoder on one fixed set of latents and speaker vector, first in float32
// and then in bf16, so both waveforms can be compared sample by sample.
void vocoder(int cores) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(1);
  HifiDecoder decoder;
  decoder->eval();
  at::Tensor g = torch::randn({1, 512, 1});
  at::Tensor latents = torch::randn({1, 300, 1024});
  // The decoder logs two lines per call; keep them out of the table.
  fflush(stderr);
  const int saved_stderr = dup(fileno(stderr));
  if (!freopen("/dev/null", "w", stderr)) return;
  at::set_num_threads(cores);
  decoder->forward(torch::randn({1, 10, 1024}), g);  // warm-up
  const VocoderTiming f32 = time_vocoder(decoder, latents, g);
  // Returns false where the vocoder cannot switch, and the bf16 timing is then skipped.
  const bool on = set_vocoder_bf16(*decoder, true);
  VocoderTiming bf16;
  if (on) {
    // A warm-up again after the switch, as for float32, so one-off work of the first bf16 call
    // stays out of the best of three.
    decoder->forward(torch::randn({1, 10, 1024}), g);
    bf16 = time_vocoder(decoder, latents, g);
  }
  fflush(stderr);
  // stderr comes back before the results print, so messages after this point are seen again.
  dup2(saved_stderr, fileno(stderr));
  close(saved_stderr);

  const double audio_seconds = static_cast<double>(f32.audio.size(2)) / 24000.0;
  printf("\nvocoder, %d threads, %.1f s of audio (best of 3)\n", cores, audio_seconds);
  printf("float32: %.3f s per audio second\n", f32.seconds_per_audio_second);
  if (!on) {
    printf("bf16: not run, the CPU lacks AVX512_BF16\n");
    return;
  }
  // In float64, SNR is 10·log10 of the reference's energy over the difference's energy; a ratio of
  // 1000 gives 30 dB. Both waveforms come from the same latents, so their lengths match.
  const at::Tensor reference = f32.audio.to(torch::kFloat64);
  const at::Tensor noise = bf16.audio.to(torch::kFloat64) - reference;
  const double snr =
      10.0 * std::log10(reference.pow(2).sum().item<double>() / noise.pow(2).sum().item<double>());
  printf("bf16:    %.3f s per audio second, %.2f x float32; waveform SNR against float32 %.1f dB\n",
         bf16.seconds_per_audio_second,
         bf16.seconds_per_audio_second / f32.seconds_per_audio_second, snr);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<DecoderPrecision> precisions;
  if (!bench::parse_precision(
          argc, argv, &precisions,
          {DecoderPrecision::kF32, DecoderPrecision::kBF16, DecoderPrecision::kInt8}))
    return 2;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  at::set_num_threads(cores);
  // The paths print as integers, and the legend maps them to names.
  printf(
      "threads: %d; bf16 kernel path %d, int8 kernel path %d (0 scalar, 1 AVX2, 2 AVX-512F, "
      "3 AVX512-BF16, 4 AVX512-VNNI)\n",
      cores, static_cast<int>(best_reduced_path(DecoderPrecision::kBF16)),
      static_cast<int>(best_reduced_path(DecoderPrecision::kInt8)));

  // Measured once, before the decoder exists; each precision's floor divides by this same median.
  const bench::Bandwidth measured = bench::memory_bandwidth(cores);
  const double bandwidth = measured.median / 1e9;
  printf("memory read bandwidth, %d threads, over 1 GiB: median %.1f GB/s, best %.1f GB/s\n", cores,
         bandwidth, measured.best / 1e9);

  GPTDecoder decoder = bench::random_decoder();
  // Runs for all three precisions whatever --precision asked for, since it converts the decoder
  // itself.
  quality(*decoder, cores);

  printf("\n%-6s %9s %10s %11s %9s %10s %12s %13s %11s\n", "", "weights", "floor", "pass 1",
         "x floor", "x f32", "prefix 80", "resident", "peak");
  printf("%-6s %9s %10s %11s %9s %10s %12s %13s %11s\n", "", "MB", "ms/code", "ms/code", "", "",
         "ms", "MB", "MB");
  // Stays 0 until a float32 row has run, so the "x f32" column shows "-" when float32 is not
  // listed or comes later.
  double f32_ms = 0;
  // Each conversion starts from the values before it: int8 after bf16 is
  // quantised from bf16-rounded weights, which changes no cost.
  for (DecoderPrecision precision : precisions) {
    set_decoder_precision(*decoder, precision);
    // Reset after the conversion, so the peak covers this precision's runs and not the previous
    // ones.
    bench::reset_peak_memory();
    const double bytes = bench::decode_step_weight_bytes(*decoder);
    // Bytes over GB/s gives ms once divided by 1e6: 1600 MB at 20 GB/s is 1.6e9 / 20 / 1e6 = 80 ms
    // per code.
    const double floor_ms = bytes / bandwidth / 1e6;
    bench::decode_step_ms(*decoder, 80, 5, true, cores);  // warm-up
    const double ms = bench::decode_step_ms(*decoder, 80, 60, true, cores);
    if (precision == DecoderPrecision::kF32) f32_ms = ms;
    const double prefix_ms = bench::prefix_pass_ms(*decoder, 80, 3);
    const bench::Resident rss = bench::resident_memory();
    char versus_f32[32] = "-";
    if (f32_ms > 0) snprintf(versus_f32, sizeof versus_f32, "%.2f", ms / f32_ms);
    printf("%-6s %9.0f %10.1f %11.1f %9.2f %10s %12.0f %13.0f %11.0f\n",
           bench::precision_name(precision), bytes / 1e6, floor_ms, ms, ms / floor_ms, versus_f32,
           prefix_ms, rss.current_mb, rss.peak_mb);
    fflush(stdout);
  }
  // Drops this handle on the decoder before the vocoder section builds its own model.
  decoder = nullptr;

  vocoder(cores);
  return 0;
}
