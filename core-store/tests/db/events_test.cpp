/*
 * Checks how stored events are read back: by page and key prefix for a session, singly by id, and
 * as task results gathered from child sessions. Rows are planted directly, including ones with
 * broken references or values of the wrong type, and then fetched through the store. An event
 * depends on its session when read, for the source path it may lack and for being returned at all,
 * so the fixture plants session "s1" first.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core_store/db/events.hpp"
#include "raw_rows.hpp"

namespace store_test {
namespace {

// Reduces events to their ids in the order they came, so one comparison checks both content and
// order.
std::vector<std::string> ids(const std::vector<ct::EventCore>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.event_id);
  return out;
}

class EventReading : public ::testing::Test {
 protected:
  void SetUp() override {
    store.emplace(open_ok(dir / "db.sqlite3"));
    // Events refer to their session by a foreign key, so this row must exist before any event is
    // added to it. Its path is the one that events without their own are expected to show.
    put_session(conn(), {.id = "s1", .source_path = "/logs/s1.jsonl"});
  }
  core_store::db::sqlite::Connection& conn() { return store->connection(); }
  TempDir dir;
  std::optional<Store> store;
};

// A limit of 0 asks for the default page of 300 events, not for none.
TEST_F(EventReading, PagesInOrderingKeyOrderWithDefaultLimit) {
  // One transaction around the thousand inserts saves a commit for each of them.
  ASSERT_TRUE(conn().exec("BEGIN").has_value());
  // Written in reverse so that the page order cannot come from insertion order.
  for (int64_t i = 999; i >= 0; --i)
    put_event(conn(), {.id = "e" + std::to_string(i), .session = "s1", .dotted = dotted(i), .seq = i, .ts = 5000 + i});
  ASSERT_TRUE(conn().exec("COMMIT").has_value());

  auto first = store->get_session_events("s1", std::nullopt, 0, 0);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 300u);
  EXPECT_EQ(first->front().event_id, "e0");
  EXPECT_EQ(first->back().event_id, "e299");
  auto second = store->get_session_events("s1", std::nullopt, 0, 300);
  ASSERT_EQ(second->size(), 300u);
  EXPECT_EQ(second->front().event_id, "e300");
  // Only e998 and e999 are left past this offset, so the last page is shorter than the limit of 5.
  EXPECT_EQ(store->get_session_events("s1", std::nullopt, 5, 998)->size(), 2u);
}

// Offsets beyond the signed range are still past the end, never a wrap to the
// first page; limits that large mean no limit.
TEST_F(EventReading, HugeOffsetsAndLimitsStayUnsigned) {
  for (int64_t i = 0; i < 3; ++i)
    put_event(conn(), {.id = "e" + std::to_string(i), .session = "s1", .dotted = dotted(i), .seq = i});
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  // As signed 64-bit numbers these are the lowest value, the one after it, and -1. SQLite treats a
  // negative OFFSET as 0, so passing them through unchanged would return the first page.
  for (const uint64_t off : {uint64_t{1} << 63, (uint64_t{1} << 63) + 1, kTop}) {
    auto page = store->get_session_events("s1", std::nullopt, 0, off);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_TRUE(page->empty()) << off;
    // Asked again with a prefix, so that the filtered read is held to the same rule.
    EXPECT_TRUE(store->get_session_events("s1", std::string_view("t"), 0, off)->empty()) << off;
  }
  // Offset 1 skips one of the three events. Adding this limit to the offset in 64 bits would wrap
  // round to 0, so the end of the page must not be worked out that way.
  EXPECT_EQ(store->get_session_events("s1", std::nullopt, kTop, 1)->size(), 2u);
  EXPECT_EQ(store->get_session_events("s1", std::nullopt, uint64_t{1} << 63, 0)->size(), 3u);
}

// The event with the higher seq is inserted first, so neither insertion order nor id order by
// accident of writing can explain the result; seq breaks the tie.
TEST_F(EventReading, EqualKeysComeInSeqOrderAndPrefixIsLiteral) {
  put_event(conn(), {.id = "b", .session = "s1", .dotted = "t00001.e000001", .seq = 2});
  put_event(conn(), {.id = "a", .session = "s1", .dotted = "t00001.e000001", .seq = 1});
  put_event(conn(), {.id = "c", .session = "s1", .dotted = "t00002.e000003", .seq = 3});
  // This key and the next contain the LIKE wildcards themselves. Unescaped, the prefix "t0000_"
  // would match all five keys instead of just this one.
  put_event(conn(), {.id = "d", .session = "s1", .dotted = "t0000_.x", .seq = 4});
  put_event(conn(), {.id = "e", .session = "s1", .dotted = "t0000%.y", .seq = 5});

  struct Case {
    std::optional<std::string_view> prefix;
    std::vector<std::string> want;
  };
  // '%' sorts before the digits and '_' after them; "a" and "b" share a key.
  const Case cases[] = {
      {std::nullopt, {"e", "a", "b", "c", "d"}},
      {"", {"e", "a", "b", "c", "d"}},
      {"t00001", {"a", "b"}},
      {"t0000_", {"d"}},  // an underscore matches only itself
      {"t0000%", {"e"}},
      {"T00002", {"c"}},  // LIKE ignores ASCII case
  };
  for (const auto& c : cases) {
    auto r = store->get_session_events("s1", c.prefix, 0, 0);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(ids(*r), c.want) << (c.prefix ? std::string(*c.prefix) : "<none>");
  }
}

TEST_F(EventReading, RowMappingFillsSourcePathAndMapsKinds) {
  struct Case {
    const char* stored;
    ct::EventKind kind;
  };
  // User and assistant events each have two stored spellings. The match is exact, so "Assistant"
  // with a capital falls back to system, just like an empty or unknown kind; none of them is an
  // error.
  const Case kinds[] = {{"user", ct::EventKind::user},           {"user_message", ct::EventKind::user},
                        {"assistant", ct::EventKind::assistant}, {"agent_text", ct::EventKind::assistant},
                        {"tool_call", ct::EventKind::tool_call}, {"tool_result", ct::EventKind::tool_result},
                        {"error", ct::EventKind::error},         {"", ct::EventKind::system},
                        {"Assistant", ct::EventKind::system},    {"thinking", ct::EventKind::system}};
  int n = 0;
  for (const auto& k : kinds) {
    put_event(conn(), {.id = "k" + std::to_string(n), .session = "s1", .dotted = dotted(n), .seq = n, .kind = k.stored});
    ++n;
  }
  // Fills the optional columns, and gives an offset and a length that don't fit the types they are
  // read into.
  put_event(conn(), {.id = "own", .session = "s1", .dotted = dotted(99), .seq = 99, .tool = "Read", .error = true,
                     .summary = "Read a.rs", .source_path = "/logs/other.jsonl", .offset = -1, .len = 0x1'0000'0005,
                     .external_ref = "x:1", .user_origin = "typed"});
  for (int i = 0; i < n; ++i) {
    auto e = store->get_event("k" + std::to_string(i));
    ASSERT_TRUE(e.has_value() && e->has_value()) << i;
    EXPECT_EQ((*e)->kind, kinds[i].kind) << kinds[i].stored;
    // The planted event has no path of its own, so the session's is used; the "own" event below
    // shows that a stored path takes precedence.
    EXPECT_EQ((*e)->pointer.source_path, "/logs/s1.jsonl");
    EXPECT_FALSE((*e)->tool_name.has_value());
  }
  auto own = store->get_event("own");
  ASSERT_TRUE(own.has_value() && own->has_value());
  EXPECT_EQ((*own)->pointer.source_path, "/logs/other.jsonl");
  // The stored -1 is reinterpreted as unsigned, which gives the largest 64-bit value.
  EXPECT_EQ((*own)->pointer.byte_offset, UINT64_MAX);
  // Only the low 32 bits of the length survive: 0x1'0000'0005 less 2^32 is 5.
  EXPECT_EQ((*own)->pointer.byte_len, 5u);
  EXPECT_EQ((*own)->pointer.external_ref, "x:1");
  EXPECT_EQ((*own)->user_origin, "typed");
  EXPECT_TRUE((*own)->is_error);
  EXPECT_EQ((*own)->tool_name, "Read");

  // An unknown id is a successful read with nothing in it, not a failed one.
  EXPECT_FALSE(store->get_event("nope")->has_value());
}

TEST_F(EventReading, OrphanEventsAndBadRowsAreNotReturnedSilently) {
  put_event(conn(), {.id = "ok", .session = "s1", .dotted = dotted(1), .seq = 1});
  // With enforcement on, SQLite would refuse the next insert, whose session does not exist.
  exec(conn(), "PRAGMA foreign_keys = OFF");
  put_event(conn(), {.id = "orphan", .session = "gone", .dotted = dotted(1), .seq = 1});
  // An event whose session is gone is treated as absent, although its row is there.
  EXPECT_FALSE(store->get_event("orphan")->has_value());

  // SQLite keeps text that is no number as text even in an integer column, so this plants a row
  // whose seq can't be read. One such row fails the whole page instead of being skipped or read as
  // 0.
  exec(conn(), "UPDATE events_core SET seq = 'x' WHERE event_id = 'ok'");
  auto r = store->get_session_events("s1", std::nullopt, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
}

// A result is kept when its session is a child of the parent, works in the same directory and has
// no turns, and when the event is a tool result from a tool named "task-" plus a digit, inside the
// parent's time span. Each rejected row breaks one of these conditions.
TEST_F(EventReading, ChildReviewResultsKeepTaskResultsInsideTheParentWindow) {
  put_session(conn(), {.id = "p", .directory = "/w", .started = 1000, .ended = 5000});
  put_session(conn(), {.id = "child", .directory = "/w", .turns = 0, .parent = "p"});
  put_session(conn(), {.id = "talky", .directory = "/w", .turns = 1, .parent = "p"});
  put_session(conn(), {.id = "elsewhere", .directory = "/x", .turns = 0, .parent = "p"});
  const auto result = [&](std::string id, std::string session, std::string tool, int64_t ts) {
    put_event(conn(), {.id = id, .session = session, .dotted = dotted(ts), .seq = ts, .ts = ts, .kind = "tool_result",
                       .tool = tool});
  };
  // Sits exactly on the parent's end, and the next one exactly on its start; both bounds belong to
  // the window, while 5001 is already out. The later event is planted first to show that the
  // results get sorted.
  result("at-end", "child", "task-3", 5000);
  // Only the character right after "task-" has to be a digit, so the trailing letter does no harm.
  result("at-start", "child", "task-12b", 1000);
  result("upper", "child", "Task-3", 2000);
  result("letters", "child", "task-x", 2000);
  result("late", "child", "task-1", 5001);
  result("chatty", "talky", "task-1", 2000);
  result("other-dir", "elsewhere", "task-1", 2000);
  // Has a fitting name, session and time, but it is the call and not its result.
  put_event(conn(), {.id = "call", .session = "child", .dotted = dotted(7), .seq = 7, .ts = 2000, .kind = "tool_call",
                     .tool = "task-1"});

  auto parent = store->get_session("p");
  ASSERT_TRUE(parent.has_value() && parent->has_value());
  auto r = store->child_review_results(**parent);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"at-start", "at-end"}));

  // The copy differs from the real parent only in its directory, so the empty answer must come
  // from that: without a directory, blank or absent, no child can be matched.
  ct::SessionRecord blank = **parent;
  blank.directory = "   ";
  EXPECT_TRUE(store->child_review_results(blank)->empty());
  blank.directory.reset();
  EXPECT_TRUE(store->child_review_results(blank)->empty());
}

}  // namespace
}  // namespace store_test
