// One guarded connection's socket as httplib reads and writes it, with the
// deadlines and limits of the request being read (connection_guard.h).
#pragma once

#include "serve/connection_guard.h"
#include "serve/socket_wait.h"

#include <atomic>
#include <string>

class GuardedServer::ConnectionStream : public httplib::Stream {
 public:
  using Clock = socket_wait::Clock;

  ConnectionStream(int fd, const ConnectionLimits &limits, std::string received = {})
      : fd_(fd), limits_(limits), buffer_(std::move(received)) {}

  // Waits for the first byte of the next request (or for buffered bytes of
  // one already sent), giving up after `seconds` or once the server stops.
  bool wait_for_request(double seconds, const std::atomic<socket_t> &listener);

  void begin_request();
  void begin_body(size_t limit);
  bool head_done() const { return phase_ == Phase::kBody; }
  // The handler speaks on the socket itself from now on; what httplib
  // would still write goes nowhere.
  std::string take_over();
  bool taken() const { return taken_; }
  bool read_failed() const { return read_failed_; }
  bool write_failed() const { return write_failed_; }
  bool over_limit() const { return over_limit_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char *out, size_t size) override;
  // The whole buffer, or -1 once the write deadline passes: a client that
  // reads this slowly is gone as far as the server is concerned.
  ssize_t write(const char *data, size_t size) override;
  void get_remote_ip_and_port(std::string &ip, int &port) const override;
  void get_local_ip_and_port(std::string &ip, int &port) const override;
  socket_t socket() const override { return fd_; }

 private:
  enum class Phase { kIdle, kHead, kBody };

  Clock::time_point read_deadline() const;
  ssize_t fail_read();
  ssize_t fill();

  const int fd_;
  const ConnectionLimits &limits_;
  std::string buffer_;
  size_t position_ = 0;
  Phase phase_ = Phase::kIdle;
  Clock::time_point request_start_;
  Clock::time_point phase_deadline_;
  size_t head_bytes_ = 0;
  size_t body_left_ = 0;
  bool over_limit_ = false;
  bool read_failed_ = false;
  bool write_failed_ = false;
  bool taken_ = false;
};
