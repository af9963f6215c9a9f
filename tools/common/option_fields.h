// The numeric fields of vclone_options by name, for the front ends that read
// them as text (the command line, a JSON body, a Wyoming option). Only names
// and types live here: the ranges are the library's (vclone_options_check,
// vclone_options_range), so no front end keeps a copy of them.
#pragma once

#include "vclone.h"

#include <cstring>

struct OptionField {
  const char *name;  // the field's name in vclone_options, and in JSON bodies
  bool whole;        // an integer field
  double (*get)(const vclone_options &);
  void (*set)(vclone_options &, double);
};

inline const OptionField *option_field(const char *name) {
  using O = const vclone_options &;
  static const OptionField fields[] = {
      {"temperature", false, [](O o) -> double { return o.temperature; },
       [](vclone_options &o, double v) { o.temperature = static_cast<float>(v); }},
      {"top_k", true, [](O o) -> double { return o.top_k; },
       [](vclone_options &o, double v) { o.top_k = static_cast<int32_t>(v); }},
      {"top_p", false, [](O o) -> double { return o.top_p; },
       [](vclone_options &o, double v) { o.top_p = static_cast<float>(v); }},
      {"repetition_penalty", false, [](O o) -> double { return o.repetition_penalty; },
       [](vclone_options &o, double v) { o.repetition_penalty = static_cast<float>(v); }},
      {"max_codes", true, [](O o) -> double { return o.max_codes; },
       [](vclone_options &o, double v) { o.max_codes = static_cast<int32_t>(v); }},
      {"speed", false, [](O o) -> double { return o.speed; },
       [](vclone_options &o, double v) { o.speed = static_cast<float>(v); }},
      {"pause_seconds", false, [](O o) -> double { return o.pause_seconds; },
       [](vclone_options &o, double v) { o.pause_seconds = static_cast<float>(v); }},
      {"stream_first_codes", true, [](O o) -> double { return o.stream_first_codes; },
       [](vclone_options &o, double v) { o.stream_first_codes = static_cast<int32_t>(v); }},
      {"stream_chunk_codes", true, [](O o) -> double { return o.stream_chunk_codes; },
       [](vclone_options &o, double v) { o.stream_chunk_codes = static_cast<int32_t>(v); }},
  };
  for (const OptionField &field : fields)
    if (std::strcmp(field.name, name) == 0) return &field;
  return nullptr;
}

// Integer fields are int32_t; a whole number beyond this is out of every
// range and must not reach the cast.
constexpr double kLargestWholeOption = 1e9;
