// The threads that speak for a model's sessions, kept after a session ends
// for the next one. A thread's first call is slower than a later one (~0.15 s
// of a first audio on two cores): it faults in pages of a malloc arena of its
// own, and its convolutions set up their own thread team and scratch memory.
// A session started on a thread that spoke before starts as fast as a call
// on the host's own thread. The threads stay, idle, until the model is freed,
// as many as the most sessions that were ever open on it at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class SpeakerThreads {
 public:
  SpeakerThreads() = default;
  SpeakerThreads(const SpeakerThreads &) = delete;
  SpeakerThreads &operator=(const SpeakerThreads &) = delete;
  // Waits for every thread. Every job must have ended: a model's sessions
  // are freed before the model.
  ~SpeakerThreads();

  struct Started {
    std::thread::id thread;    // the thread that runs the job
    std::future<void> ended;  // ready once the job returned and its thread is free again
  };
  // Runs `job` on the idle thread that worked most recently, or on a new one
  // when none is idle. Throws std::system_error when no thread can be made.
  Started start(std::function<void()> job);

 private:
  struct Worker {
    std::thread thread;
    std::function<void()> job;  // set while busy
    std::promise<void> ended;
    bool busy = false;
    uint64_t last_used = 0;  // order of the jobs given: the highest is warmest
  };
  void work(Worker *worker);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Worker>> workers_;
  uint64_t jobs_given_ = 0;
  bool stopping_ = false;
};
