// Workshop command parsing and the lines written to the engine.
#include <gtest/gtest.h>

#include "quillmere_desktop/core/workshop_command.hpp"

using namespace quillmere_desktop::core;
using Source = WorkshopCommand::Source;

namespace {
// Sixty-four lower-case letters is a form the parser takes; the table below refuses 63, 65 and
// upper case.
const std::string kKey(64, 'a');
// Returned by value, so each table row can spoil its own copy without touching the others.
Json accept_body() { return Json{{"cmd", "accept"}, {"session_id", "claude:1"}, {"completion_key", kKey}}; }
Json deliver_body() {
  return Json{{"cmd", "deliver"}, {"session_id", "codex:1"}, {"turn_started_ms", 1700}, {"mode", "queue"}, {"text", "继续"}};
}
}  // namespace

// Most rows start from a body that parses and change one field, so a wrong result points at that
// field. Accept is refused from the HUD though deliver is taken from there. A double passes as the
// turn if it is whole and fits: 1700.0 does, 1.5 does not, and 2^63 is one past the largest signed
// 64-bit integer. The text limit shows at 3000 against 3001 bytes; 1000 hanzi at three UTF-8 bytes
// each just fit. Mode must be present, but an unfamiliar value still parses.
TEST(WorkshopCommand, Parsing) {
  const struct {
    const char* what;
    Json body;
    Source source;
    bool ok;
  } cases[] = {
      {"accept from main", accept_body(), Source::main, true},
      {"accept from the HUD", accept_body(), Source::hud, false},
      {"deliver from the draft page", deliver_body(), Source::draft, false},
      {"deliver from the HUD", deliver_body(), Source::hud, true},
      {"empty body", Json::object(), Source::main, false},
      {"session of spaces", [] { auto b = accept_body(); b["session_id"] = "   "; return b; }(), Source::main, false},
      {"session with NUL", [] { auto b = accept_body(); b["session_id"] = std::string("a\0b", 3); return b; }(), Source::main, false},
      {"key of 63", [] { auto b = accept_body(); b["completion_key"] = std::string(63, 'a'); return b; }(), Source::main, false},
      {"key of 65", [] { auto b = accept_body(); b["completion_key"] = std::string(65, 'a'); return b; }(), Source::main, false},
      {"key upper case", [] { auto b = accept_body(); b["completion_key"] = std::string(64, 'A'); return b; }(), Source::main, false},
      {"cmd case", [] { auto b = accept_body(); b["cmd"] = "Accept"; return b; }(), Source::main, false},
      {"turn true", [] { auto b = deliver_body(); b["turn_started_ms"] = true; return b; }(), Source::main, false},
      {"turn 0", [] { auto b = deliver_body(); b["turn_started_ms"] = 0; return b; }(), Source::main, false},
      {"turn -5", [] { auto b = deliver_body(); b["turn_started_ms"] = -5; return b; }(), Source::main, false},
      {"turn 1.5", [] { auto b = deliver_body(); b["turn_started_ms"] = 1.5; return b; }(), Source::main, false},
      {"turn 1700.0", [] { auto b = deliver_body(); b["turn_started_ms"] = 1700.0; return b; }(), Source::main, true},
      {"turn 2^63", [] { auto b = deliver_body(); b["turn_started_ms"] = 9223372036854775808.0; return b; }(), Source::main, false},
      {"no mode", [] { auto b = deliver_body(); b.erase("mode"); return b; }(), Source::main, false},
      {"odd mode", [] { auto b = deliver_body(); b["mode"] = "fax"; return b; }(), Source::main, true},
      {"text of blanks", [] { auto b = deliver_body(); b["text"] = " \n\t"; return b; }(), Source::main, false},
      {"text 3000 bytes", [] { auto b = deliver_body(); b["text"] = std::string(3000, 'x'); return b; }(), Source::main, true},
      {"text 3001 bytes", [] { auto b = deliver_body(); b["text"] = std::string(3001, 'x'); return b; }(), Source::main, false},
      {"text 1000 hanzi", [] { auto b = deliver_body(); std::string t; for (int i = 0; i < 1000; ++i) t += "字"; b["text"] = t; return b; }(), Source::main, true},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkshopCommand::parse(c.body, c.source).has_value(), c.ok) << c.what;

  // A session id of spaces alone is refused, yet spaces around a real one are kept: parsing checks
  // the id without trimming it.
  auto b = accept_body();
  b["session_id"] = "  claude:1 ";
  const auto cmd = WorkshopCommand::parse(b, Source::main);
  EXPECT_EQ(std::get<WorkshopCommand::Accept>(cmd->value).session_id, "  claude:1 ");
}

TEST(WorkshopCommand, Lines) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The parse result is dereferenced unchecked, so the body has to be one that parses.
  auto accept = WorkshopCommand::parse(accept_body(), Source::main)->line(id);
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->back(), '\n');
  const Json a = Json::parse(*accept);
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(a, (Json{{"kind", "accept"}, {"request_id", id}, {"session_id", "claude:1"}, {"completion_key", kKey}}));

  // Line breaks and a control character inside the text must leave as JSON escapes, since a raw
  // line feed would cut the command in two.
  auto body = deliver_body();
  body["text"] = "第一行\n第二行\r\n\x01";
  auto deliver = WorkshopCommand::parse(body, Source::main)->line(id);
  ASSERT_TRUE(deliver);
  EXPECT_EQ(deliver->find('\n'), deliver->size() - 1);  // one line feed, at the end
  // This holds only while no value in the body or the id contains a space itself.
  EXPECT_EQ(deliver->find(' '), std::string::npos);     // compact
  const Json d = Json::parse(*deliver);
  // The count catches an extra member that the checks by name would miss.
  EXPECT_EQ(d.size(), 5u);
  EXPECT_FALSE(d.contains("kind"));
  EXPECT_TRUE(d["turn_started_ms"].is_number_integer());
  EXPECT_EQ(d["text"], "第一行\n第二行\r\n\x01");

  // Built directly, past the parser: the byte 0xFF never occurs in valid UTF-8, and line answers
  // with no value instead of a broken line.
  WorkshopCommand bad{WorkshopCommand::Deliver{"s", 1, "queue", "\xff"}};
  EXPECT_FALSE(bad.line(id));

  WorkshopReceipt r{"a", "sent", 5};
  EXPECT_EQ(WorkshopReceipt::decode(r.encode()), r);
}
