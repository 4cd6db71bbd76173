// The engine-process helper itself: a test that fails while its engine
// lives shows how the engine ended and the tail of its standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine_process.hpp"

using namespace engine_test;

namespace {

// This test program run again on the tests named by `filter` (disabled ones
// included); what it printed, at most `cap` bytes.
std::string run_self(const std::string& filter, std::size_t cap = 1 << 20) {
  const std::string command =
      "/proc/" + std::to_string(::getpid()) + "/exe --gtest_also_run_disabled_tests --gtest_filter='" + filter + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      if (out.size() < cap) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

// Run only by the test below: each fails on purpose with its process alive
// or just ended.
TEST(EngineProcessReport, DISABLED_FailsBesideARunningEngine) {
  TempDir home;
  EngineProcess p(home.path, {"--port", "0", "--db", (home.path / "data" / "engine.sqlite3").string()});
  ASSERT_TRUE(p.first_line());
  ASSERT_NE(p.stderr_until("in a browser").find("in a browser"), std::string::npos);
  ADD_FAILURE() << "failed on purpose";
}

TEST(EngineProcessReport, DISABLED_FailsAfterTheProcessAborted) {
  TempDir home;
  // 200 KB on standard error (more than a pipe holds) between two marks,
  // then an abort.
  EngineProcess p(home.path,
                  {"-c", "echo first-mark >&2; head -c 200000 /dev/zero | tr '\\0' x >&2; echo last-mark >&2; kill -ABRT $$"},
                  {}, "/bin/sh");
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 128 + SIGABRT);
  ADD_FAILURE() << "failed on purpose";
}

TEST(EngineProcessReport, AFailedTestShowsHowTheEngineEndedAndItsStandardError) {
  struct Case {
    std::string test;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {"DISABLED_FailsBesideARunningEngine",
       {"still running at the end of the test", "in a browser\n", "(end of the engine's standard error)"},
       {}},
      // Bounded: the last 64 KiB, the first mark long gone.
      {"DISABLED_FailsAfterTheProcessAborted",
       {"ended by signal 6 (SIGABRT)", "(the last 65536 of 200021 bytes)", "xxxxlast-mark\n(end of the engine's"},
       {"first-mark"}},
  };
  for (const auto& c : cases) {
    const std::string out = run_self("EngineProcessReport." + c.test);
    const auto has = [&out](const std::string& text) { return out.find(text) != std::string::npos; };
    EXPECT_TRUE(has("failed on purpose")) << c.test;
    for (const auto& text : c.shown) EXPECT_TRUE(has(text)) << c.test << " does not show: " << text;
    for (const auto& text : c.hidden) EXPECT_FALSE(has(text)) << c.test << " shows: " << text;
    EXPECT_LT(out.size(), 2 * EngineProcess::STDERR_SHOWN) << c.test;
    if (testing::Test::HasFailure()) std::fprintf(stderr, "%s printed (its first 4 KiB):\n%.4096s\n", c.test.c_str(), out.c_str());
  }
}
