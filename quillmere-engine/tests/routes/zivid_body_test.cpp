// The session trace written straight into text against the generic JSON
// document's dump of the same trace, byte for byte.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "routes/zivid_body.hpp"

namespace {

namespace ct = core_model::types;
namespace zv = core_store::zivid;
using quillmere_engine::routes::sessions::write_zivid_json;

// Default dump() is compact, leaves non-ASCII unescaped and throws on invalid UTF-8.
// nlohmann::json keeps object keys sorted, so the writer matches only if it emits members in that
// same order.
std::string tree_dump(const zv::SessionZivid& z) { return nlohmann::json(zv::to_json(z)).dump(); }

std::string written(const zv::SessionZivid& z) {
  std::string out = "prefix:";  // appends to what is there
  write_zivid_json(out, z);
  EXPECT_EQ(out.rfind("prefix:", 0), 0u);
  return out.substr(7);
}

zv::ZividMessage message(std::string id, std::string text, std::string kind) {
  return zv::ZividMessage{std::move(id), 7, -3, std::move(text), std::move(kind)};
}

TEST(ZividBody, EveryMemberAndAwkwardText) {
  zv::SessionZivid z;
  EXPECT_EQ(written(z), tree_dump(z));  // empty lists, null ending and focus

  z.dir = "~/src/\"quoted\" \\ back";
  z.ending = message("e-end", "结束了 \xF0\x9F\x98\x80 tab\there\nnew line \x01\x1f\x7f", "say");
  z.rows = std::numeric_limits<int64_t>::max();
  // The minimum has no positive int64_t counterpart, so formatting it by negating first would
  // overflow.
  z.active_ms = std::numeric_limits<int64_t>::min();
  z.idle_cap_min = 0;
  z.kinds = {{"read", 3}, {"edit", 1}};
  z.focus_row = 0;
  zv::ZividTurn t;
  // dump() leaves the slash, angle brackets and ampersand unescaped, so HTML-style escaping in the
  // writer would break equality.
  t.ask = message("e1", "第 1 句：</script> & <b>", "first");
  t.from = 1;
  t.to = -1;
  t.start_ms = 1767000000000;
  t.end_ms = 1767000001000;
  t.active_secs = 42;
  t.first_row = 3;
  t.rows = 9;
  t.more = 2;
  t.calls = 5;
  t.kinds = {{"verify", 5}};
  t.errors = 1;
  t.interrupted = true;
  zv::ZividItem say;
  say.kind = "say";
  say.n = 1;
  say.text = "";
  say.event_id = "e2";
  zv::ZividItem tool;
  tool.kind = "verify";
  tool.n = 4;
  tool.errors = 2;
  tool.from = 10;
  tool.to = 20;
  tool.first_row = 4;
  tool.rows = 6;
  tool.tools = {"Bash", "mcp__x__y", "\"odd\""};
  tool.text = "~/a b/c.rs";
  tool.event_id = "e3";
  t.items = {say, tool};
  // The first turn sets ask but no reply, and the second sets reply but no ask, so both messages
  // are compared set and unset.
  z.turns = {t, zv::ZividTurn{}};
  z.turns[1].reply = message("e9", "好", "say");
  z.overview.resize(zv::kOverviewSlices);
  z.overview[5] = zv::ZividBucket{"edit", 3, 1, 2, 1, {}};
  EXPECT_EQ(written(z), tree_dump(z));
}

TEST(ZividBody, TraceOfAWalkedSession) {
  std::vector<ct::EventCore> events;
  auto add = [&](ct::EventKind kind, std::string summary, std::optional<std::string> tool = std::nullopt,
                 bool error = false) {
    ct::EventCore e;
    // Taken before push_back, size() is the new event's index, so id and seq agree: the first
    // event is e0 with seq 0.
    e.event_id = "e" + std::to_string(events.size());
    e.seq = static_cast<int64_t>(events.size());
    e.ts_ms = 1767000000000 + e.seq * 7000;
    e.kind = kind;
    e.short_summary = std::move(summary);
    e.tool_name = std::move(tool);
    e.is_error = error;
    events.push_back(std::move(e));
  };
  // Five events per pass plus an interruption at 0, 50, up to 250 make 1506. Pass 0 takes e0 to
  // e5, so pass 7 takes e36 to e40, and the e40 passed below is its assistant event.
  for (int i = 0; i < 300; ++i) {
    add(ct::EventKind::user, "第 " + std::to_string(i) + " 句：把文件读一遍 \"再说\"");
    add(ct::EventKind::tool_call, "Read /tmp/f" + std::to_string(i) + ".rs", "Read");
    add(ct::EventKind::tool_result, "ok", "Read", i % 7 == 0);
    add(ct::EventKind::tool_call, "Bash cargo test", "Bash");
    if (i % 50 == 0) add(ct::EventKind::system, "[Request interrupted by user]");
    add(ct::EventKind::assistant, "第 " + std::to_string(i) + " 个文件读完了\n下一步");
  }
  const auto z = zv::build_zivid_from_events(events, std::string("/home/me/src"), zv::ClassifierContext{},
                                             std::string_view("第 299 个文件读完了 下一步"), std::string_view("e40"));
  // One turn per user event; stopping here keeps the comparison from passing on a trace with too
  // few turns.
  ASSERT_EQ(z.turns.size(), 300u);
  EXPECT_EQ(written(z), tree_dump(z));
}

TEST(ZividBody, TextThatIsNotUtf8ThrowsLikeTheDocument) {
  zv::SessionZivid z;
  // \xC3 opens a two-byte sequence, but \x28 is a plain parenthesis and not a continuation byte.
  z.dir = "bad \xC3\x28 byte";
  EXPECT_THROW(tree_dump(z), nlohmann::json::type_error);
  std::string out;
  EXPECT_THROW(write_zivid_json(out, z), nlohmann::json::type_error);
}

}  // namespace
