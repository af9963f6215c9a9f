/*
 * Runs the overflow lane's single thread. add puts a socket in arriving_ under the lock and writes
 * a byte to a pipe; run then moves arriving sockets into pending_ and polls them together with the
 * pipe, collecting each request head. A complete probe head goes to serve_probe, and a connection
 * whose head is complete but not a probe, or that failed or timed out, is refused. count_ spans a
 * socket's time from add until it is resolved and is bounded by overflow_connections.
 */
#include "serve/overflow_lane.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using socket_wait::after;
using Clock = socket_wait::Clock;

GuardedServer::OverflowLane::OverflowLane(GuardedServer &server) : server_(server) {
  // Without a wake pipe, add refuses every connection.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  quick_limits_ = server.limits_;
  // Probes answered from this thread get overflow_seconds for every phase.
  quick_limits_.write_seconds = quick_limits_.header_seconds = quick_limits_.idle_seconds =
      server.limits_.overflow_seconds;
  thread_ = std::thread([this] { run(); });
}

GuardedServer::OverflowLane::~OverflowLane() {
  stopping_ = true;
  wake();
  thread_.join();
  // After the join only this thread touches pending_; any socket still waiting is refused.
  for (const Pending &p : pending_) server_.refuse_connection(p.fd);
  for (const Pending &p : arriving_) server_.refuse_connection(p.fd);
  if (wake_[0] >= 0) close(wake_[0]), close(wake_[1]);
}

void GuardedServer::OverflowLane::add(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wake_[0] >= 0 && count_ < server_.limits_.overflow_connections) {
      count_++;
      arriving_.push_back({fd, after(server_.limits_.overflow_seconds), {}});
      fd = -1;
    }
  }
  if (fd >= 0) return server_.refuse_connection(fd);
  wake();
}

void GuardedServer::OverflowLane::wake() {
  const char byte = 0;
  // A failed write on a full non-blocking pipe loses nothing, since a byte is already waiting to
  // wake the poll.
  if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
}

void GuardedServer::OverflowLane::run() {
  std::vector<pollfd> items;
  while (!stopping_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Pending &p : arriving_) pending_.push_back(std::move(p));
      arriving_.clear();
    }
    items.assign(1, pollfd{wake_[0], POLLIN, 0});
    auto nearest = after(1);
    for (const Pending &p : pending_) {
      items.push_back(pollfd{p.fd, POLLIN, 0});
      nearest = std::min(nearest, p.deadline);
    }
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count();
    // One extra millisecond keeps a deadline that was rounded down from being polled just before
    // it arrives and spinning.
    if (poll(items.data(), items.size(), static_cast<int>(std::max<long long>(0, wait) + 1)) < 0 &&
        errno != EINTR)
      break;
    char scratch[64];
    // Empties the non-blocking pipe so the next poll does not return at once.
    while (read(wake_[0], scratch, sizeof scratch) > 0) {
    }
    std::vector<Pending> still;
    for (size_t i = 0; i < pending_.size(); i++) {
      Pending &p = pending_[i];
      bool done = Clock::now() >= p.deadline;
      // items[i + 1] belongs to pending_[i], because items[0] is the pipe.
      if (!done && items[i + 1].revents) done = !receive(p);
      if (!done && p.head.find("\r\n\r\n") == std::string::npos) {
        still.push_back(std::move(p));
        continue;
      }
      if (!done && is_probe_head(p.head))
        server_.serve_probe(p.fd, std::move(p.head), quick_limits_);
      else
        server_.refuse_connection(p.fd);
      std::lock_guard<std::mutex> lock(mutex_);
      count_--;
    }
    pending_.swap(still);
  }
}

bool GuardedServer::OverflowLane::receive(Pending &p) {
  char buffer[4096];
  const ssize_t n = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) p.head.append(buffer, static_cast<size_t>(n));
  const bool again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  // A closed peer (n == 0), a hard error or a head past 8192 bytes ends the connection.
  return (n > 0 || again) && p.head.size() <= 8192;
}
