// Connections past max_connections, watched by one thread with poll: each
// has overflow_seconds to send a whole request head; a probe is answered on
// this thread (its handlers only read counters), anything else gets 503
// (connection_guard.h).
#pragma once

#include "serve/connection_guard.h"
#include "serve/socket_wait.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class GuardedServer::OverflowLane {
 public:
  explicit OverflowLane(GuardedServer &server);
  ~OverflowLane();

  // Takes the socket, or refuses it when the lane is full.
  void add(int fd);

 private:
  struct Pending {
    int fd;
    socket_wait::Clock::time_point deadline;
    std::string head;
  };

  void wake();
  void run();
  // Reads what arrived; false when the connection ended or sent too much.
  bool receive(Pending &p);

  GuardedServer &server_;
  ConnectionLimits quick_limits_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Pending> arriving_;
  int count_ = 0;
  std::vector<Pending> pending_;  // the lane's thread only
  std::thread thread_;
};
