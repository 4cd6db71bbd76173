// The engine's start: where it is found, what it gets, and the judging of
// its first output line.
#include <gtest/gtest.h>

#include <set>

#include "quillmere_desktop/core/engine_launch.hpp"

using namespace quillmere_desktop::core;
namespace fs = std::filesystem;

TEST(BaseUrlLine, OnlyTheExactLoopbackAddress) {
  const struct {
    const char* line;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:48236/", true},
      {" \thttp://127.0.0.1:48236/\t ", true},
      {"http://127.0.0.1:1/", true},
      {"http://127.0.0.1:65535/", true},
      {"http://localhost:48236/", false},
      {"http://127.0.0.1:48236", false},
      {"https://127.0.0.1:48236/", false},
      {"http://127.0.0.1:0/", false},
      {"http://127.0.0.1:70000/", false},
      {"http://127.0.0.1:048236/", false},
      {"http://127.0.0.1:/", false},
      {"http://127.0.0.1:48236/x", false},
      {"http://127.0.0.1:+8236/", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    auto url = judge_base_url_line(c.line);
    EXPECT_EQ(url.has_value(), c.ok) << c.line;
  }
  EXPECT_EQ(judge_base_url_line(" http://127.0.0.1:5/ "), "http://127.0.0.1:5/");
}

TEST(BaseUrlLine, ReaderJudgesCompleteLinesOnly) {
  using V = BaseUrlReader::Verdict;
  const struct {
    std::vector<std::string> chunks;
    std::vector<V> verdicts;
  } cases[] = {
      {{"http://127.0.0.1:48236/\n"}, {V::accepted}},
      {{"http://127.0.0.1:48236/\r\n"}, {V::accepted}},
      {{"\n\n\r\nhttp://127.0.0.1:48236/\n"}, {V::accepted}},
      // The line feed comes only with the second chunk.
      {{"http://127.0.0.1:4", "8236/", "\n"}, {V::wait, V::wait, V::accepted}},
      // An incomplete line after a blank one is not judged yet.
      {{"\nhttp://127.0.0.1:4", "8236/\n"}, {V::wait, V::accepted}},
      // A line of blanks is the first line.
      {{"  \t\nhttp://127.0.0.1:48236/\n"}, {V::invalid}},
      {{"garbage\n", "http://127.0.0.1:48236/\n"}, {V::invalid, V::invalid}},
      // Later lines change nothing.
      {{"http://127.0.0.1:48236/\nhttp://127.0.0.1:1/\n", "more\n"}, {V::accepted, V::ignored}},
      // Bytes that are not UTF-8 yet: wait.
      {{"\xC3\n"}, {V::wait}},
      // A CR alone ends a line once some line feed has come.
      {{"http://127.0.0.1:48236/\rrest\n"}, {V::accepted}},
  };
  for (const auto& c : cases) {
    BaseUrlReader r;
    ASSERT_EQ(c.chunks.size(), c.verdicts.size());
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto got = r.feed(c.chunks[i]);
      EXPECT_EQ(got.verdict, c.verdicts[i]) << c.chunks[0] << " chunk " << i;
      if (got.verdict == V::accepted) {
        EXPECT_EQ(got.url, "http://127.0.0.1:48236/");
      }
    }
  }
}

TEST(EngineLaunch, FindsTheEngineInOrder) {
  const fs::path program = "/opt/qm/build/bin/quillmere-desktop";
  const fs::path beside = "/opt/qm/build/bin/quillmere-engine";
  const fs::path elsewhere = "/opt/qm/build/quillmere-engine/quillmere-engine";
  auto with = [](std::set<fs::path> present) {
    return [present](const fs::path& p) { return present.count(p) > 0; };
  };
  EXPECT_EQ(find_engine(program, std::nullopt, with({beside, elsewhere})), beside);
  EXPECT_EQ(find_engine(program, std::nullopt, with({elsewhere})), std::nullopt);
  EXPECT_EQ(find_engine(program, std::nullopt, with({})), std::nullopt);
  // A named engine is the only candidate.
  EXPECT_EQ(find_engine(program, fs::path("/x/engine"), with({"/x/engine", beside})), fs::path("/x/engine"));
  EXPECT_EQ(find_engine(program, fs::path("/x/engine"), with({beside})), std::nullopt);
}

TEST(EngineLaunch, ArgumentsEnvironmentAndSecrets) {
  EXPECT_EQ(engine_arguments(), (std::vector<std::string>{"--port", "0", "--auto-ingest", "--desktop-input"}));
  const auto env = engine_environment(
      {"HOME=/h", "RIRIR_ARAVURUR_EZIZ_IDA=old", "QUILLMERE_ACCESS_TOKEN=old", "PATH=/bin"}, "key", "tok");
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/h", "PATH=/bin", "RIRIR_ARAVURUR_EZIZ_IDA=key",
                                           "QUILLMERE_ACCESS_TOKEN=tok"}));

  std::array<uint8_t, 16> a{};
  for (int i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(0xF0 + i);
  const std::string key = format_read_key(a);
  EXPECT_EQ(key, "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");
  std::array<uint8_t, 16> b = a;
  b[15] = 0;
  EXPECT_NE(format_read_key(b), key);
  std::array<uint8_t, 32> t{};
  t[0] = 0xAB;
  EXPECT_EQ(format_token(t), "ab" + std::string(62, '0'));

  EXPECT_EQ(mask_secret("Open http://x/#token=SECRET in a browser; SECRET", "SECRET"),
            "Open http://x/#token=… in a browser; …");
  EXPECT_EQ(mask_secret("nothing", ""), "nothing");
}
