/*
 * Builds one row per generated code of attention weights over the text ids, averaged over a chosen
 * set of heads. start checks those heads against the decoder's layer and head counts, maps each
 * (layer, head) to a slot, and resets every buffer, so it must run before any row. add_row reads
 * slots_ and filled_ and appends either the head average or a row of zeros; drop_last_row removes
 * the newest row.
 */
#include "models/gpt/gpt_decoder.h"

#include <stdexcept>
#include <string>
#include <utility>

AttentionTrace::AttentionTrace(std::vector<AttentionHead> heads) : heads_(std::move(heads)) {}

void AttentionTrace::start(int64_t first, int64_t tokens, int64_t layers, int64_t heads) {
  auto refuse = [](const std::string &why) {
    throw std::invalid_argument("attention trace: " + why);
  };
  // first and tokens may be zero; with zero tokens every row is empty.
  if (first < 0 || tokens < 0 || layers < 1 || heads < 1)
    refuse("text at " + std::to_string(first) + " (" + std::to_string(tokens) +
           " ids) on a decoder of " + std::to_string(layers) + " x " + std::to_string(heads) +
           " heads");
  if (heads_.empty()) refuse("no heads to trace");
  layers_ = layers;
  heads_per_layer_ = heads;
  // Index layer * heads + head; -1 means untraced. In a 30 x 16 decoder head [2, 5] sits at 37.
  slot_of_.assign(static_cast<size_t>(layers * heads), -1);
  layer_traced_.assign(static_cast<size_t>(layers), 0);
  for (size_t i = 0; i < heads_.size(); i++) {
    const AttentionHead &h = heads_[i];
    if (h.layer < 0 || h.layer >= layers || h.head < 0 || h.head >= heads)
      refuse("head [" + std::to_string(h.layer) + ", " + std::to_string(h.head) +
             "] is outside a decoder of " + std::to_string(layers) + " layers of " +
             std::to_string(heads) + " heads");
    // A slot already set means the same head appears twice in the list.
    int &slot = slot_of_[static_cast<size_t>(h.layer * heads + h.head)];
    if (slot >= 0)
      refuse("head [" + std::to_string(h.layer) + ", " + std::to_string(h.head) +
             "] is listed twice");
    slot = static_cast<int>(i);
    layer_traced_[static_cast<size_t>(h.layer)] = 1;
  }
  first_ = first;
  tokens_ = tokens;
  rows_ = 0;
  slots_.assign(heads_.size() * static_cast<size_t>(tokens), 0.0f);
  filled_.assign(heads_.size(), 0);
  weights_.clear();
}

void AttentionTrace::add_row() {
  const size_t n = static_cast<size_t>(tokens_);
  const size_t at = weights_.size();
  weights_.resize(at + n, 0.0f);
  rows_++;
  bool complete = true;
  // All flags are cleared even after a missing one is found, so the next row starts with none
  // filled.
  for (char &filled : filled_) {
    complete = complete && filled;
    filled = 0;
  }
  if (!complete) return;  // a row the layers did not run stays zeros: nothing known
  float *row = weights_.data() + at;
  for (size_t slot = 0; slot < heads_.size(); slot++)
    for (size_t j = 0; j < n; j++) row[j] += slots_[slot * n + j];
  // The mean over traced heads: with 4 heads each slot adds a quarter.
  const float scale = 1.0f / static_cast<float>(heads_.size());
  for (size_t j = 0; j < n; j++) row[j] *= scale;
}

void AttentionTrace::drop_last_row() {
  if (rows_ == 0) return;
  rows_--;
  // Shrinking to rows_ * tokens_ removes exactly one row of tokens_ weights.
  weights_.resize(static_cast<size_t>(rows_ * tokens_));
}
