#include "engine/initial_values.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/stack.h>
#include <torch/library.h>

#include <memory>
#include <mutex>

// With DeferredInit switched on for a thread, the initialisers below run
// these kernels, and every other operator falls through to its usual one.
namespace {

// An in-place initialiser returns its first argument; the rest are dropped.
void leave_unwritten(const c10::OperatorHandle &op, torch::jit::Stack *stack) {
  const size_t arguments = op.schema().arguments().size();
  torch::jit::drop(*stack, arguments - 1);
}

// The registrations, shared by the guards alive at once (loads on several
// threads) and dropped with the last.
struct Registrations {
  std::mutex mutex;
  int guards = 0;
  std::unique_ptr<torch::Library> fallback, initialisers;
};

Registrations &registrations() {
  static Registrations *shared = new Registrations;  // outlives every guard
  return *shared;
}

// False when the key is served already (by a library of the host's): the
// dispatcher refuses a second fallback for one key.
bool register_kernels(Registrations &r) {
  try {
    r.fallback = std::make_unique<torch::Library>(torch::Library::IMPL, "_",
                                                  c10::DispatchKey::DeferredInit, __FILE__, __LINE__);
    r.fallback->fallback(torch::CppFunction::makeFallthrough());
    r.initialisers = std::make_unique<torch::Library>(
        torch::Library::IMPL, "aten", c10::DispatchKey::DeferredInit, __FILE__, __LINE__);
    for (const char *name : {"uniform_", "normal_", "fill_.Scalar", "zero_"})
      r.initialisers->impl(name, torch::CppFunction::makeFromBoxedFunction<&leave_unwritten>());
    return true;
  } catch (const c10::Error &) {
    r.initialisers.reset();
    r.fallback.reset();
    return false;
  }
}

}  // namespace

SkipInitialValues::SkipInitialValues() {
  Registrations &r = registrations();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.guards == 0 && !register_kernels(r)) return;
  r.guards++;
  registered_ = true;
  include_.emplace(c10::DispatchKey::DeferredInit);
}

SkipInitialValues::~SkipInitialValues() {
  include_.reset();
  if (!registered_) return;
  Registrations &r = registrations();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (--r.guards > 0) return;
  r.initialisers.reset();
  r.fallback.reset();
}
