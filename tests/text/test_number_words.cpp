// The number formatters shared between threads: made once per language, and
// normalising numbers on many threads at once reads as on one.
#include "support/source_dir.h"
#include "text/normalizer.h"
#include "text/number_words.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Line {
  std::string language, input, expected;
};

// The fixture lines of a few languages whose numbers take ICU's rules with
// gender, case, ordinals and years.
std::vector<Line> fixture_lines() {
  std::vector<Line> lines;
  for (const char *language : {"de", "ru", "pl", "fr", "es", "en"}) {
    std::ifstream in(fixture::source_dir() + "/tests/text/cases/" + language + ".tsv");
    for (std::string text; std::getline(in, text);) {
      const size_t tab = text.find('\t');
      if (tab != std::string::npos)
        lines.push_back({language, text.substr(0, tab), text.substr(tab + 1)});
    }
  }
  return lines;
}

TEST(NumberWords, ThreadsShareOneFormatterPerLanguage) {
  constexpr int kThreads = 8;
  std::vector<const NumberWords *> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&seen, i] { seen[i] = &number_words(i % 2 ? "de" : "pl"); });
  for (std::thread &thread : threads) thread.join();
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(seen[i], seen[i % 2]) << "thread " << i;
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[1], &number_words("de"));
}

TEST(NumberWords, ManyThreadsNormaliseAsOne) {
  const std::vector<Line> lines = fixture_lines();
  ASSERT_GT(lines.size(), 50u);
  constexpr int kThreads = 8, kRounds = 3;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++)
        // Each thread starts at another line, so that different languages
        // and the same language are formatted at the same moment.
        for (size_t k = 0; k < lines.size(); k++) {
          const Line &line = lines[(k + static_cast<size_t>(t) * 7) % lines.size()];
          if (normalize_text(line.input, line.language) != line.expected) wrong++;
        }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
