/*
 * Checks the totals shown in the overview and today views, the log of number refreshes, and two
 * small stores: the task review cache and the message labels. Each test starts on a fresh database
 * file, plants rows straight into the tables through conn(), then reads them back through the
 * store's public calls. The planted rows therefore need not be ones the store would write itself,
 * which lets a test use an unknown card status or a run with no error text. Expected numbers
 * depend on every row planted in the same test, so adding a row usually means recounting several
 * assertions.
 */
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include <fmt/format.h>

#include "core_store/db/counters.hpp"
#include "core_store/home/today.hpp"
#include "raw_rows.hpp"

namespace store_test {
namespace {

namespace db = core_store::db;

// Gives each test its own store on its own file, so counts start at zero and no test sees
// another's rows.
class Counters : public ::testing::Test {
 protected:
  // The store is held in an optional because it can only be opened here, once the directory
  // exists.
  void SetUp() override { store.emplace(open_ok(dir / "db.sqlite3")); }
  core_store::db::sqlite::Connection& conn() { return store->connection(); }
  // Plants a card with any status text at all, including ones the store has no name for. The id
  // and status are pasted into the SQL, so neither may hold a single quote. The hash is derived
  // from the id, which keeps cards with otherwise identical text apart.
  void card(const std::string& id, const std::string& status) {
    exec(conn(), "INSERT INTO playbooks(card_id, content_hash, status, title, when_to_use, do_this, avoid, "
                 "dont_use_when, created_at_ms, updated_at_ms) VALUES('" + id + "', 'h" + id + "', '" + status +
                     "', 't', 'w', 'd', 'a', 'n', 0, 0)");
  }
  // Declared before the store on purpose: members are destroyed in reverse order, so the database
  // is closed before the directory object goes away.
  TempDir dir;
  std::optional<Store> store;
};

// An empty database must still give the full document, with zeros and empty arrays rather than
// missing keys or nulls.
TEST_F(Counters, EmptyDatabase) {
  auto s = store->overview_stats();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const auto j = db::to_json(*s);
  EXPECT_EQ(j["total_sessions"], 0);
  // The size is compared with a second reading from the store, since an empty database already
  // takes up space and its size is no fixed number.
  EXPECT_EQ(j["db_size_bytes"], store->db_size_bytes());
  EXPECT_EQ(j["agent_counts"].dump(), "[]");
  EXPECT_EQ(j["workstreams"].dump(), "[]");
  // The list is compared unsorted, so the order of the keys is part of what is promised, not just
  // their presence. A new field in the JSON has to be added here at its exact place.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total_sessions", "recent_30d_sessions", "high_value_sessions",
                                            "candidate_sessions", "noise_sessions", "total_events_core",
                                            "total_playbooks", "pending_review_playbooks", "confirmed_playbooks",
                                            "proven_playbooks", "shadow_hits_total", "db_size_bytes", "agent_counts",
                                            "workstreams"}));
}

// One data set feeds all the totals, and each row is there to land in, or stay out of, particular
// counts.
TEST_F(Counters, CountsSessionsCardsAndWorkstreams) {
  const int64_t now = ct::now_ms();
  // Thirty days in milliseconds: 30 * 24 * 60 * 60 * 1000.
  const int64_t window = 2'592'000'000;
  // Claude: 5 sessions, codex: 2; one sub-agent session counts nowhere but its events.
  put_session(conn(), {.id = "c1", .agent = "claude-code", .ended = now, .bucket = "high_value", .cluster = "ui-design",
                       .errors = 2, .corrections = 3});
  // This session ended a minute inside the window and the next a minute outside it. The margin
  // keeps the result steady although the store may read the clock slightly later than the test
  // did. With c1 that makes two recent sessions.
  put_session(conn(), {.id = "c2", .agent = "claude-code", .ended = now - window + 60'000, .bucket = "candidate",
                       .cluster = "ui-design", .corrections = 1});
  put_session(conn(), {.id = "c3", .agent = "claude-code", .ended = now - window - 60'000, .bucket = "noise",
                       .cluster = "ui-design"});
  // Has no cluster at all, while c5 names "general"; the two are expected to end up in one
  // workstream.
  put_session(conn(), {.id = "c4", .agent = "claude-code", .ended = 500, .bucket = "candidate"});
  put_session(conn(), {.id = "c5", .agent = "claude-code", .ended = 700, .bucket = "high_value", .cluster = "general"});
  // Sessions planted without an agent are counted under codex, as the agent counts below show.
  put_session(conn(), {.id = "x1", .ended = 900, .bucket = "candidate", .cluster = "brand-new"});
  put_session(conn(), {.id = "x2", .ended = 100, .bucket = "candidate", .cluster = "ui-design"});
  put_session(conn(), {.id = "sub", .ended = now, .subagent = true, .bucket = "high_value", .cluster = "ui-design"});
  // The sub-agent's event is counted although its session is not, so the event total is 2.
  put_event(conn(), {.id = "e1", .session = "sub", .dotted = dotted(1), .seq = 1});
  put_event(conn(), {.id = "e2", .session = "c1", .dotted = dotted(1), .seq = 1});
  // Everything but the archived card counts toward the total, giving 5. The unknown status
  // "someday" is in that total but in none of the per-status numbers, so 1 + 1 + 2 adds up to only
  // 4.
  for (auto [id, status] : {std::pair{"a", "archived"}, {"b", "candidate"}, {"c", "confirmed"}, {"d", "proven"},
                            {"e", "proven"}, {"f", "someday"}})
    card(id, status);
  // Only the outcomes in shadow mode count, r1 and r3; the one in mode "on" is passed over.
  exec(conn(), "INSERT INTO recall_outcomes(id, card_id, mode, query_text, created_at_ms) VALUES"
               "('r1','b','shadow','q',0),('r2','b','on','q',0),('r3','c','shadow','q',0)");

  auto s = store->overview_stats();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->total_sessions, 7);
  EXPECT_EQ(s->recent_30d_sessions, 2);
  // High value is c1 and c5, candidate is c2, c4, x1 and x2, and noise is c3. The three buckets
  // add up to the total of 7.
  EXPECT_EQ(s->high_value_sessions, 2);
  EXPECT_EQ(s->candidate_sessions, 4);
  EXPECT_EQ(s->noise_sessions, 1);
  EXPECT_EQ(s->total_events_core, 2);
  EXPECT_EQ(s->total_playbooks, 5);
  EXPECT_EQ(s->pending_review_playbooks, 1);
  EXPECT_EQ(s->confirmed_playbooks, 1);
  EXPECT_EQ(s->proven_playbooks, 2);
  EXPECT_EQ(s->shadow_hits_total, 2);
  EXPECT_EQ(db::to_json(*s)["agent_counts"].dump(), R"([["claude-code",5],["codex",2]])");

  // Noise sessions are left out of workstreams: c3 also carries "ui-design", yet that group holds
  // just c1, c2 and x2. Its error_sessions counts sessions and not errors, so the two errors of c1
  // give 1, while corrections are summed, 3 + 1 = 4. Groups come by high-value count first and
  // then by number of sessions, which puts "brand-new", with no high-value session, last.
  const auto ws = db::to_json(*s)["workstreams"];
  ASSERT_EQ(ws.size(), 3u);
  // ui-design and general both have one high-value session; ui-design has more sessions.
  EXPECT_EQ(ws[0].dump(), R"({"cluster_id":"ui-design","label":"界面原型与前端交互","session_count":3,)"
                          R"("high_value_count":1,"error_sessions":1,"correction_total":4,"latest_ts_ms":)" +
                              std::to_string(now) + "}");
  EXPECT_EQ(ws[1]["cluster_id"], "general");  // NULL and "general" form one group
  EXPECT_EQ(ws[1]["session_count"], 2);
  EXPECT_EQ(ws[1]["label"], "综合探索与日常任务");
  EXPECT_EQ(ws[2]["cluster_id"], "brand-new");
  // A cluster id without a label of its own borrows the general label, but it stays a separate
  // group under its own id.
  EXPECT_EQ(ws[2]["label"], "综合探索与日常任务");
}

// Wherever the user sees a number of an agent's sessions it is the same
// number: a sub-agent's transcript counts as no session of its own, in the
// overview's total and per-agent counts and in the today view's agents alike.
// The noise funnel still sorts every stored session.
TEST_F(Counters, EveryAgentSessionCountLeavesSubAgentsOut) {
  put_session(conn(), {.id = "c1", .agent = "claude-code"});
  put_session(conn(), {.id = "c2", .agent = "claude-code"});
  put_session(conn(), {.id = "x1"});
  put_session(conn(), {.id = "x-sub", .subagent = true});
  put_session(conn(), {.id = "c-sub", .agent = "claude-code", .subagent = true});
  // The only grok session is a sub-agent's, so the agent must show zero sessions and count as not
  // detected.
  put_session(conn(), {.id = "g-sub", .agent = "grok", .subagent = true});

  auto overview = store->overview_stats();
  ASSERT_TRUE(overview.has_value()) << overview.error().message();
  auto today = store->today_summary(7);
  ASSERT_TRUE(today.has_value()) << today.error().message();
  EXPECT_EQ(overview->total_sessions, 3);
  EXPECT_EQ(db::to_json(*overview)["agent_counts"].dump(), R"([["claude-code",2],["codex",1]])");
  // Keyed by agent id so that the checks on single agents don't depend on the order of the list;
  // the order is looked at separately further down.
  std::map<std::string, std::pair<uint64_t, bool>> shown;
  uint64_t sum = 0;
  for (const auto& a : today->detected_agents) {
    shown[a.agent_id] = {a.sessions, a.detected};
    sum += a.sessions;
  }
  EXPECT_EQ(shown["claude-code"], std::make_pair(uint64_t{2}, true));
  EXPECT_EQ(shown["codex"], std::make_pair(uint64_t{1}, true));
  EXPECT_EQ(shown["grok"], std::make_pair(uint64_t{0}, false));
  // Ties the two views together: the per-agent numbers of the today view must add up to the
  // overview's total, here 2 + 1 + 0 = 3.
  EXPECT_EQ(sum, static_cast<uint64_t>(overview->total_sessions));
  EXPECT_EQ(today->detected_agents.front().agent_id, "claude-code");
  // The funnel starts from all six stored sessions and accounts for the three sub-agent ones in a
  // step of their own.
  EXPECT_EQ(today->noise_funnel.total_sessions, 6u);
  EXPECT_EQ(today->noise_funnel.automated_or_subagent, 3u);
}

TEST_F(Counters, AtMostEightWorkstreams) {
  // Cluster k{i} gets i + 1 sessions, and all but k0 get exactly one high-value session. With that
  // count tied, the number of sessions decides: k8 leads with 9, k1 comes eighth with 2, and k0 is
  // the ninth group that the limit cuts off.
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j <= i; ++j)
      put_session(conn(), {.id = fmt::format("s{}-{}", i, j), .bucket = j == 0 && i > 0 ? "high_value" : "candidate",
                           .cluster = "k" + std::to_string(i)});
  auto s = store->overview_stats();
  ASSERT_EQ(s->workstreams.size(), 8u);
  EXPECT_EQ(s->workstreams.front().cluster_id, "k8");
  EXPECT_EQ(s->workstreams.back().cluster_id, "k1");  // k0 has no high-value session
}

// Follows the refresh log through successes and failures in order of finish time; each step builds
// on the rows written before it, so the steps can't be reordered.
TEST_F(Counters, NumbersRefreshHistory) {
  // The outer result says whether the query worked and the inner optional whether the latest
  // refresh failed. Before any refresh there is no error to report.
  EXPECT_FALSE(store->last_numbers_refresh_error()->has_value());
  ASSERT_TRUE(store->record_numbers_refresh("click", 900, 1000, std::nullopt).has_value());
  ASSERT_TRUE(store->record_numbers_refresh("ingest", 1500, 2000, std::nullopt).has_value());
  // A success moves the old refresh time into the "prev" key before storing its own, so after
  // finishes at 1000 and 2000 both are known.
  EXPECT_EQ(store->get_meta("overview_refreshed_at_ms")->value(), "2000");
  EXPECT_EQ(store->get_meta("overview_prev_refreshed_at_ms")->value(), "1000");

  ASSERT_TRUE(store->record_numbers_refresh("click", 2500, 3000, "provider down").has_value());
  EXPECT_EQ(store->last_numbers_refresh_error()->value(), "provider down");
  EXPECT_EQ(store->get_meta("overview_refreshed_at_ms")->value(), "2000");  // a failure moves nothing

  // An empty error text is still an error: what marks a failure is that a text was given, not that
  // it says something.
  ASSERT_TRUE(store->record_numbers_refresh("click", 3500, 4000, "").has_value());
  EXPECT_EQ(store->last_numbers_refresh_error()->value(), "");
  // This failed row has no error text, so the reader must supply a general message. Its finish
  // time, 4500, makes it newer than the run at 4000 and so the one that is reported.
  exec(conn(), "INSERT INTO overview_runs(run_id, kind, trigger, started_at_ms, finished_at_ms, outcome) "
               "VALUES('legacy', 'numbers', 'x', 0, 4500, 'failed')");
  EXPECT_EQ(store->last_numbers_refresh_error()->value(), "后台刷新失败");

  // Finishes at 5000, later than the planted row, and as a success it clears the reported error
  // although the failed rows remain.
  ASSERT_TRUE(store->record_numbers_refresh("click", 4900, -5000 + 10'000, std::nullopt).has_value());
  EXPECT_FALSE(store->last_numbers_refresh_error()->has_value());
  // Five recorded runs and the planted one; failures are kept as rows too.
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM overview_runs WHERE kind = 'numbers'"), "6");
  // In SQL, joining text with a NULL gives NULL, hence the IFNULL around the provider, which a
  // numbers run leaves empty.
  EXPECT_EQ(scalar(conn(), "SELECT outcome || '/' || trigger || '/' || prompt_chars || '/' || IFNULL(provider, 'null') "
                           "FROM overview_runs WHERE finished_at_ms = 3000"),
            "failed/click/0/null");
}

TEST_F(Counters, TaskReviewCacheAndMessageLabels) {
  // With no hash given, whatever review is stored for the task will do; with a hash, only one
  // saved for that same content.
  EXPECT_FALSE(store->get_task_review_cache("t1", std::nullopt)->has_value());
  ASSERT_TRUE(store->save_task_review_cache("t1", "h1", "offline_heuristic", "{\"a\":1}").has_value());
  const int64_t first = (*store->get_task_review_cache("t1", std::nullopt))->updated_at_ms;
  // Saving again for the same task replaces the row, whatever the hash or provider, so there is at
  // most one cached review per task.
  ASSERT_TRUE(store->save_task_review_cache("t1", "h2", "claude", "{\"a\":2}").has_value());
  EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM task_review_cache"), "1");
  auto e = store->get_task_review_cache("t1", std::string_view("h2"));
  ASSERT_TRUE(e.has_value() && e->has_value());
  EXPECT_EQ((*e)->provider, "claude");
  EXPECT_EQ((*e)->review_json, "{\"a\":2}");
  // Equality is allowed because both saves can fall within the same millisecond.
  EXPECT_GE((*e)->updated_at_ms, first);
  EXPECT_FALSE(store->get_task_review_cache("t1", std::string_view("h1"))->has_value());  // stale counts as absent

  EXPECT_TRUE(store->load_all_message_labels()->empty());
  // The insert gives no origin for the labels, yet each one reads back paired with "llm".
  exec(conn(), "INSERT INTO message_labels(event_id, session_id, label, created_at_ms) VALUES"
               "('e1','s','correction',0),('e2','s','praise',0)");
  auto labels = store->load_all_message_labels();
  ASSERT_EQ(labels->size(), 2u);
  EXPECT_EQ(labels->at("e1"), std::make_pair(std::string("correction"), std::string("llm")));
}

}  // namespace
}  // namespace store_test
