// The source tree's folder, for tests that read fixtures or run its tools.
//
// ctest passes it in VCLONE_SOURCE_DIR rather than the build compiling it in,
// so that no test object depends on where the tree is checked out and the
// compile cache serves a second checkout's test objects too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fixture {

inline std::string source_dir() {
  const char *dir = std::getenv("VCLONE_SOURCE_DIR");
  if (dir && *dir) return dir;
  std::fprintf(stderr, "VCLONE_SOURCE_DIR is not set: run the tests with ctest, or set it to the source tree\n");
  std::exit(2);
}

}  // namespace fixture
