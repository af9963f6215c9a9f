/*
 * Supplies the public API's default option structs and checks them before any work. Load options
 * are checked field by field against the usable core count, the three precisions and kMaxParallel.
 * Synthesis options go through one OptionRange table built for a model's shape: in_range reads it
 * for the check and its message, and vclone_options_range reads it to report bounds. Both checks
 * end by requiring every reserved word to be zero, and each failure records a message through
 * set_last_error.
 */
#include "engine/options.h"

#include "engine/engine.h"
#include "engine/vclone_model.h"
#include "models/gpt/gpt_decoder.h"

#include <sched.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// Fields come out of the reserved words: the struct a host was built with
// keeps its size and every offset.
static_assert(sizeof(vclone_options) == 144 && offsetof(vclone_options, reserved) == 56,
              "vclone_options changed size or layout");

namespace {

// Each synthesis in a step holds an attention cache of up to 150 MB.
constexpr int kMaxParallel = 64;

// Stops at the first nonzero word and names its index. Because it is a template over the array
// size, both structs' reserved arrays share it.
template <size_t N>
bool reserved_clear(const int64_t (&reserved)[N], const char *name) {
  for (size_t i = 0; i < N; i++) {
    if (reserved[i] != 0) {
      set_last_error("%s.reserved[%zu] is set: the host was built for a newer vclone than %s", name,
                     i, vclone_version());
      return false;
    }
  }
  return true;
}

// "[4, 606]", "(0, 10]": the range as the messages write it.
std::string range_text(const OptionRange &r) {
  // Long enough for two %g numbers, the brackets and a short note; snprintf truncates anything
  // longer instead of overrunning.
  char text[96];
  // Only the low bracket varies, since in_range always tests value <= high. For example, low 0,
  // high 10 and low_open true with an empty note give "(0, 10]".
  std::snprintf(text, sizeof text, "%s%g, %g]%s", r.low_open ? "(" : "[", r.low, r.high, r.note);
  return text;
}

bool in_range(const OptionRange &r, const vclone_options &o) {
  const double value = r.value(o);
  const bool above_low = r.low_open ? value > r.low : value >= r.low;
  // isfinite rejects NaN and infinities explicitly, so neither can slip through whatever the
  // bounds are.
  if (std::isfinite(value) && above_low && value <= r.high) return true;
  set_last_error("Bad option %s = %g: must be in %s", r.field, value, range_text(r).c_str());
  return false;
}

}  // namespace

int available_cores() {
  cpu_set_t allowed;
  // A failed affinity query or an empty set both count as one core, so callers always get at least
  // 1.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return CPU_COUNT(&allowed) > 0 ? CPU_COUNT(&allowed) : 1;
}

extern "C" VCLONE_API const char *vclone_precision_name(int32_t precision) {
  switch (precision) {
    case VCLONE_PRECISION_F32:
      return "f32";
    case VCLONE_PRECISION_BF16:
      return "bf16";
    case VCLONE_PRECISION_INT8:
      return "int8";
    default:
      // An unknown precision gives nullptr, not a string, so callers must test the result.
      return nullptr;
  }
}

extern "C" VCLONE_API vclone_load_options vclone_default_load_options(void) {
  // Value-initialisation zeroes every field not set below, including the reserved words, so the
  // defaults pass those checks.
  vclone_load_options options{};
  options.n_threads = 0;
  options.precision = VCLONE_PRECISION_F32;
  options.max_parallel = 4;
  return options;
}

extern "C" VCLONE_API vclone_options vclone_default_options(void) {
  // The decoder's sampling defaults are the ones vclone_tts has always used.
  const CodeSampling sampling;
  vclone_options options{};
  options.temperature = sampling.temperature;
  options.top_k = sampling.top_k;
  options.top_p = sampling.top_p;
  options.repetition_penalty = sampling.repetition_penalty;
  options.seed = VCLONE_NO_SEED;
  options.max_codes = sampling.max_codes;
  options.speed = 1.0f;
  options.split_text = 1;
  options.pause_seconds = 0.2f;
  options.stream_first_codes = 12;
  options.stream_chunk_codes = 64;
  options.normalize = 1;
  options.ssml = 0;
  return options;
}

bool check_load_options(const vclone_load_options &o) {
  const int cores = available_cores();
  // Zero is accepted and means every core. The upper bound is the affinity count at check time:
  // with 8 allowed cores, 9 fails.
  if (o.n_threads < 0 || o.n_threads > cores) {
    set_last_error("Bad option n_threads = %d: must be 0 (every core) to %d, the cores available",
                   o.n_threads, cores);
    return false;
  }
  if (o.precision != VCLONE_PRECISION_F32 && o.precision != VCLONE_PRECISION_BF16 &&
      o.precision != VCLONE_PRECISION_INT8) {
    set_last_error(
        "Bad option precision = %d: must be VCLONE_PRECISION_F32 (0), _BF16 (1) or "
        "_INT8 (2)",
        o.precision);
    return false;
  }
  if (o.max_parallel < 1 || o.max_parallel > kMaxParallel) {
    set_last_error("Bad option max_parallel = %d: must be 1 to %d", o.max_parallel, kMaxParallel);
    return false;
  }
  // This is a separate field from the reserved array, so it needs its own test.
  if (o.reserved32 != 0) {
    set_last_error(
        "vclone_load_options.reserved32 is set: the host was built for a newer vclone "
        "than %s",
        vclone_version());
    return false;
  }
  return reserved_clear(o.reserved, "vclone_load_options");
}

std::vector<OptionRange> option_ranges(const GptShape &shape) {
  using O = const vclone_options &;
  // One value bounds max_codes and both streaming chunk sizes, so all three follow the model's
  // position tables.
  const double codes = shape.max_codes();
  // check_options reports the first failing entry in this order, and vclone_options_range finds
  // entries by name. The lambdas widen integer fields to double, so for example top_k = 0 sits at
  // the closed low end.
  return {
      {"temperature", 0, 10, true, "", [](O o) -> double { return o.temperature; }},
      {"top_k", 0, static_cast<double>(shape.audio_vocab), false, " (0: off)",
       [](O o) -> double { return o.top_k; }},
      {"top_p", 0, 1, true, "", [](O o) -> double { return o.top_p; }},
      {"repetition_penalty", 1, 100, false, "", [](O o) -> double { return o.repetition_penalty; }},
      {"max_codes", 4, codes, false, "", [](O o) -> double { return o.max_codes; }},
      {"speed", 0.25, 4, false, "", [](O o) -> double { return o.speed; }},
      {"pause_seconds", 0, 10, false, "", [](O o) -> double { return o.pause_seconds; }},
      {"stream_first_codes", 4, codes, false, "",
       [](O o) -> double { return o.stream_first_codes; }},
      {"stream_chunk_codes", 4, codes, false, "",
       [](O o) -> double { return o.stream_chunk_codes; }},
      {"normalize", 0, 1, false, "", [](O o) -> double { return o.normalize; }},
      {"ssml", 0, 1, false, "", [](O o) -> double { return o.ssml; }},
  };
}

bool check_options(const vclone_options &o, const GptShape &shape) {
  // Ranges are tested before the reserved words, so a bad field is reported even when a reserved
  // word is also set.
  for (const OptionRange &range : option_ranges(shape))
    if (!in_range(range, o)) return false;
  return reserved_clear(o.reserved, "vclone_options");
}

const GptShape &shape_of(const vclone_model *model) {
  // Without a model, a default-constructed shape supplies the bounds, so checks and range queries
  // work before any load.
  static const GptShape specified;
  return model ? model->shape.gpt : specified;
}

extern "C" VCLONE_API int vclone_options_check(const vclone_model *model,
                                               const vclone_options *options) {
  if (!options) {
    set_last_error("vclone_options_check: options required");
    return -1;
  }
  return check_options(*options, shape_of(model)) ? 0 : -1;
}

extern "C" VCLONE_API int vclone_load_options_check(const vclone_load_options *options) {
  if (!options) {
    set_last_error("vclone_load_options_check: options required");
    return -1;
  }
  return check_load_options(*options) ? 0 : -1;
}

extern "C" VCLONE_API int vclone_options_range(const vclone_model *model, const char *field,
                                               double *min, double *max) {
  if (!field || !min || !max) {
    set_last_error("vclone_options_range: field, min and max required");
    return -1;
  }
  for (const OptionRange &range : option_ranges(shape_of(model))) {
    if (std::strcmp(range.field, field) != 0) continue;
    *min = range.low;
    *max = range.high;
    // Returns 1 when the low bound is excluded: "top_p" gives min 0, max 1 and returns 1.
    return range.low_open ? 1 : 0;
  }
  // %.40s caps the echoed field name at 40 bytes.
  set_last_error("vclone_options_range: \"%.40s\" is not a numeric field of vclone_options", field);
  return -1;
}
