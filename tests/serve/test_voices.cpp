// The voices both servers keep loaded, and the names of mixes of voices,
// without a model: the cache is given a loader and a mixer that count.
#include "common/voice_cache.h"
#include "common/voice_mix.h"
#include "common/voice_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vclone-voices-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A stand-in for a voice: only its identity matters to the cache.
VoicePtr token() {
  return VoicePtr(reinterpret_cast<vclone_voice *>(new char),
                  [](vclone_voice *voice) { delete reinterpret_cast<char *>(voice); });
}

// A voices folder whose files the test writes, and a loader that counts its
// reads per id and can be held at a gate until the test opens it.
struct Folder {
  TempDir dir;
  VoiceStore store;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> reads;
  std::string held;  // reads of this id wait for `open`
  bool open = true;
  int waiting = 0;
  std::string fail;  // reads of this id fail

  Folder() {
    std::string error;
    EXPECT_TRUE(store.open(dir.path(), error)) << error;
  }
  void write(const std::string &id, const std::string &content) {
    std::ofstream(store.path_of(id)) << content;
  }
  VoiceCache::Loader loader() {
    return [this](const std::string &id, std::string &error) -> VoicePtr {
      std::unique_lock<std::mutex> lock(mutex);
      reads[id]++;
      if (id == held) {
        waiting++;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        waiting--;
      }
      if (id == fail) {
        error = "cannot read " + id;
        return nullptr;
      }
      return token();
    };
  }
  int reads_of(const std::string &id) {
    std::lock_guard<std::mutex> lock(mutex);
    return reads[id];
  }
};

TEST(VoiceCache, KeepsVoicesUntilTheirFileChanges) {
  Folder folder;
  folder.write("a", "one");
  VoiceCache cache(folder.store, 4, folder.loader());
  VoiceCache::Lookup how;
  std::string error;
  const VoicePtr first = cache.get("a", how, error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(how, VoiceCache::Lookup::kLoaded);
  EXPECT_EQ(cache.get("a", how, error), first);
  EXPECT_EQ(how, VoiceCache::Lookup::kHit);
  // A new file of another size under the same name.
  folder.write("a", "three");
  const VoicePtr second = cache.get("a", how, error);
  EXPECT_EQ(how, VoiceCache::Lookup::kReloaded);
  EXPECT_NE(second, first);
  EXPECT_EQ(folder.reads_of("a"), 2);
  // A missing file or an id that is no file name: null with the path.
  std::remove(folder.store.path_of("a").c_str());
  EXPECT_FALSE(cache.get("a", how, error));
  EXPECT_NE(error.find("a.vcv"), std::string::npos) << error;
  EXPECT_FALSE(cache.get("../a", how, error));
}

TEST(VoiceCache, DropsTheLeastRecentlyUsedPastItsCapacity) {
  Folder folder;
  for (const char *id : {"a", "b", "c"}) folder.write(id, id);
  VoiceCache cache(folder.store, 2, folder.loader());
  VoiceCache::Lookup how;
  std::string error;
  for (const char *id : {"a", "b", "a", "c"}) ASSERT_TRUE(cache.get(id, how, error)) << error;
  EXPECT_EQ(cache.size(), 2u);
  cache.get("a", how, error);
  EXPECT_EQ(how, VoiceCache::Lookup::kHit);
  cache.get("b", how, error);
  EXPECT_EQ(how, VoiceCache::Lookup::kLoaded);
  cache.forget("b");
  cache.get("b", how, error);
  EXPECT_EQ(how, VoiceCache::Lookup::kLoaded);
}

// Requests that want a voice nobody has read yet share one read.
TEST(VoiceCache, ConcurrentFirstGetsReadOnce) {
  Folder folder;
  folder.write("a", "one");
  folder.held = "a";
  folder.open = false;
  VoiceCache cache(folder.store, 4, folder.loader());
  std::vector<std::future<VoicePtr>> gets;
  for (int i = 0; i < 8; i++)
    gets.push_back(std::async(std::launch::async, [&] {
      VoiceCache::Lookup how;
      std::string error;
      return cache.get("a", how, error);
    }));
  {
    std::unique_lock<std::mutex> lock(folder.mutex);
    ASSERT_TRUE(folder.changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return folder.waiting == 1; }));
  }
  // Give the others time to arrive while the read is held; any that come
  // later find the voice kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(folder.mutex);
    folder.open = true;
  }
  folder.changed.notify_all();
  const VoicePtr first = gets[0].get();
  ASSERT_TRUE(first);
  for (size_t i = 1; i < gets.size(); i++) EXPECT_EQ(gets[i].get(), first);
  EXPECT_EQ(folder.reads_of("a"), 1);
}

// While one request waits for a slow read of voice a, a request for voice
// b, already kept, is answered.
TEST(VoiceCache, ASlowReadDoesNotHoldUpOtherVoices) {
  Folder folder;
  folder.write("a", "one");
  folder.write("b", "two");
  VoiceCache cache(folder.store, 4, folder.loader());
  VoiceCache::Lookup how;
  std::string error;
  ASSERT_TRUE(cache.get("b", how, error));
  {
    std::lock_guard<std::mutex> lock(folder.mutex);
    folder.held = "a";
    folder.open = false;
  }
  auto slow = std::async(std::launch::async, [&] {
    VoiceCache::Lookup slow_how;
    std::string slow_error;
    return cache.get("a", slow_how, slow_error);
  });
  {
    std::unique_lock<std::mutex> lock(folder.mutex);
    ASSERT_TRUE(folder.changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return folder.waiting == 1; }));
  }
  auto other = std::async(std::launch::async, [&] {
    VoiceCache::Lookup other_how;
    std::string other_error;
    return cache.get("b", other_how, other_error);
  });
  // Not a measure of speed: a get that waited for the held read would never
  // be ready before the gate opens.
  const bool answered = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(folder.mutex);
    folder.open = true;
  }
  folder.changed.notify_all();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(slow.get());
}

// A failed read is reported to each request that waited for it, and is not
// kept: the next request reads again.
TEST(VoiceCache, AFailedReadIsNotKept) {
  Folder folder;
  folder.write("a", "one");
  folder.fail = "a";
  VoiceCache cache(folder.store, 4, folder.loader());
  VoiceCache::Lookup how;
  std::string error;
  EXPECT_FALSE(cache.get("a", how, error));
  EXPECT_EQ(error, "cannot read a");
  folder.fail.clear();
  EXPECT_TRUE(cache.get("a", how, error));
  EXPECT_EQ(how, VoiceCache::Lookup::kLoaded);
  EXPECT_EQ(folder.reads_of("a"), 2);
}

TEST(VoiceCache, KeepsMixesByTheirNormalisedName) {
  Folder folder;
  for (const char *id : {"a", "b", "c"}) folder.write(id, id);
  VoiceCache cache(folder.store, 8, folder.loader());
  int mixes = 0;
  std::vector<float> last_weights;
  const VoiceCache::Mixer mixer = [&](const std::vector<VoicePtr> &voices,
                                      const std::vector<float> &weights, std::string &) {
    mixes++;
    last_weights = weights;
    EXPECT_EQ(voices.size(), weights.size());
    return token();
  };
  auto mix_of = [](const std::string &name) {
    VoiceMix mix;
    std::string error;
    EXPECT_TRUE(parse_voice_mix(name, mix, error)) << name << ": " << error;
    return mix;
  };
  VoiceCache::Lookup how;
  std::string error;
  const VoicePtr mixed = cache.get_mix(mix_of("a(2)+b(1)"), mixer, how, error);
  ASSERT_TRUE(mixed) << error;
  EXPECT_EQ(how, VoiceCache::Lookup::kLoaded);
  EXPECT_EQ(last_weights, (std::vector<float>{2, 1}));
  // The same mix written another way is the one kept.
  for (const char *same : {"b(1)+a(2)", "b(3)+a(6)", " a ( 4 ) + b(2) "}) {
    EXPECT_EQ(cache.get_mix(mix_of(same), mixer, how, error), mixed) << same;
    EXPECT_EQ(how, VoiceCache::Lookup::kHit) << same;
  }
  // Another mix of the same parts reads no part again.
  ASSERT_TRUE(cache.get_mix(mix_of("a+b+c"), mixer, how, error));
  EXPECT_EQ(mixes, 2);
  EXPECT_EQ(folder.reads_of("a"), 1);
  EXPECT_EQ(folder.reads_of("b"), 1);
  // A part's file changed: the mix is made again from its new voice.
  folder.write("b", "changed");
  EXPECT_NE(cache.get_mix(mix_of("a(2)+b(1)"), mixer, how, error), mixed);
  EXPECT_EQ(how, VoiceCache::Lookup::kReloaded);
  EXPECT_EQ(folder.reads_of("b"), 2);
  EXPECT_EQ(mixes, 3);
  // A part deleted: the mixes holding it go with it.
  cache.forget("c");
  std::remove(folder.store.path_of("c").c_str());
  EXPECT_FALSE(cache.get_mix(mix_of("a+b+c"), mixer, how, error));
  EXPECT_NE(error.find("c.vcv"), std::string::npos) << error;
}

TEST(VoiceMix, NormalisesWhatItAccepts) {
  const struct {
    const char *text;
    const char *name;
  } cases[] = {
      {"alice+bob", "alice(0.5)+bob(0.5)"},
      {"alice(2)+bob(1)", "alice(0.666667)+bob(0.333333)"},
      {"bob(1) + alice(2)", "alice(0.666667)+bob(0.333333)"},
      {"alice(0.25)+bob(0.75)", "alice(0.25)+bob(0.75)"},
      {"alice(1e-3)+bob(1e-3)", "alice(0.5)+bob(0.5)"},
      {"alice(3)", "alice(1)"},
      {"a+b+c+d+e+f+g+h",
       "a(0.125)+b(0.125)+c(0.125)+d(0.125)+e(0.125)+f(0.125)+g(0.125)+h(0.125)"},
  };
  for (const auto &c : cases) {
    VoiceMix mix;
    std::string error;
    ASSERT_TRUE(parse_voice_mix(c.text, mix, error)) << c.text << ": " << error;
    EXPECT_EQ(mix.name(), c.name) << c.text;
  }
  EXPECT_TRUE(is_voice_mix("a+b"));
  EXPECT_TRUE(is_voice_mix("a(2)"));
  EXPECT_FALSE(is_voice_mix("voice-1_b"));
}

TEST(VoiceMix, RefusesWithAReason) {
  const struct {
    const char *text;
    const char *reason;  // part of the message
  } cases[] = {
      {"alice(0)+bob", "above 0"},          {"alice(-1)+bob", "above 0"},
      {"alice(1001)+bob", "at most 1000"},  {"alice(x)+bob", "not a number"},
      {"alice(nan)+bob", "not a number"},   {"alice(inf)+bob", "not a number"},
      {"alice()+bob", "not a number"},      {"alice(2+bob", "in parentheses"},
      {"alice(2)x+bob", "in parentheses"},  {"alice((2))+bob", "in parentheses"},
      {"alice)+bob", "without its '('"},    {"alice++bob", "no voice name"},
      {"+alice", "no voice name"},          {"alice+", "no voice name"},
      {"(2)+alice", "no voice name"},       {"alice+bob+alice", "names alice twice"},
      {"a+b+c+d+e+f+g+h+i", "more than 8"},
  };
  for (const auto &c : cases) {
    VoiceMix mix;
    std::string error;
    EXPECT_FALSE(parse_voice_mix(c.text, mix, error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
    EXPECT_TRUE(mix.parts.empty()) << c.text;
  }
}

}  // namespace
