#include "core_model/redact.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "redact_testing.hpp"

namespace redact = core_model::redact;

namespace {

struct Case {
  std::string name;
  std::string in;
  std::string out;
  std::vector<std::string> rules;  // rule of each hit, in order
};

std::vector<std::string> rules_of(const redact::RedactResponse& resp) {
  std::vector<std::string> out;
  for (const auto& h : resp.hits) out.push_back(h.rule);
  return out;
}

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const redact::RedactResponse resp = redact::redact_text(c.in);
    EXPECT_EQ(resp.original, c.in);
    EXPECT_EQ(resp.redacted, c.out);
    EXPECT_EQ(rules_of(resp), c.rules);
  }
}

const std::string kPat = "ghp_" + std::string(20, 'A');
const std::string k20 = "abcdefghij0123456789";
const std::string k19 = "abcdefghij012345678";

TEST(RedactText, NothingToRedact) {
  check({
      {"empty", "", "", {}},
      {"plain", "hello world, nothing here: 1.2.3.4", "hello world, nothing here: 1.2.3.4", {}},
      {"chinese", "这是一段普通的中文文本。", "这是一段普通的中文文本。", {}},
  });
}

TEST(RedactText, ApiSecretToken) {
  const std::string S = "<REDACTED_SECRET>";
  const std::string T = "api_secret_token";
  check({
      {"openai", "key sk-abcdefghij_-KLMNOP end", "key " + S + " end", {T}},
      {"openai too short", "sk-abcdefghijKLMNO", "sk-abcdefghijKLMNO", {}},
      {"github pat", "token " + kPat, "token " + S, {T}},
      {"github pat glued to a letter", "x" + kPat, "x" + kPat, {}},
      {"github pat glued to a CJK character", "令牌" + kPat, "令牌" + kPat, {}},
      {"github pat too short", "ghp_" + std::string(19, 'A'), "ghp_" + std::string(19, 'A'), {}},
      {"github oauth", "gho_" + std::string(24, 'z') + ".", S + ".", {T}},
      {"slack", "xoxb-1234-abcd-EF", S, {T}},
      {"slack letter outside the set", "xoxz-1234-abcd-EF", "xoxz-1234-abcd-EF", {}},
      {"google", "AIza" + std::string(30, '9'), S, {T}},
      {"bearer 20", "Authorization: Bearer " + k20, "Authorization: " + S, {T}},
      {"bearer tab and newline", "Bearer\t\n" + k20 + "xyz.-_", S, {T}},
      {"bearer 19", "Bearer " + k19, "Bearer " + k19, {}},
      {"bearer lower case", "bearer " + k20, "bearer " + k20, {}},
      {"two tokens in text order", kPat + " and " + kPat, S + " and " + S, {T, T}},
  });
}

TEST(RedactText, HomePaths) {
  const std::string P = "<LOCAL_PATH>";
  check({
      {"colon ends the path", "/Users/me/project/src/main.rs:12", P + ":12", {"macos_home_path"}},
      {"no word boundary needed", "path=/home/me/x", "path=" + P, {"linux_home_path"}},
      {"inside a word", "abc/Users/bob", "abc" + P, {"macos_home_path"}},
      {"after a CJK character", "路径/home/me/a.txt。", "路径" + P, {"linux_home_path"}},
      {"stops at quote and bracket", "open('/Users/a.b/c d')", "open('" + P + " d')",
       {"macos_home_path"}},
      {"stops at closing bracket", "[/home/x/y]", "[" + P + "]", {"linux_home_path"}},
      {"user part needed", "/Users/ then", "/Users/ then", {}},
      {"email inside a path is part of the path", "/home/u/a@b.com/x", P, {"linux_home_path"}},
  });
}

TEST(RedactText, EmailAddresses) {
  check({
      {"two addresses in text order after earlier rules",
       "a.b@example.com wrote to /Users/me and c+d@mail.example.org",
       "<EMAIL> wrote to <LOCAL_PATH> and <EMAIL>", {"macos_home_path", "email", "email"}},
      {"one-letter top level", "x@y.z", "x@y.z", {}},
      {"after a CJK character", "邮箱a@b.com", "邮箱a@b.com", {}},
  });
}

TEST(RedactText, PrivateAddresses) {
  const std::string I = "<INTERNAL_IP>";
  const std::string R = "private_ip_port";
  check({
      {"port goes with the address", "at 10.0.0.5:8080 now", "at " + I + " now", {R}},
      {"192.168", "192.168.1.20", I, {R}},
      {"172.16-31", "172.16.0.1 172.31.255.255", I + " " + I, {R, R}},
      {"172.15 is public", "172.15.0.1", "172.15.0.1", {}},
      {"172.32 is public", "172.32.0.1", "172.32.0.1", {}},
      {"public address", "8.8.8.8", "8.8.8.8", {}},
      {"one-digit port is not taken", "10.1.2.3:8", I + ":8", {R}},
      {"octets are not range-checked", "10.999.999.999", I, {R}},
      {"after a CJK character", "地址10.0.0.5", "地址10.0.0.5", {}},
  });
}

TEST(RedactText, SessionIds) {
  const std::string S = "<SESSION_ID>";
  check({
      {"lower case", "id 123e4567-e89b-12d3-a456-426614174000.", "id " + S + ".",
       {"uuid_session_id"}},
      {"upper case", "123E4567-E89B-12D3-A456-426614174000", S, {"uuid_session_id"}},
      {"glued to a word", "x123e4567-e89b-12d3-a456-426614174000",
       "x123e4567-e89b-12d3-a456-426614174000", {}},
      {"after a CJK character", "会话123e4567-e89b-12d3-a456-426614174000",
       "会话123e4567-e89b-12d3-a456-426614174000", {}},
  });
}

TEST(RedactText, HitsRecordTheMatchedTextAndReplacement) {
  const auto resp = redact::redact_text("mail a@b.io, key " + kPat);
  ASSERT_EQ(resp.hits.size(), 2u);
  EXPECT_EQ(resp.hits[0].rule, "api_secret_token");
  EXPECT_EQ(resp.hits[0].matched, kPat);
  EXPECT_EQ(resp.hits[0].replacement, "<REDACTED_SECRET>");
  EXPECT_EQ(resp.hits[1].rule, "email");
  EXPECT_EQ(resp.hits[1].matched, "a@b.io");
  EXPECT_EQ(resp.hits[1].replacement, "<EMAIL>");
}

TEST(RedactText, ReplacementIsLiteral) {
  // "$1" or "\\0" in the text around a match are copied, never expanded.
  check({{"dollar", "$1 a@b.io $0 \\1", "$1 <EMAIL> $0 \\1", {"email"}}});
}

TEST(RedactText, InvalidUtf8IsCopiedThrough) {
  check({
      {"invalid around a match", "\xFF" "10.0.0.1\xFE", "\xFF<INTERNAL_IP>\xFE", {"private_ip_port"}},
      {"invalid only", "\xC0\x80\xE4\xB8", "\xC0\x80\xE4\xB8", {}},
      // Matches never span an invalid byte, so it ends the path.
      {"invalid byte ends a path", "/home/a/\xFF" "b c", "<LOCAL_PATH>/\xFF" "b c",
       {"linux_home_path"}},
      {"invalid byte ends a token", "ghp_" + std::string(20, 'A') + "\xFF", "<REDACTED_SECRET>\xFF",
       {"api_secret_token"}},
      {"invalid byte splits a token", "ghp_" + std::string(10, 'A') + "\xFF" + std::string(10, 'A'),
       "ghp_" + std::string(10, 'A') + "\xFF" + std::string(10, 'A'), {}},
  });
}

TEST(RedactText, HugeTextKeepsEveryByteOutsideMatches) {
  // 2 MB of lines with one secret each, plus invalid bytes.
  const std::string line = "log \xFF line 10.0.0.7 ok 中文\n";
  std::string text;
  while (text.size() < 2u * 1024 * 1024) text += line;
  const auto resp = redact::redact_text(text);
  const std::size_t lines = text.size() / line.size();
  EXPECT_EQ(resp.hits.size(), lines);
  std::string expected;
  for (std::size_t i = 0; i < lines; ++i) expected += "log \xFF line <INTERNAL_IP> ok 中文\n";
  EXPECT_EQ(resp.redacted, expected);
}

TEST(RedactText, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&out, t] {
      for (int i = 0; i < 50; ++i) out[t] = redact::redact_text("x a@b.io 10.0.0.1 " + kPat).redacted;
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& s : out) EXPECT_EQ(s, "x <EMAIL> <INTERNAL_IP> <REDACTED_SECRET>");
}

struct MemoryCase {
  std::string name, in, out;
};

TEST(RedactMemory, UrlsAndSecretAssignmentsThenTheSixRules) {
  const MemoryCase cases[] = {
      {"password with equals", "password=hunter2 next", "[REDACTED] next"},
      {"spaces around the colon", "API_KEY :  abc123,rest", "[REDACTED],rest"},
      {"double-quoted value with its quotes", "\"secret\": \"a b c\" tail", "[REDACTED] tail"},
      {"single-quoted value", "token='x y';", "[REDACTED];"},
      {"key word inside a longer word is no key", "mytoken=abc", "mytoken=abc"},
      {"url with query up to white space", "see https://x.io/a?b=1&c=2 now", "see [REDACTED] now"},
      {"url with credentials", "HTTP://user:pw@host/x>", "[REDACTED]>"},
      {"url with fragment stops at a quote", "'http://h/p#f'", "'[REDACTED]'"},
      {"plain url stays", "https://example.com/docs/page", "https://example.com/docs/page"},
      {"ip still replaced by the second step", "password=x at 192.168.0.9",
       "[REDACTED] at <INTERNAL_IP>"},
      {"invalid bytes copied through", "\xFF passwd: v \xFE", "\xFF [REDACTED] \xFE"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::redact_memory(c.in), c.out) << c.name;
}

TEST(RedactMemory, HugeText) {
  std::string text;
  while (text.size() < 2u * 1024 * 1024) text += "token=abc \xFF plain words ";
  const std::string out = redact::redact_memory(text);
  EXPECT_EQ(out.find("token=abc"), std::string::npos);
  EXPECT_NE(out.find("[REDACTED] \xFF plain words"), std::string::npos);
}

TEST(RedactJson, KeysInDeclaredOrder) {
  const auto resp = redact::redact_text("a@b.io");
  EXPECT_EQ(redact::to_json(resp).dump(),
            R"({"original":"a@b.io","redacted":"<EMAIL>","hits":[{"rule":"email","matched":"a@b.io","replacement":"<EMAIL>"}]})");
  EXPECT_EQ(redact::to_json(redact::redact_text("x")).dump(), R"({"original":"x","redacted":"x","hits":[]})");
}

TEST(RedactJson, InvalidBytesBecomeReplacementCharacters) {
  // Dumping must not throw: JSON text carries U+FFFD for invalid bytes.
  const auto j = redact::to_json(redact::redact_text("\xFF"));
  EXPECT_EQ(j.dump(), "{\"original\":\"\xEF\xBF\xBD\",\"redacted\":\"\xEF\xBF\xBD\",\"hits\":[]}");
}

}  // namespace

namespace {

// Real Claude Code transcripts: every line comes out without its home
// folder, and the hits account for every changed byte.
TEST(RedactText, RealTranscripts) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(QM_TEST_DIR) / "../../testdata/agents/claude-code/home/.claude/projects";
  ASSERT_TRUE(fs::exists(dir)) << dir;
  std::size_t lines = 0, paths = 0, ids = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line); ++lines) {
      const auto resp = redact::redact_text(line);
      EXPECT_EQ(resp.redacted.find("/home/alice"), std::string::npos) << resp.redacted;
      for (const auto& h : resp.hits) {
        paths += h.rule == "linux_home_path";
        ids += h.rule == "uuid_session_id";
      }
      // Every hit's text was removed exactly once; the rest is unchanged.
      std::size_t removed = 0, added = 0;
      for (const auto& h : resp.hits) removed += h.matched.size(), added += h.replacement.size();
      EXPECT_EQ(resp.redacted.size() + removed, line.size() + added);
    }
  }
  EXPECT_GT(lines, 0u);
  EXPECT_GT(paths, 0u);
  EXPECT_GT(ids, 0u);
}

}  // namespace

namespace {

// A match that fails part way (a resource limit in production) must not let
// the rest of the text out unredacted: what was not scanned is replaced as a
// whole, earlier matches stay, and one line goes to stderr.
TEST(RedactText, FailedMatchReplacesTheUnscannedRest) {
  namespace rt = core_model::redact::testing;
  const std::string S = "<REDACTED_SECRET>";
  const std::string U(redact::kUnscannedPlaceholder);
  // The secret rule's scans start at 0, then after each secret (24, 56);
  // the one from 56 fails, so " 10.0.0.1" is never scanned.
  const std::string text = kPat + " a@b.io " + kPat + " 10.0.0.1";
  testing::internal::CaptureStderr();
  const auto resp = rt::redact_text_failing_from(text, 30);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(resp.original, text);
  EXPECT_EQ(resp.redacted, S + " <EMAIL> " + S + U);
  EXPECT_EQ(rules_of(resp), (std::vector<std::string>{"api_secret_token", "api_secret_token", "email"}));
  EXPECT_NE(err.find("redact: rule api_secret_token stopped at byte 56"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  EXPECT_EQ(rt::redact_text_failing_from("a@b.io", 0).redacted, U);
  (void)testing::internal::GetCapturedStderr();
}

TEST(RedactMemory, FailedMatchReplacesTheUnscannedRest) {
  namespace rt = core_model::redact::testing;
  testing::internal::CaptureStderr();
  const std::string out = rt::redact_memory_failing_from("password=a and token=b", 10);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[REDACTED]" + std::string(redact::kUnscannedPlaceholder));
  EXPECT_NE(err.find("redact: rule memory stopped at byte 10"), std::string::npos) << err;
}

}  // namespace
