#include "cli/cli.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

namespace cli {

// `vclone languages` is in common.cpp beside the vocabulary reader it shares
// with `say`; `vclone normalize`:

int run_normalize(const std::string &language, const std::string &given, bool text_given) {
  std::string text = given;
  if (!text_given || text == "-")
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  char *spoken = vclone_normalize_text(text.c_str(), language.c_str());
  if (!spoken) {
    std::fprintf(stderr, "vclone: %s\n", vclone_get_last_error());
    return kUsageExit;
  }
  std::fputs(spoken, stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::free(spoken);
  return 0;
}

}  // namespace cli
