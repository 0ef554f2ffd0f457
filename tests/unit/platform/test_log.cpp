// The log: prefixes by level, formatting, no truncation, whole lines under
// concurrency.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat.h"
#include "tests/unit/platform/test_support.h"

namespace vexa::test {
namespace {

// vx_log is a function pointer used for logging, and it must point at plat_log.
TEST(Log, HookPointsAtPlatLog) { EXPECT_EQ(vx_log, &plat_log); }

struct PrefixCase {
  uint8_t type;
  const char* prefix;
};

// PrintTo makes gtest name each parameter by its type byte in hex, instead of dumping the struct's
// raw bytes.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << "type 0x" << std::hex << int{c.type}; }

class LogPrefix : public ::testing::TestWithParam<PrefixCase> {};

// The prefix is put before each call's text and no line end is added, so the second message "b"
// stays unterminated.
TEST_P(LogPrefix, PrefixThenTextWithoutAddedLineEnd) {
  const PrefixCase c = GetParam();
  StdoutCapture capture;
  plat_log(c.type, "a\n");
  plat_log(c.type, "b");
  EXPECT_EQ(capture.finish(), std::string(c.prefix) + "a\n" + c.prefix + "b");
}

// The upper bits do not change the prefix: 0x00 gives DEBUG like 0x80, and 0x4B gives ERROR like
// 0x83, since both have 3 in the low bits. Types 5 to 7 print no prefix at all.
INSTANTIATE_TEST_SUITE_P(Levels, LogPrefix,
                         ::testing::Values(PrefixCase{0x80, "[DEBUG] "}, PrefixCase{0x81, "[INFO ] "},
                                           PrefixCase{0x82, "[WARN ] "}, PrefixCase{0x83, "[ERROR] "},
                                           PrefixCase{0x84, "[FATAL] "}, PrefixCase{0x85, ""},
                                           PrefixCase{0x86, ""}, PrefixCase{0x87, ""},
                                           // no threshold and no dependence on the flag bits
                                           PrefixCase{0x00, "[DEBUG] "}, PrefixCase{0x01, "[INFO ] "},
                                           PrefixCase{0x4B, "[ERROR] "}));

TEST(Log, FormatsArgumentsThroughTheHook) {
  StdoutCapture capture;
  // The WARN prefix is followed by normal printf formatting: 0xBE with %04x prints "00be", and %%
  // prints a single percent sign.
  vx_log(LOG_TYPE_WARN, "%s=%d %04x %.2f%%\n", "slot", -7, 0xBEu, 2.5);
  EXPECT_EQ(capture.finish(), "[WARN ] slot=-7 00be 2.50%\n");
}

TEST(Log, LongMessagesAreNeverCut) {
  std::vector<size_t> lengths;
  // Each length from 480 to 540 is tried one by one, along with a spread from 0 to 100000. A
  // message of any of these sizes must come out whole and match exactly.
  for (size_t n = 480; n <= 540; ++n) lengths.push_back(n);
  for (size_t n : {0u, 1u, 1000u, 1024u, 4096u, 100000u}) lengths.push_back(n);
  for (size_t n : lengths) {
    const std::string body(n, 'x');
    StdoutCapture capture;
    plat_log(LOG_TYPE_INFO, "%s|%zu\n", body.c_str(), n);
    ASSERT_EQ(capture.finish(), "[INFO ] " + body + "|" + std::to_string(n) + "\n") << "length " << n;
  }
}

TEST(Log, ConcurrentMessagesDoNotInterleave) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  // Thread t writes lines of its own letter, short and long ones.
  auto length_of = [](int t) { return static_cast<size_t>(60 + t * 400); };
  StdoutCapture capture;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &length_of] {
      const std::string body(length_of(t), static_cast<char>('A' + t));
      for (int i = 0; i < kMessages; ++i) plat_log(LOG_TYPE_INFO, "%s\n", body.c_str());
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string out = capture.finish();

  std::map<char, int> lines_per_letter;
  std::istringstream stream(out);
  int bad = 0;
  for (std::string line; std::getline(stream, line);) {
    const std::string prefix = "[INFO ] ";
    // A line without the INFO prefix, or with nothing after it, counts as bad.
    if (line.size() <= prefix.size() || line.compare(0, prefix.size(), prefix) != 0) {
      ++bad;
      continue;
    }
    const std::string body = line.substr(prefix.size());
    const char letter = body[0];
    const int t = letter - 'A';
    // The body must be its thread's letter repeated exactly that thread's length. A line spliced
    // from two writers fails this check.
    if (t < 0 || t >= kThreads || body != std::string(length_of(t), letter)) {
      ++bad;
      continue;
    }
    ++lines_per_letter[letter];
  }
  EXPECT_EQ(bad, 0);
  // Each letter must appear exactly 200 times, so no message may be lost, as well as none being
  // mixed.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(lines_per_letter[static_cast<char>('A' + t)], kMessages);
}

}  // namespace
}  // namespace vexa::test
