// The inbox's sequences, the completion, and the pill's texts.
#include <gtest/gtest.h>

#include "live_fixtures.hpp"
#include "quillmere_desktop/core/live_capsule.hpp"
#include "quillmere_desktop/core/live_inbox.hpp"

using namespace quillmere_desktop::core;
using namespace live_fixtures;

namespace {

constexpr int64_t kNow = 10'000'000;

Json session(std::string id, std::string status, uint64_t seq, bool unread, int64_t since = kNow - 1000) {
  Json r = row(std::move(id), std::move(status));
  r["notify_seq"] = seq;
  r["unread"] = unread;
  r["status_since_ms"] = since;
  return r;
}

LiveSnapshotDTO snap(Json rows, int64_t generated = kNow) { return *LiveSnapshotDTO::decode(snapshot(std::move(rows), generated)); }

std::vector<uint64_t> seqs(const std::optional<std::vector<LiveSessionDTO>>& fresh) {
  std::vector<uint64_t> out;
  for (const auto& s : *fresh) out.push_back(s.notify_seq);
  return out;
}

}  // namespace

TEST(LiveInbox, Sequences) {
  LiveInbox inbox;
  // A read session raises the high-water mark; the unread waiting one is fresh.
  auto f = inbox.receive(snap(Json::array({session("a", "idle", 50, false), session("b", "needs_input", 40, true)})));
  EXPECT_EQ(seqs(f), (std::vector<uint64_t>{40}));
  EXPECT_EQ(inbox.last_sequence(), 50u);
  EXPECT_EQ(seqs(inbox.receive(snap(Json::array({session("c", "needs_input", 45, true)})))), std::vector<uint64_t>{});

  // Older snapshots are refused and change nothing.
  EXPECT_EQ(inbox.receive(snap(Json::array({session("d", "needs_input", 99, true)}), kNow - 1)), std::nullopt);
  EXPECT_EQ(inbox.last_sequence(), 50u);
  EXPECT_EQ(inbox.latest()->generated_at_ms, kNow);

  // Fresh ones come sorted; working and idle never are; the edge of "recent" is out.
  f = inbox.receive(snap(Json::array({session("e", "needs_input", 57, true), session("f", "done", 55, true),
                                      session("g", "working", 60, true), session("h", "idle", 61, true),
                                      session("i", "done", 62, true, kNow - 120'000)})));
  EXPECT_EQ(seqs(f), (std::vector<uint64_t>{55, 57}));
  EXPECT_EQ(inbox.last_sequence(), 62u);
  // Same time again: accepted, nothing fresh twice; an empty list keeps the mark.
  EXPECT_EQ(seqs(inbox.receive(snap(Json::array({session("e", "needs_input", 57, true)})))), std::vector<uint64_t>{});
  EXPECT_EQ(seqs(inbox.receive(snap(Json::array()))), std::vector<uint64_t>{});
  EXPECT_EQ(inbox.last_sequence(), 62u);
}

TEST(LiveInbox, Completion) {
  const auto done = dto(session("a", "done", 5, true));
  const auto waiting = dto(session("b", "needs_input", 6, true));
  EXPECT_EQ(LiveCompletion::make({done}, false, false), std::nullopt);
  EXPECT_EQ(LiveCompletion::make({waiting}, true, false), std::nullopt);
  auto c = LiveCompletion::make({waiting, done}, true, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sequences, std::vector<uint64_t>{5});
  EXPECT_TRUE(c->auto_collapse);
  EXPECT_FALSE(LiveCompletion::make({done}, true, true)->auto_collapse);
}

TEST(LiveCapsule, Texts) {
  auto waiting = [](std::string id, int64_t since, std::string agent = "claude_code") {
    Json r = session(std::move(id), "needs_input", 1, true, since);
    r["agent_id"] = agent;
    return r;
  };
  auto working = [](std::string id, std::optional<int64_t> turn, std::string agent = "claude_code") {
    Json r = session(std::move(id), "working", 1, false);
    r["agent_id"] = agent;
    if (turn) r["turn_started_ms"] = *turn;
    else r.erase("turn_started_ms");
    return r;
  };
  auto done = [](std::string id, int64_t turn, int64_t updated, std::string agent = "codex") {
    Json r = session(std::move(id), "done", 1, true, kNow - 1000);
    r["agent_id"] = agent;
    r["turn_started_ms"] = turn;
    r["updated_at_ms"] = updated;
    return r;
  };
  const struct {
    const char* what;
    Json rows;
    LiveCapsule::Tone tone;
    std::optional<std::string> text;
    std::vector<std::string> agents;
  } cases[] = {
      {"nothing", Json::array(), LiveCapsule::Tone::quiet, std::nullopt, {}},
      {"idle only", Json::array({session("a", "idle", 1, true)}), LiveCapsule::Tone::quiet, std::nullopt, {}},
      {"waiting 59.999 s", Json::array({waiting("a", kNow - 59'999)}), LiveCapsule::Tone::waiting, "在等你", {"claude_code"}},
      {"waiting 60 s", Json::array({waiting("a", kNow - 60'000)}), LiveCapsule::Tone::waiting, "等你 1 分钟", {"claude_code"}},
      {"waiting and working, same agent", Json::array({waiting("a", kNow), working("b", 0)}),
       LiveCapsule::Tone::waiting, "在等你", {"claude_code"}},
      {"waiting and recently done", Json::array({waiting("a", kNow), done("b", 1, 2)}), LiveCapsule::Tone::waiting,
       "在等你", {"claude_code", "codex"}},
      {"working, no turn", Json::array({working("a", 0)}), LiveCapsule::Tone::working, "工作中", {"claude_code"}},
      {"working, absent turn", Json::array({working("a", std::nullopt)}), LiveCapsule::Tone::working, "工作中", {"claude_code"}},
      {"working 30 s", Json::array({working("a", kNow - 30'000)}), LiveCapsule::Tone::working, "刚开始", {"claude_code"}},
      {"working 5 min", Json::array({working("a", kNow - 300'000)}), LiveCapsule::Tone::working, "已跑 5 分钟", {"claude_code"}},
      {"two working", Json::array({working("a", 0), working("b", 0, "codex")}), LiveCapsule::Tone::working, "2 个工作中",
       {"claude_code", "codex"}},
      {"working and done", Json::array({working("a", 0), done("b", 1, 2)}), LiveCapsule::Tone::working,
       "1 个工作中 · 1 刚完成", {"claude_code"}},
      {"done, no duration", Json::array({done("a", 5000, 5000)}), LiveCapsule::Tone::done, "刚完成", {"codex"}},
      {"done in 90 s", Json::array({done("a", 5000, 95'000)}), LiveCapsule::Tone::done, "刚完成 · 用时 1 分钟", {"codex"}},
      {"two done", Json::array({done("a", 1, 2), done("b", 1, 2)}), LiveCapsule::Tone::done, "2 个刚完成", {"codex"}},
      {"done at the edge", Json::array({session("a", "done", 1, true, kNow - 120'000)}), LiveCapsule::Tone::quiet,
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto cap = live_capsule(snap(c.rows).sessions, kNow);
    EXPECT_EQ(cap.tone, c.tone) << c.what;
    EXPECT_EQ(cap.text, c.text) << c.what;
    EXPECT_EQ(cap.agents, c.agents) << c.what;
  }

  Json three = Json::array({waiting("a", kNow), waiting("b", kNow), waiting("c", kNow), working("d", 0), working("e", 0)});
  three[0]["detail"] = "要不要删除？";
  three[0]["summary"] = "";
  three[0]["current_tool"] = "Bash";
  const auto cap = live_capsule(snap(three).sessions, kNow);
  EXPECT_EQ(cap.text, "3 个等你");
  EXPECT_EQ(cap.lead_agent_label, "3 个等你 · 2 工作中");
  EXPECT_EQ(cap.lead_title, "要不要删除？");
  EXPECT_EQ(cap.lead_subtitle, "需要你处理 · Bash");
  const auto one = live_capsule(snap(Json::array({waiting("a", kNow)})).sessions, kNow);
  EXPECT_EQ(one.lead_agent_label, "Claude Code 等你");

  // Equality ignores the lead fields.
  LiveCapsule a = cap, b = cap;
  b.lead_agent_label = "other";
  EXPECT_EQ(a, b);
  b.text = "x";
  EXPECT_NE(a, b);
}

TEST(LiveCapsule, SpanActivityColour) {
  EXPECT_EQ(live_span("等你", 30'000), "等你不到 1 分钟");
  EXPECT_EQ(live_span("等你", -5), "等你不到 1 分钟");
  EXPECT_EQ(live_span("等你", 125'000), "等你 2 分钟");
  EXPECT_EQ(live_span("已跑", 3'600'000), "已跑 1 小时");
  EXPECT_EQ(live_span("用时", 3'720'000), "用时 1 小时 2 分钟");
  EXPECT_EQ(live_span("x", 7'200'000), "x 2 小时");

  auto s = dto(session("a", "needs_input", 1, true));
  s.summary = "  ";
  EXPECT_EQ(live_activity(s), "  ");
  s.summary = "";
  EXPECT_EQ(live_activity(s), "需要你处理");
  s.current_tool = "";
  EXPECT_EQ(live_activity(s), "需要你处理");

  const auto c = qm_color(0xAAFFF9EA);
  EXPECT_DOUBLE_EQ(c.red, 1.0);
  EXPECT_DOUBLE_EQ(c.green, 249 / 255.0);
  EXPECT_DOUBLE_EQ(c.blue, 234 / 255.0);
  EXPECT_DOUBLE_EQ(c.alpha, 1.0);
  EXPECT_DOUBLE_EQ(qm_color(0, 0.5).alpha, 0.5);
}
