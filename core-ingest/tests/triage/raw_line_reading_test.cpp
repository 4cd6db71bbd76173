// Reading of raw lines during tool-result rewriting, and the lowercase fast
// paths of triage: both must give what the plain reading would.
#include <gtest/gtest.h>

#include "core_ingest/parsers/mod.hpp"
#include "core_ingest/triage.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::parsers;
using core_model::types::EventKind;

using ingest_test::rules;

// Lines the fast JSON reader refuses but the general one accepts keep their
// meaning: a number beyond 64 bits, a byte order mark, a NUL after the value,
// deep nesting; a repeated key reads as its last value.
TEST(RawLineReading, LinesOnlyTheGeneralReaderAcceptsStillPairCalls) {
  ingest_test::TempDir d;
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  const std::vector<std::pair<std::string, std::string>> lines = {
      {R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls   -la"},"n":123456789012345678901234567890})",
       "\xEF\xBB\xBF" R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})"},
      {R"({"type":"tool_use","id":"x","id":"t2","name":"Read","input":{"file_path":"/a/b.py"}})",
       std::string(R"({"tool_use_id":"t2"})") + '\0'},
      {R"({"type":"tool_use","id":"t3","name":"Grep","input":{"pattern":"foo"},"deep":)" + deep + "}",
       R"({"tool_use_id":"t3"})"},
  };
  std::string text;
  std::vector<EventCore> events;
  int64_t seq = 0;
  for (const auto& [call, result] : lines) {
    for (const auto& [line, kind] : {std::pair{call, EventKind::tool_call}, std::pair{result, EventKind::tool_result}}) {
      EventCore e;
      e.kind = kind;
      e.seq = ++seq;
      e.short_summary = "s" + std::to_string(seq);
      e.pointer.byte_offset = text.size();
      e.pointer.byte_len = static_cast<uint32_t>(line.size() + 1);
      events.push_back(e);
      text += line + "\n";
    }
  }
  ingest_test::write_file(d / "s.jsonl", text);
  const std::string path = (d / "s.jsonl").string();
  auto b = finalize_session_batch(
      {.session_id = "claude:x", .agent_id = "claude-code", .source_path = path, .events = events}, rules());
  ASSERT_EQ(b.events.size(), 6u);
  EXPECT_TRUE(b.events[1].short_summary.starts_with("ok | call=t1 | target=Bash ls -la | hash="))
      << b.events[1].short_summary;
  EXPECT_TRUE(b.events[3].short_summary.starts_with("ok | call=t2 | target=Read /a/b.py | hash="))
      << b.events[3].short_summary;
  EXPECT_TRUE(b.events[5].short_summary.starts_with("ok | call=t3 | target=Grep foo | hash="))
      << b.events[5].short_summary;
}

// The comparisons skip the lowercase copy unless the text holds one of the two
// characters that lower-case to ASCII (U+0130, U+212A KELVIN SIGN).
TEST(LowercaseFastPaths, AgreeWithTheLowercaseCopy) {
  using namespace core_ingest::triage;
  EXPECT_TRUE(is_automated_prompt("HEARTBEAT CHECK for the nightly job"));
  EXPECT_TRUE(is_automated_prompt("Heartbeat chec\u212A for the nightly job"));  // Kelvin sign lowers to k
  EXPECT_FALSE(is_automated_prompt("Heartbeat chec\u0138 for the nightly job"));
  EXPECT_TRUE(is_automated_prompt("Tool Loaded."));
  EXPECT_FALSE(is_automated_prompt("Tool Loaded.\u00A0x"));
  EXPECT_TRUE(is_automated_prompt("[CRON] run \u212A"));
  EXPECT_FALSE(is_automated_prompt("\u0130[cron] run"));
  EXPECT_TRUE(looks_like_error("Command failed: EXIT CODE: 2"));
  EXPECT_FALSE(looks_like_error("Command failed\nProcess EXITED WITH CODE 0"));
  EXPECT_FALSE(looks_like_error("fatal: x \u212A exit code 0"));
  EXPECT_EQ(clean_user_text("Task From The Coordinator: do it", 100), "");
  EXPECT_EQ(clean_user_text("Task From The Coordinator\u212A: do it", 100), "");
  EXPECT_EQ(clean_user_text("Tas\u212A from the coordinator: do it", 100), "");
  EXPECT_EQ(clean_user_text("Ta\u0130k from the coordinator", 100), "Ta\u0130k from the coordinator");
}

}  // namespace
