// Strict decoding of the live snapshot and the lookups built on it.
#include <gtest/gtest.h>

#include "live_fixtures.hpp"

using namespace quillmere_desktop::core;
using namespace live_fixtures;

// Each case changes the second of two rows, so a false result means one bad row rejects the
// snapshot even though the row before it decodes. The table separates three rules: summary must be
// present and not null, directory and receipt may be null, and a value that is present must have
// the right type. A receipt that is an object must also be whole, so one without at_ms fails.
// Unknown keys are ignored.
TEST(LiveRecords, DecodeFailuresFailTheWholeSnapshot) {
  const struct {
    const char* what;
    std::function<void(Json&)> change;
    bool ok;
  } cases[] = {
      {"complete", [](Json&) {}, true},
      {"no summary", [](Json& r) { r.erase("summary"); }, false},
      {"summary null", [](Json& r) { r["summary"] = nullptr; }, false},
      {"directory null", [](Json& r) { r["directory"] = nullptr; }, true},
      {"directory missing", [](Json& r) { r.erase("directory"); }, true},
      {"directory a number", [](Json& r) { r["directory"] = 5; }, false},
      {"extra key", [](Json& r) { r["new_thing"] = "x"; }, true},
      {"notify_seq -1", [](Json& r) { r["notify_seq"] = -1; }, false},
      {"step_count 2.5", [](Json& r) { r["step_count"] = 2.5; }, false},
      {"unread as text", [](Json& r) { r["unread"] = "true"; }, false},
      {"receipt complete", [](Json& r) { r["receipt"] = {{"request_id", "a"}, {"status", "sent"}, {"at_ms", 5}}; }, true},
      {"receipt null", [](Json& r) { r["receipt"] = nullptr; }, true},
      {"receipt without at_ms", [](Json& r) { r["receipt"] = {{"request_id", "a"}, {"status", "sent"}}; }, false},
      {"receipt at_ms as text", [](Json& r) { r["receipt"] = {{"request_id", "a"}, {"status", "s"}, {"at_ms", "5"}}; }, false},
      {"delivery of numbers", [](Json& r) { r["delivery"] = Json::array({1}); }, false},
  };
  for (const auto& c : cases) {
    Json r = row();
    c.change(r);
    EXPECT_EQ(LiveSnapshotDTO::decode(snapshot(Json::array({row("claude:0"), r}))).has_value(), c.ok) << c.what;
  }
  // At the top level generated_at_ms is required, while scanned_at_ms may be absent and
  // unavailable may be null.
  Json s = snapshot();
  s.erase("generated_at_ms");
  EXPECT_FALSE(LiveSnapshotDTO::decode(s));
  Json t = snapshot();
  t.erase("scanned_at_ms");
  t["unavailable"] = nullptr;
  EXPECT_TRUE(LiveSnapshotDTO::decode(t));
  EXPECT_FALSE(LiveSnapshotDTO::decode_text("{\"generated_at_ms\":1,\"generated_at_ms\":2}"));
  // Text after the JSON value fails the decode, but a trailing newline is accepted.
  EXPECT_FALSE(LiveSnapshotDTO::decode_text(snapshot().dump() + " x"));
  EXPECT_TRUE(LiveSnapshotDTO::decode_text(snapshot().dump() + "\n"));
}

// The input has one absent field (surface), one null field (directory) and one unknown key. The
// first two both become empty optionals, so neither is written back, not even as null, and the
// unknown key is dropped on decoding.
TEST(LiveRecords, EncodingLeavesAbsentOptionalsOut) {
  Json r = row();
  r["new_thing"] = 1;
  r.erase("surface");
  r["directory"] = nullptr;
  const Json out = dto(r).encode();
  EXPECT_FALSE(out.contains("surface"));
  EXPECT_FALSE(out.contains("directory"));
  EXPECT_FALSE(out.contains("new_thing"));
  EXPECT_EQ(out["notify_seq"], 1);
  // What is encoded decodes to the same record.
  EXPECT_EQ(LiveSessionDTO::decode(out), dto(r));
  // The same holds for a whole snapshot: decoding, encoding and decoding again gives an equal
  // value.
  auto snap = *LiveSnapshotDTO::decode(snapshot(Json::array({r})));
  EXPECT_EQ(LiveSnapshotDTO::decode(snap.encode()), snap);
}

// A detail of only spaces, tabs and newlines counts as none, and the headline falls back to the
// same text the plain row gives. A detail with real text wins and is trimmed at both ends.
TEST(LiveRecords, HeadlineAndTurnDuration) {
  Json r = row();
  EXPECT_EQ(dto(r).headline(), "invoice-tool");
  r["detail"] = " \n\t ";
  EXPECT_EQ(dto(r).headline(), "invoice-tool");
  r["detail"] = "  等待批准  ";
  EXPECT_EQ(dto(r).headline(), "等待批准");

  EXPECT_EQ(dto(row()).turn_duration(), 3000);
  r = row();
  // A start equal to updated_at_ms gives no duration instead of 0. A start of 0 and a missing
  // start give none either, so callers must handle the empty optional.
  r["turn_started_ms"] = r["updated_at_ms"];
  EXPECT_EQ(dto(r).turn_duration(), std::nullopt);
  r["turn_started_ms"] = 0;
  EXPECT_EQ(dto(r).turn_duration(), std::nullopt);
  r.erase("turn_started_ms");
  EXPECT_EQ(dto(r).turn_duration(), std::nullopt);
}

// The window is 120,000 ms and its far end is excluded. With now at 10,000,000, recent_since is
// 9,880,000: the row whose status began exactly then is not counted, and the one from 9,880,001
// is. Both rows are done and unread, so only the time tells them apart.
TEST(LiveRecords, RecentDoneCountIsStrict) {
  const int64_t now = 10'000'000;
  Json edge = row("a", "done"), inside = row("b", "done");
  edge["unread"] = inside["unread"] = true;
  edge["status_since_ms"] = now - 120'000;
  inside["status_since_ms"] = now - 119'999;
  auto snap = *LiveSnapshotDTO::decode(snapshot(Json::array({edge, inside}), now));
  EXPECT_EQ(snap.recent_done_count(), 1);
  EXPECT_EQ(snap.recent_since(), now - 120'000);
}

// The identity written into a notification is what later finds the session again. The lookup
// returns the session only while the row still agrees with that identity, so a notification from
// an earlier state leads nowhere.
TEST(LiveRecords, NotificationTarget) {
  Json r = row("claude:1", "needs_input");
  r["notify_seq"] = 7;
  const auto s = dto(r);
  auto snap = *LiveSnapshotDTO::decode(snapshot(Json::array({r})));
  const Json info = s.notification_identity();
  EXPECT_EQ(info, (Json{{"session_id", "claude:1"}, {"agent_id", "claude_code"}, {"sequence", 7},
                        {"status_since_ms", 4000}, {"turn_started_ms", 2000}}));
  EXPECT_EQ(snap.notification_target(info), s);

  // Each case changes the stored identity, the row, or both. In the notify_seq 0 case both sides
  // are set to 0 and still agree, which shows that 0 itself is refused. The text "7" is not
  // converted to the number 7.
  const struct {
    const char* what;
    std::function<void(Json& info, Json& row)> change;
  } misses[] = {
      {"other agent", [](Json& i, Json&) { i["agent_id"] = "codex"; }},
      {"sequence moved on", [](Json& i, Json&) { i["sequence"] = 8; }},
      {"sequence as text", [](Json& i, Json&) { i["sequence"] = "7"; }},
      {"status changed", [](Json&, Json& r) { r["status"] = "working"; }},
      {"notify_seq 0", [](Json& i, Json& r) { r["notify_seq"] = 0; i["sequence"] = 0; }},
      {"no session_id", [](Json& i, Json&) { i.erase("session_id"); }},
      {"other status_since", [](Json& i, Json&) { i["status_since_ms"] = 1; }},
  };
  for (const auto& m : misses) {
    Json i = info, rr = r;
    m.change(i, rr);
    auto sn = *LiveSnapshotDTO::decode(snapshot(Json::array({rr})));
    EXPECT_EQ(sn.notification_target(i), std::nullopt) << m.what;
  }
  // A duplicated id finds nothing.
  auto dup = *LiveSnapshotDTO::decode(snapshot(Json::array({r, r})));
  // Both rows match the identity fully, yet neither is picked: the id must be unique in the
  // snapshot.
  EXPECT_EQ(dup.notification_target(info), std::nullopt);
  // 0 in the notification matches an absent turn start.
  Json no_turn = r;
  no_turn.erase("turn_started_ms");
  Json i0 = info;
  i0["turn_started_ms"] = 0;
  EXPECT_TRUE(LiveSnapshotDTO::decode(snapshot(Json::array({no_turn})))->notification_target(i0));
}

// Both ages sit exactly on their limits: the scan is 20,000 ms old and the session was updated
// 180,000 ms ago, and this is still accepted. One millisecond later the target is gone.
TEST(LiveRecords, WorkshopTarget) {
  const int64_t now = 10'000'000;
  Json r = row("codex:1", "working");
  r["delivery"] = Json::array({"queue", "steer"});
  r["turn_started_ms"] = 2000;
  r["updated_at_ms"] = now - 180'000;
  auto snap = *LiveSnapshotDTO::decode(snapshot(Json::array({r}), now));
  snap.scanned_at_ms = now - 20'000;
  EXPECT_TRUE(snap.workshop_target("codex:1", 2000, "steer", now));
  // One condition is broken at a time: hook is not in the delivery list, 2001 is not the running
  // turn's start, and codex:2 is not in the snapshot.
  EXPECT_FALSE(snap.workshop_target("codex:1", 2000, "hook", now));
  EXPECT_FALSE(snap.workshop_target("codex:1", 2001, "queue", now));
  EXPECT_FALSE(snap.workshop_target("codex:2", 2000, "queue", now));
  EXPECT_FALSE(snap.workshop_target("codex:1", 2000, "queue", now + 1));  // scan and session too old
  // Without a scan time the age of the data is unknown, so nothing is found even for a matching
  // session.
  snap.scanned_at_ms.reset();
  EXPECT_FALSE(snap.workshop_target("codex:1", 2000, "queue", now));

  // The check on the session itself takes no clock, only the turn start and the delivery name,
  // which is compared with case. A stored start of 0 is refused even when the caller also passes
  // 0, so two unset values do not count as the same turn.
  auto s = dto(r);
  EXPECT_TRUE(s.accepts_workshop_message(2000, "queue"));
  EXPECT_FALSE(s.accepts_workshop_message(2000, "Queue"));
  s.turn_started_ms = 0;
  EXPECT_FALSE(s.accepts_workshop_message(0, "queue"));
  s.turn_started_ms.reset();
  EXPECT_FALSE(s.accepts_workshop_message(2000, "queue"));
}
