// The exported functions of prepared models: vclone_model_prepare and
// vclone_model_verify. vclone_model_load recognises a prepared file itself.
#include "archive/manifest.h"
#include "engine/engine.h"
#include "engine/options.h"
#include "engine/prepared_model.h"
#include "engine/vclone_model.h"
#include "models/gpt/decoder_precision.h"
#include "util/exception_text.h"
#include "util/log.h"
#include "vclone.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// The shape of a weight archive; a voice file or any archive without the
// decoder's text embedding is no model.
bool read_archive_shape(const char *path, ModelShape &shape, std::string *error) {
  std::unique_ptr<TensorManifest> manifest(open_manifest(path, error));
  if (!manifest) return false;
  if (!manifest->entries.count("gpt.text_embedding.weight")) {
    *error = std::string(path) + " holds no model (no gpt.text_embedding.weight)";
    return false;
  }
  // An error from read_model_shape gets the path put in front of it.
  if (read_model_shape(manifest.get(), shape, error)) return true;
  *error = std::string(path) + ": " + *error;
  return false;
}

// Releases the loaded model through release_model on every return path of prepare, including when
// an exception leaves it inside guarded_status.
struct ModelDeleter {
  void operator()(vclone_model *model) const { release_model(model); }
};

// Returns what body returns. An exception becomes -1 instead, with the last error naming what
// failed and the exception's text.
template <class Body>
int guarded_status(const char *what, Body body) {
  try {
    return body();
  } catch (const std::exception &e) {
    set_last_error("%s failed: %s", what, exception_text(e));
  } catch (...) {
    set_last_error("%s failed: unknown error", what);
  }
  return -1;
}

// The vocabulary is read verbatim, in binary mode, so the bytes embedded in the prepared file are
// those of the file on disk.
bool read_text(const char *path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    set_last_error("Preparing failed: %s: %s", path, std::strerror(errno));
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return true;
}

int prepare(const char *model_path, const char *vocab_path, int32_t precision,
            const char *out_path) {
  // A prepared file holds no float32 weights to convert from, so only a weight archive is
  // accepted.
  if (is_prepared_model(model_path)) {
    set_last_error(
        "Preparing failed: %s is a prepared model already; prepare from its weight archive",
        model_path);
    return -1;
  }
  std::string vocabulary;
  if (!read_text(vocab_path, &vocabulary)) return -1;
  // The decoder is converted here rather than by the load: the vocoder must
  // stay float32 in the file (it runs in bf16 only on CPUs that have it).
  vclone_load_options options = vclone_default_load_options();
  std::unique_ptr<vclone_model, ModelDeleter> model(load_model(model_path, vocab_path, options));
  if (!model) return -1;
  // vclone_model_prepare has already checked precision with check_load_options; any value other
  // than float32 and bf16 converts the decoder to int8.
  if (precision != VCLONE_PRECISION_F32)
    set_decoder_precision(*model->gpt_decoder, precision == VCLONE_PRECISION_BF16
                                                   ? DecoderPrecision::kBF16
                                                   : DecoderPrecision::kInt8);
  // collect_tensors uses this to require every projection to be reduced, and it becomes the
  // header's precision.
  model->precision = precision;
  std::string error;
  if (!write_prepared_model(*model, vocabulary, out_path, &error)) {
    set_last_error("Preparing failed: %s", error.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

VCLONE_API int vclone_model_prepare(const char *model_path, const char *vocab_path,
                                    int32_t precision, const char *out_path) {
  if (!model_path || !vocab_path || !out_path) {
    set_last_error("vclone_model_prepare: model_path, vocab_path and out_path required");
    return -1;
  }
  // The precision is checked the same way a load would check it, before any file is read.
  vclone_load_options options = vclone_default_load_options();
  options.precision = precision;
  if (!check_load_options(options)) return -1;
  return guarded_status("Preparing",
                        [&] { return prepare(model_path, vocab_path, precision, out_path); });
}

// Reads the shape from a prepared file or from a weight archive and returns its text copied with
// strdup, or null with the last error set.
VCLONE_API char *vclone_model_shape(const char *path) {
  if (!path) {
    set_last_error("vclone_model_shape: path required");
    return nullptr;
  }
  char *text = nullptr;
  // The status is not used; text stays null after any failure, including an exception.
  guarded_status("Reading the model's shape", [&] {
    ModelShape shape;
    std::string error;
    if (!(is_prepared_model(path) ? read_prepared_shape(path, shape, &error)
                                  : read_archive_shape(path, shape, &error))) {
      set_last_error("Cannot read the model's shape: %s", error.c_str());
      return -1;
    }
    text = strdup(model_shape_text(shape).c_str());
    if (!text) set_last_error("Cannot read the model's shape: out of memory");
    return text ? 0 : -1;
  });
  return text;
}

VCLONE_API int vclone_model_verify(const char *path) {
  if (!path) {
    set_last_error("vclone_model_verify: path required");
    return -1;
  }
  return guarded_status("Verifying", [&] {
    std::string report;
    if (!verify_prepared_model(path, &report)) {
      set_last_error("Verification failed: %s", report.c_str());
      return -1;
    }
    // On success the verification report is logged at info level as well as returned as 0.
    log_line(kLogInfo, "[vclone] %s", report.c_str());
    return 0;
  });
}
