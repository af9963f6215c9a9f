/*
 * Runs jobs on a pool of reusable threads: start hands a job to an idle worker, or makes a new
 * one, and the worker runs it outside the lock, then fulfils the promise whose future start
 * returned. Workers wait between jobs until destruction, which stops and joins each.
 */
#include "engine/speaker_threads.h"

#include <exception>
#include <utility>

SpeakerThreads::~SpeakerThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  for (auto &worker : workers_) worker->thread.join();
}

SpeakerThreads::Started SpeakerThreads::start(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  Worker *chosen = nullptr;
  // Among idle workers, this picks the one given a job most recently, the highest last_used.
  for (auto &worker : workers_)
    if (!worker->busy && (!chosen || worker->last_used > chosen->last_used)) chosen = worker.get();
  if (!chosen) {
    auto made = std::make_unique<Worker>();
    made->thread = std::thread([this, worker = made.get()] { work(worker); });
    workers_.push_back(std::move(made));
    chosen = workers_.back().get();
  }
  chosen->job = std::move(job);
  // Each job needs a fresh promise, since a promise's future can be taken only once.
  chosen->ended = std::promise<void>();
  chosen->busy = true;
  chosen->last_used = ++jobs_given_;
  changed_.notify_all();
  return {chosen->thread.get_id(), chosen->ended.get_future()};
}

void SpeakerThreads::work(Worker *worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return worker->job || stopping_; });
    // Even with stopping_ set, a job already handed over still runs before the worker returns.
    if (!worker->job) return;
    std::function<void()> job = std::move(worker->job);
    worker->job = nullptr;
    lock.unlock();
    std::exception_ptr failed;
    try {
      job();
    } catch (...) {
      failed = std::current_exception();
    }
    job = nullptr;  // what it captured goes before its end is told
    lock.lock();
    // Free before the end is told, so that a session opened right after
    // this one ended finds this thread idle.
    worker->busy = false;
    if (failed)
      worker->ended.set_exception(failed);
    else
      worker->ended.set_value();
  }
}
