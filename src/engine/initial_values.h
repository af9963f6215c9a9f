// Constructing the networks draws initial values for every parameter:
// random ones for convolutions, linear layers and embeddings (about 90 M of
// them besides the decoder's layers), ones and zeros for norms. Loading
// replaces every parameter and buffer straight after (a prepared model with
// its mapped values, an archive with its own), and refuses a file that lacks
// one, so those draws are pure cost: 0.4 s of a 0.45 s warm load, and pages
// of memory written only to be freed.
#pragma once

#include <c10/core/impl/LocalDispatchKeySet.h>

#include <optional>

// While one lives, on this thread, libtorch's in-place initialisers
// (uniform_, normal_, fill_, zero_) leave their tensor as it is: freshly
// allocated, unwritten memory. So do torch::zeros, ones and full, which are
// built on them. Only for building modules whose every parameter and buffer
// is replaced before use.
//
// It works through libtorch's dispatch key for deferred initialisation
// (DeferredInit), which no kernel of libtorch itself serves. The kernels are
// registered with the process's dispatcher only while a guard lives
// anywhere, and taken out with the last one, so a host that serves that key
// itself finds the dispatcher as it left it; while the host's own kernels
// are registered, a guard changes nothing and the initial values are drawn.
class SkipInitialValues {
 public:
  SkipInitialValues();
  ~SkipInitialValues();
  SkipInitialValues(const SkipInitialValues &) = delete;
  SkipInitialValues &operator=(const SkipInitialValues &) = delete;

  // Whether this guard skips the draws (false: another library serves the key).
  bool skipping() const { return include_.has_value(); }

 private:
  bool registered_ = false;
  std::optional<c10::impl::IncludeDispatchKeyGuard> include_;
};
