/*
 * Implements the guarded connection's stream: reads come from a buffer that a non-blocking recv
 * refills, and each wait is bounded by the idle time and the current phase's deadline. Writes loop
 * over a non-blocking send until the whole buffer is sent or the write deadline passes. The server
 * calls wait_for_request, then begin_request before httplib parses the head, and a handler's
 * begin_body switches to the body's limits. A read failure is sticky: once read_failed_ is set,
 * every later read returns -1.
 */
#include "serve/connection_stream.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using socket_wait::after;
using socket_wait::wait_ready;
using Clock = socket_wait::Clock;

namespace {

// When the address cannot be got or formatted, ip and port are left as the caller passed them; the
// numeric flags keep getnameinfo from doing a name lookup.
void address_of(int fd, bool peer, std::string &ip, int &port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int got = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length)
                       : getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (got != 0 || getnameinfo(reinterpret_cast<sockaddr *>(&address), length, host, sizeof host,
                              service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

}  // namespace

bool GuardedServer::ConnectionStream::wait_for_request(double seconds,
                                                       const std::atomic<socket_t> &listener) {
  // Bytes already buffered, such as a pipelined request or a probe's head, count as an arrival
  // without polling.
  if (position_ < buffer_.size()) return true;
  const auto deadline = after(seconds);
  while (listener != INVALID_SOCKET) {
    // Polls in slices of at most 0.1 s, so a stopped listener is noticed within that time rather
    // than at the end of the whole wait.
    const auto slice = std::min(deadline, after(0.1));
    if (wait_ready(fd_, POLLIN, slice)) return true;
    if (Clock::now() >= deadline) return false;
  }
  return false;
}

void GuardedServer::ConnectionStream::begin_request() {
  phase_ = Phase::kHead;
  request_start_ = Clock::now();
  phase_deadline_ = after(limits_.header_seconds);
  head_bytes_ = 0;
  over_limit_ = false;
}

void GuardedServer::ConnectionStream::begin_body(size_t limit) {
  phase_ = Phase::kBody;
  // The body deadline counts from the request's first byte, so time spent on the head is charged
  // too: a head taking 3 s with request_seconds 60 leaves 57 s for the body.
  phase_deadline_ = request_start_ + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(limits_.request_seconds));
  body_left_ = limit;
}

std::string GuardedServer::ConnectionStream::take_over() {
  taken_ = true;
  // Bytes received past the request go to the handler, and the buffer is marked consumed so no
  // later read returns them.
  std::string unread = buffer_.substr(position_);
  position_ = buffer_.size();
  return unread;
}

bool GuardedServer::ConnectionStream::is_readable() const {
  return position_ < buffer_.size() || wait_ready(fd_, POLLIN, read_deadline());
}

bool GuardedServer::ConnectionStream::is_writable() const {
  return !write_failed_ && wait_ready(fd_, POLLOUT, after(limits_.write_seconds));
}

ssize_t GuardedServer::ConnectionStream::read(char *out, size_t size) {
  if (read_failed_) return -1;
  if (position_ == buffer_.size()) {
    const ssize_t n = fill();
    if (n <= 0) return n;
  }
  // Returns at most what is buffered, so a read may be shorter than `size`.
  const size_t n = std::min(size, buffer_.size() - position_);
  if (phase_ == Phase::kHead && (head_bytes_ += n) > limits_.max_head_bytes) return fail_read();
  if (phase_ == Phase::kBody) {
    // A chunk larger than what is left of the body fails the read instead of returning the part
    // that fits, and over_limit_ makes the serve loop drain and close.
    if (n > body_left_) {
      over_limit_ = true;
      return fail_read();
    }
    body_left_ -= n;
  }
  std::memcpy(out, buffer_.data() + position_, n);
  position_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t GuardedServer::ConnectionStream::write(const char *data, size_t size) {
  if (write_failed_ || taken_) return -1;
  // One deadline covers the whole buffer, not each send, so a client taking bytes in small pieces
  // still fails once write_seconds has passed.
  const auto deadline = after(limits_.write_seconds);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
               wait_ready(fd_, POLLOUT, deadline)) {
    } else {
      // The shutdown ends reads on the socket as well, and the flag stays set for every later
      // write.
      write_failed_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      return -1;
    }
  }
  return static_cast<ssize_t>(size);
}

void GuardedServer::ConnectionStream::get_remote_ip_and_port(std::string &ip, int &port) const {
  address_of(fd_, true, ip, port);
}

void GuardedServer::ConnectionStream::get_local_ip_and_port(std::string &ip, int &port) const {
  address_of(fd_, false, ip, port);
}

Clock::time_point GuardedServer::ConnectionStream::read_deadline() const {
  const auto idle = after(limits_.idle_seconds);
  // Between requests only the idle bound applies; during a request, the earlier of it and the
  // phase's deadline applies.
  return phase_ == Phase::kIdle ? idle : std::min(idle, phase_deadline_);
}

ssize_t GuardedServer::ConnectionStream::fail_read() {
  read_failed_ = true;
  return -1;
}

ssize_t GuardedServer::ConnectionStream::fill() {
  // The buffer is resized to 16 KiB for the recv and then shrunk to what arrived; 0 means the peer
  // closed, and a wait that times out counts as a read failure.
  buffer_.resize(16384);
  position_ = 0;
  for (;;) {
    const ssize_t n = recv(fd_, &buffer_[0], buffer_.size(), MSG_DONTWAIT);
    if (n >= 0) {
      buffer_.resize(static_cast<size_t>(n));
      return n;
    }
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(fd_, POLLIN, read_deadline())) {
      buffer_.clear();
      return fail_read();
    }
  }
}
