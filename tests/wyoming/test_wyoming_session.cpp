// One Wyoming connection over a socket pair, without a model: what the
// session does with a client that reads its answers too slowly.
#include "common/voice_cache.h"
#include "common/voice_store.h"
#include "wyoming/event.h"
#include "wyoming/session.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vclone-wyoming-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A client that reads a little now and then makes progress on every write,
// but would take many times the idle timeout to read one event: the session
// gives up on it within about the timeout, rather than after each write
// found some room.
TEST(WyomingSession, DropsAClientThatReadsTooSlowly) {
  // Enough voices that the answer to describe is one event of tens of KB.
  TempDir folder;
  for (int i = 0; i < 400; i++)
    std::ofstream(folder.path() + "/voice-number-" + std::to_string(i) + ".vcv") << "x";
  VoiceStore store;
  std::string error;
  ASSERT_TRUE(store.open(folder.path(), error)) << error;
  VoiceCache cache(store, 4);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int small = 4096;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int stop = eventfd(0, EFD_CLOEXEC);

  wyoming::SessionContext context;
  context.voices = &store;
  context.voice_cache = &cache;
  context.languages = {"en"};
  context.default_voice = "voice-number-0";
  context.idle_timeout = std::chrono::milliseconds(500);
  context.stop_fd = stop;
  std::thread server([&] {
    wyoming::Session(context, pair[0], "test").run();
    close(pair[0]);
  });

  const std::string describe = wyoming::write_event("describe");
  ASSERT_EQ(write(pair[1], describe.data(), describe.size()),
            static_cast<ssize_t>(describe.size()));
  // 256 bytes every 20 ms, about 13 KB/s: the answer needs seconds.
  std::string received;
  bool ended = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pollfd watch{pair[1], POLLIN, 0};
    if (poll(&watch, 1, 1000) <= 0) continue;
    char piece[256];
    const ssize_t got = read(pair[1], piece, sizeof piece);
    if (got <= 0)
      ended = true;
    else
      received.append(piece, static_cast<size_t>(got));
  }
  server.join();
  close(pair[1]);
  close(stop);

  ASSERT_TRUE(ended);
  const size_t newline = received.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const auto header = nlohmann::json::parse(received.substr(0, newline));
  EXPECT_EQ(header["type"], "info");
  const size_t whole = newline + 1 + header["data_length"].get<size_t>();
  ASSERT_GT(whole, 40000u);
  // Dropped part-way through the event.
  EXPECT_LT(received.size(), whole / 2);
}

}  // namespace
