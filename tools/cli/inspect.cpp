#include "cli/cli.h"

#include <cstdio>
#include <string>

namespace cli {

// A model's sizes, one "name: value" line each; nothing for a voice file.
void print_model_shape(const std::string &path) {
  char *shape = vclone_model_shape(path.c_str());
  if (!shape) return;
  std::fputs(shape, stdout);
  vclone_free(shape);
}

int run_inspect(const std::string &path, bool list) {
  require_readable("ARCHIVE", path);
  void *manifest = manifest_open(path.c_str());
  if (!manifest) {
    // A prepared model has no manifest, but tells its shape.
    char *shape = vclone_model_shape(path.c_str());
    if (!shape) return report_failure(("cannot read the manifest of " + path).c_str());
    std::printf("%s: prepared model\n%s", path.c_str(), shape);
    vclone_free(shape);
    return 0;
  }
  const int count = manifest_count(manifest);
  std::printf("%s: %d tensors\n", path.c_str(), count);
  print_model_shape(path);
  for (int32_t index = 0; list && index < count; index++) {
    const char *name = nullptr;
    int64_t dims[8];
    const int32_t rank = vclone_manifest_tensor(manifest, index, &name, dims, 8);
    std::string shape;
    for (int32_t d = 0; d < rank && d < 8; d++) shape += (d ? ", " : "") + std::to_string(dims[d]);
    if (rank > 8) shape += ", ...";
    std::printf("%s [%s]\n", name ? name : "?", shape.c_str());
  }
  manifest_close(manifest);
  return 0;
}

}  // namespace cli
