// Which models' audio callbacks the calling thread is inside. A call that
// speaks on such a model would wait for a place its own caller holds: with
// every place taken, for ever; the speaking functions refuse it.
#pragma once

struct vclone_model;

// Marks the calling thread as inside an audio callback of `model` while it lives.
class Delivering {
 public:
  explicit Delivering(const vclone_model *model);
  ~Delivering();
  Delivering(const Delivering &) = delete;
  Delivering &operator=(const Delivering &) = delete;
};

// Whether the calling thread is inside an audio callback of `model`.
bool delivering_for(const vclone_model *model);
