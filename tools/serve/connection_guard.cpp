#include "serve/connection_guard.h"

#include "serve/connection_stream.h"
#include "serve/overflow_lane.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using socket_wait::after;
using socket_wait::wait_ready;

namespace {

// kOverflow marks, on the accepting thread, a connection past the bound;
// kProbesOnly is the overflow lane's thread serving one of them.
enum class Lane { kAny, kOverflow, kProbesOnly };
thread_local Lane accepted_lane = Lane::kAny;

struct Connection {
  Lane lane;
  std::atomic<bool> close_after{false};
  void *stream;
};
thread_local Connection *current_connection = nullptr;

}  // namespace

// Runs each accepted connection on a thread of its own. httplib calls
// enqueue on its accepting thread, so a connection past the bound costs
// that thread only the hand-over to the overflow lane.
class GuardedServer::ConnectionQueue : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(GuardedServer &server) : server_(server), overflow_(server) {
    server_.overflow_ = &overflow_;
  }

  void enqueue(std::function<void()> job) override {
    if (++server_.open_ <= server_.limits_.max_connections) {
      std::lock_guard<std::mutex> lock(mutex_);
      try {
        std::thread([this, job]() mutable {
          accepted_lane = Lane::kAny;
          job();
          job = nullptr;
          server_.open_--;
          std::lock_guard<std::mutex> finishing(mutex_);
          // Notified under the lock: shutdown() may destroy this queue as
          // soon as it sees the count reach zero.
          if (--running_ == 0) finished_.notify_all();
        }).detach();
        running_++;
        return;
      } catch (const std::system_error &) {
        // No thread to be had: treated like any connection past the bound.
      }
    }
    server_.open_--;
    accepted_lane = Lane::kOverflow;
    job();  // hands the socket to the overflow lane
    accepted_lane = Lane::kAny;
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return running_ == 0; });
    server_.overflow_ = nullptr;
  }

 private:
  GuardedServer &server_;
  OverflowLane overflow_;
  std::mutex mutex_;
  std::condition_variable finished_;
  int running_ = 0;
};

GuardedServer::GuardedServer(const ConnectionLimits &limits) : limits_(limits) {
  new_task_queue = [this] { return new ConnectionQueue(*this); };
}

GuardedServer::~GuardedServer() = default;

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (accepted_lane == Lane::kOverflow) {
    if (overflow_)
      overflow_->add(sock);
    else
      refuse_connection(sock);
    return false;
  }
  serve_connection(sock);
  return true;
}

void GuardedServer::refuse_connection(int fd) {
  refused_++;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  static const std::string body =
      R"({"error":{"message":"too many connections; retry later","type":"server_busy","param":null}})";
  static const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
      "Retry-After: 1\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

namespace {

// After an answer sent before the request's body was read: the client may
// still be sending it, and closing with unread bytes would reset the
// connection and lose the answer. Reads and drops them for a moment.
void drain_and_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = after(5);
  char scratch[16384];
  size_t drained = 0;
  while (drained < (size_t(256) << 20) && wait_ready(fd, POLLIN, deadline)) {
    const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (n > 0) drained += static_cast<size_t>(n);
  }
}

}  // namespace

void GuardedServer::serve_connection(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limits_.send_buffer_bytes,
             sizeof limits_.send_buffer_bytes);
  ConnectionStream stream(fd, limits_);
  Connection connection{accepted_lane, {false}, &stream};
  current_connection = &connection;
  for (int served = 0; served < limits_.keep_alive_requests; served++) {
    const double wait = served == 0 ? limits_.header_seconds : limits_.keep_alive_seconds;
    if (!stream.wait_for_request(wait, svr_sock_)) break;
    stream.begin_request();
    const bool last = served + 1 == limits_.keep_alive_requests;
    bool client_closes = false;
    const bool written = process_request(stream, last, client_closes, nullptr);
    // A request refused before its body was read, or whose reading failed,
    // leaves the stream at an unknown place: nothing after it can be parsed.
    if (!written || last || client_closes || stream.taken() || !stream.head_done() ||
        stream.read_failed() || stream.write_failed() || connection.close_after ||
        svr_sock_ == INVALID_SOCKET)
      break;
  }
  current_connection = nullptr;
  // A connection taken over by a handler ended its own protocol already.
  if (stream.taken()) {
  } else if (stream.write_failed()) {
    dropped_++;
  } else if (connection.close_after || stream.over_limit()) {
    drain_and_close(fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void GuardedServer::begin_body(size_t bytes) {
  if (current_connection)
    static_cast<ConnectionStream *>(current_connection->stream)->begin_body(bytes);
}

int GuardedServer::take_over(std::string &unread) {
  if (!current_connection || current_connection->lane == Lane::kProbesOnly) return -1;
  unread = static_cast<ConnectionStream *>(current_connection->stream)->take_over();
  return static_cast<ConnectionStream *>(current_connection->stream)->socket();
}

bool GuardedServer::body_over_limit() {
  return current_connection &&
         static_cast<ConnectionStream *>(current_connection->stream)->over_limit();
}

void GuardedServer::close_after_response() {
  if (current_connection) current_connection->close_after = true;
}

void GuardedServer::serve_probe(int fd, std::string head, const ConnectionLimits &limits) {
  ConnectionStream stream(fd, limits, std::move(head));
  Connection connection{Lane::kProbesOnly, {false}, &stream};
  current_connection = &connection;
  stream.begin_request();
  bool client_closes = false;
  process_request(stream, true, client_closes, nullptr);
  current_connection = nullptr;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool GuardedServer::is_probe_head(const std::string &head) {
  for (const char *path : {"GET /healthz", "GET /metrics"}) {
    const size_t n = std::strlen(path);
    if (head.compare(0, n, path) == 0 && head.size() > n && (head[n] == ' ' || head[n] == '?'))
      return true;
  }
  return false;
}

bool GuardedServer::probe_only() {
  return current_connection && current_connection->lane == Lane::kProbesOnly;
}
