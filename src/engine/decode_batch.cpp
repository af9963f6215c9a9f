/*
 * Runs many generations on one decoder, coordinated by one mutex and one condition variable that
 * every part shares. Place admits calls by ticket, oldest first, while fewer than max_parallel
 * hold one. Member hands a generation's input row to the next fused step, which runs on the thread
 * of whichever waiting member finds step_due true, with the lock released during the math.
 * Exclusive work waits for the running step to end and holds back new steps while it waits or
 * runs. Every state change notifies all waiters, since each wait tests a different condition.
 */
#include "engine/decode_batch.h"

#include "engine/engine.h"
#include "models/gpt/fused_decode_step.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

// Upper bounds of the first seven histogram buckets; a step longer than 0.320 s lands in the
// eighth. For example 0.015 s passes 0.005 and 0.010 and stops at 0.020, bucket 2.
constexpr double kBucketSeconds[] = {0.005, 0.010, 0.020, 0.040, 0.080, 0.160, 0.320};

}  // namespace

// A max_parallel below 1 becomes 1, so a place can always be had. Without fused decoding fused_
// stays null and every step call returns false.
DecodeBatch::DecodeBatch(GPTDecoderImpl &decoder, int threads, int max_parallel)
    : decoder_(decoder),
      max_parallel_(std::max(1, max_parallel)),
      fused_(decoder.fused_decode ? std::make_unique<FusedDecodeStep>(decoder, threads) : nullptr) {
}

DecodeBatch::~DecodeBatch() = default;

// ---- Places: at most max_parallel calls, admitted in arrival order ----------

DecodeBatch::Place::Place(DecodeBatch &batch, const std::atomic<bool> *cancel) : batch_(batch) {
  std::unique_lock<std::mutex> lock(batch_.mutex_);
  // Tickets rise under the mutex, so the front of the queue is always the oldest waiting call.
  const uint64_t ticket = batch_.next_ticket_++;
  auto &queue = batch_.queue_;
  queue.push_back(ticket);
  bool cancelled = false;
  // The cancel flag is read only when the predicate runs, that is after a notify; wake() provides
  // one when nothing else changes.
  batch_.changed_.wait(lock, [&] {
    cancelled = cancel && cancel->load();
    return cancelled || (queue.front() == ticket && batch_.running_ < batch_.max_parallel_);
  });
  // Erased by value, because a cancelled call may sit anywhere in the queue.
  queue.erase(std::find(queue.begin(), queue.end(), ticket));
  if (!cancelled) {
    entered_ = true;
    batch_.running_++;
  }
  batch_.changed_.notify_all();  // the next in line may fit too, or be first now
}

DecodeBatch::Place::~Place() {
  // A cancelled place was never counted in running_, so it must not be taken off.
  if (!entered_) return;
  std::lock_guard<std::mutex> lock(batch_.mutex_);
  batch_.running_--;
  batch_.changed_.notify_all();
}

void DecodeBatch::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

// ---- Members: one generation's steps ---------------------------------------

DecodeBatch::Member::Member(DecodeBatch &batch) : batch_(batch) {
  // A new member starts as kAway, so step_due neither waits for it nor steps it until it asks.
  std::lock_guard<std::mutex> lock(batch_.mutex_);
  batch_.members_.push_back(this);
}

DecodeBatch::Member::~Member() {
  std::lock_guard<std::mutex> lock(batch_.mutex_);
  auto &members = batch_.members_;
  // Leaving may clear the only kBusy member that held a step back; hence the notify below.
  members.erase(std::remove(members.begin(), members.end(), this), members.end());
  batch_.changed_.notify_all();  // a step may have waited for this one
}

void DecodeBatch::Member::step_away() {
  std::lock_guard<std::mutex> lock(batch_.mutex_);
  // An away member is neither waited for nor stepped, so a generation busy with its own work does
  // not stall the others.
  state_ = State::kAway;
  batch_.changed_.notify_all();
}

void DecodeBatch::Member::step_back() {
  std::lock_guard<std::mutex> lock(batch_.mutex_);
  // No notify is needed: kBusy only prevents a step from starting, it never lets one start.
  state_ = State::kBusy;
}

bool DecodeBatch::Member::step(const float *x, KvCache &cache, const float **logits,
                               const float **state) {
  // False tells the caller to take its step itself, without the batch: there is no fused step or
  // it does not accept this cache.
  if (!batch_.fused_ || !batch_.fused_->accepts(cache)) return false;
  std::unique_lock<std::mutex> lock(batch_.mutex_);
  input_ = x;
  cache_ = &cache;
  state_ = State::kWaiting;
  batch_.changed_.notify_all();
  // This member is kWaiting, so any step that starts includes it; whether this thread runs the
  // step or sleeps while another runs it, the state ends as kStepped or kFailed.
  while (state_ != State::kStepped && state_ != State::kFailed) {
    if (batch_.step_due())
      batch_.run_step(lock);
    else
      batch_.changed_.wait(lock);
  }
  const bool failed = state_ == State::kFailed;
  // Back to kBusy until the next request, so step_due holds later steps for this generation while
  // it samples.
  state_ = State::kBusy;
  // Every caller in the step gets the cause, not only the one whose thread ran it.
  if (failed) throw std::runtime_error("the shared decode step failed: " + failure_);
  *logits = logits_.data();
  *state = final_state_.data();
  return true;
}

// ---- Steps and exclusive work -------------------------------------------------

bool DecodeBatch::step_due() const {
  // Waiting exclusive work blocks new steps, so a steady run of steps cannot starve it.
  if (stepping_ || exclusive_running_ || exclusive_waiting_ > 0) return false;
  bool anyone_waiting = false;
  for (const Member *member : members_) {
    // One between a step and its next request is about to ask again.
    if (member->state_ == Member::State::kBusy) return false;
    anyone_waiting = anyone_waiting || member->state_ == Member::State::kWaiting;
  }
  return anyone_waiting;
}

void DecodeBatch::run_step(std::unique_lock<std::mutex> &lock) {
  std::vector<Member *> rows;
  std::vector<StepRow> inputs;
  for (Member *member : members_)
    if (member->state_ == Member::State::kWaiting) {
      member->state_ = Member::State::kInStep;
      rows.push_back(member);
      inputs.push_back({member->input_, member->cache_});
    }
  stepping_ = true;
  activity_.step_rows = static_cast<int>(rows.size());
  // Unlocked during the math, so calls can take places and members can join or ask for the next
  // step meanwhile.
  lock.unlock();

  const auto start = std::chrono::steady_clock::now();
  bool failed = false;
  std::string failure;
  try {
    run_rows(inputs);
    for (size_t i = 0; i < rows.size(); i++) {
      // Copied out before relocking, since the fused step reuses its buffers at the next step.
      rows[i]->logits_.assign(fused_->logits(i), fused_->logits(i) + decoder_.shape.audio_vocab);
      rows[i]->final_state_.assign(fused_->final_state(i),
                                   fused_->final_state(i) + decoder_.shape.width);
    }
  } catch (const std::exception &e) {
    // One failure fails every row of the step, each given the same reason.
    failure = e.what();
    failed = true;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  lock.lock();
  stepping_ = false;
  for (Member *member : rows) {
    member->state_ = failed ? Member::State::kFailed : Member::State::kStepped;
    member->failure_ = failure;
  }
  activity_.steps++;
  activity_.step_seconds += seconds;
  size_t bucket = 0;
  while (bucket < std::size(kBucketSeconds) && seconds > kBucketSeconds[bucket]) bucket++;
  activity_.step_time_buckets[bucket]++;
  changed_.notify_all();
}

void DecodeBatch::run_rows(const std::vector<StepRow> &rows) { fused_->step_rows(rows); }

void DecodeBatch::exclusive(const std::function<void()> &fn) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before waiting, so step_due stops starting steps at once.
    exclusive_waiting_++;
    changed_.wait(lock, [&] { return !stepping_ && !exclusive_running_; });
    exclusive_waiting_--;
    exclusive_running_ = true;
  }
  // Resets the flag even when fn throws, so steps and other exclusive work are not blocked for
  // ever.
  struct Release {
    DecodeBatch &batch;
    ~Release() {
      std::lock_guard<std::mutex> lock(batch.mutex_);
      batch.exclusive_running_ = false;
      batch.changed_.notify_all();
    }
  } release{*this};
  fn();
}

BatchActivity DecodeBatch::activity() {
  std::lock_guard<std::mutex> lock(mutex_);
  BatchActivity now = activity_;
  // running and waiting are read now; the other fields accumulate in run_step.
  now.running = running_;
  now.waiting = static_cast<int>(queue_.size());
  return now;
}
