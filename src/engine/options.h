// Defaults and range checks of the two option structs of the public header.
#pragma once

#include "vclone.h"

#include <vector>

struct GptShape;

// The cores this process may run on.
int available_cores();

// One numeric field of vclone_options and the values it may take: the one
// table the checks, their messages and vclone_options_range read.
struct OptionRange {
  const char *field;
  double low, high;
  bool low_open;     // low itself is out of range
  const char *note;  // what the message adds after the range
  double (*value)(const vclone_options &);
};

// The ranges for a model of this shape (the code budgets and top_k follow it).
std::vector<OptionRange> option_ranges(const GptShape &shape);

// Whether every field is in range and every reserved word zero. On failure
// records a message naming the first bad field and its range.
bool check_load_options(const vclone_load_options &options);
bool check_options(const vclone_options &options, const GptShape &shape);
