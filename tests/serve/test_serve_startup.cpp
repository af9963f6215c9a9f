// The server answers while its model loads: routes that list the model's
// languages are read by clients while the loading thread publishes them.
// Under ThreadSanitizer (scripts/tsan.sh) any unsynchronised access between
// the two fails the run; in every build the languages appear once loaded.
#include "common/server_log.h"
#include "common/voice_store.h"
#include "serve/speech_server.h"
#include "support/serve_fixture.h"
#include "vclone.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

void quiet(int32_t, const char *, void *) {}

TEST(ServeStartup, LanguagesReadWhileTheModelLoadsAreEmptyThenTheModels) {
  vclone_log_set(quiet, nullptr);
  const std::string model_dir = fixture::serve_tiny_model_dir("serve_startup_model");
  vclone_load_options load_options = vclone_default_load_options();
  load_options.n_threads = 1;
  vclone_model *model = vclone_model_load((model_dir + "/model.pt").c_str(),
                                          (model_dir + "/vocab.json").c_str(), &load_options);
  ASSERT_NE(model, nullptr) << vclone_get_last_error();
  // A voice in the folder: /v1/audio/voices lists the languages with each.
  ServeOptions options;
  options.voices_dir = testing::TempDir() + "serve_startup_voices";
  VoiceStore voices;
  std::string error;
  ASSERT_TRUE(voices.open(options.voices_dir, error)) << error;
  const std::string tone = options.voices_dir + "/tone.wav";
  fixture::write_tone(tone);
  vclone_voice *voice = vclone_voice_from_wav(model, tone.c_str());
  ASSERT_NE(voice, nullptr) << vclone_get_last_error();
  ASSERT_EQ(vclone_voice_save(voice, (options.voices_dir + "/ref.vcv").c_str()), 0);
  vclone_voice_free(voice);
  ServerLog log("test", LogLevel::kError, LogFormat::kText);
  SpeechServer server(options, "", voices, log);
  const int port = server.http().bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&server] { server.http().listen_after_bind(); });
  while (!server.http().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Reads both routes over and over, before the model is set and a while
  // after; the model was loaded beforehand, so that the reads and the
  // publishing of its languages meet.
  std::atomic<bool> loaded{false};
  std::atomic<int> rounds{0};
  nlohmann::json last_voices, last_languages;
  int failures = 0;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", port);
    int after_load = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int round = 0; round < 100000 && after_load < 20; round++) {
      if (std::chrono::steady_clock::now() > deadline) break;
      const bool was_loaded = loaded;
      auto listed = client.Get("/v1/audio/voices");
      auto languages = client.Get("/v1/languages");
      // /v1/languages answers 503 until the model is loaded.
      const bool answered = listed && listed->status == 200 && languages &&
                            (languages->status == 200 || (!was_loaded && languages->status == 503));
      if (!answered) {
        failures++;
        continue;
      }
      if (languages->status != 200) continue;
      last_voices = nlohmann::json::parse(listed->body);
      last_languages = nlohmann::json::parse(languages->body);
      if (was_loaded) after_load++;
      rounds++;
    }
  });

  for (int wait = 0; wait < 10000 && rounds < 20; wait++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.set_model(model);
  loaded = true;
  reader.join();
  server.begin_draining();
  server.http().stop();
  listener.join();

  EXPECT_EQ(failures, 0);
  const nlohmann::json languages = last_languages["languages"];
  ASSERT_FALSE(languages.empty()) << last_languages.dump();
  EXPECT_NE(std::find(languages.begin(), languages.end(), "en"), languages.end());
  ASSERT_EQ(last_voices["voices"].size(), 1u) << last_voices.dump();
  EXPECT_EQ(last_voices["voices"][0]["languages"], languages) << last_voices.dump();
  vclone_model_free(model);
  vclone_log_set(nullptr, nullptr);
}

}  // namespace
