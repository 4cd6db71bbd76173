// A small store for the recall tests: lesson cards on SQLite migrations
// (one per status and scope, one with a not-when boundary), an unrelated
// card, and sessions on the same subject among others.
#pragma once

#include <string>
#include <vector>

#include "core_store/recall/recall.hpp"
#include "store_fixture.hpp"

namespace store_test {

namespace rc = core_store::recall;

// The callers' profiles.
inline rc::RecallQuery strict_route(std::string q) {
  rc::RecallQuery r;
  r.query = std::move(q);
  // The seeded cards and sessions are found under this collection, so a card moved elsewhere stays
  // out unless the list is cleared.
  r.collections = {"local"};
  r.playbook_limit = 2;
  r.session_limit = 6;
  // In order: three matched words, 45% of the query's weight, one matched word weighing at least
  // 1.35, and two matched phrases.
  r.thresholds = {3, 0.45, 1.35, 2};
  r.show_all = false;
  return r;
}
// Starts from the strict profile, so a change there carries over unless it is overridden here.
// With show_all, hits that fail these lower thresholds are still listed, along with their reasons.
inline rc::RecallQuery loose_route(std::string q) {
  rc::RecallQuery r = strict_route(std::move(q));
  r.playbook_limit = 6;
  r.thresholds = {2, 0.35, 1.15, 1};
  r.show_all = true;
  return r;
}
// The project directory is what lets a project-scoped card through; without one such cards stay
// out of strict results.
inline rc::RecallQuery strict_search(std::string q, std::optional<std::string> project) {
  rc::RecallQuery r = strict_route(std::move(q));
  r.session_limit = 5;
  r.project_dir = std::move(project);
  return r;
}
inline rc::RecallQuery loose_search(std::string q, std::optional<std::string> project) {
  rc::RecallQuery r = loose_route(std::move(q));
  r.playbook_limit = 5;
  r.session_limit = 5;
  r.project_dir = std::move(project);
  return r;
}
// Strict gates with the caller's working directory as the project, and fewer sessions than the
// other profiles.
inline rc::RecallQuery hook(std::string q, std::optional<std::string> cwd) {
  rc::RecallQuery r = strict_route(std::move(q));
  r.session_limit = 3;
  r.project_dir = std::move(cwd);
  return r;
}

// Opens a fresh store in a temporary folder for each test and offers builders, inserters and id
// readers. Nothing is seeded unless a test calls seed(), so small cases can control the corpus
// exactly.
class RecallStore : public ::testing::Test {
 protected:
  // Declaration order matters: file is built from dir and store from file, and in reverse the
  // store is destroyed before its folder object.
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);

  static ct::PlaybookCard card(const std::string& id, ct::CardStatus status, ct::PlaybookBody body,
                               std::string scope = "") {
    ct::PlaybookCard c;
    c.card_id = id;
    c.status = status;
    c.body = std::move(body);
    c.scope_key = std::move(scope);
    // The hash is taken from c.body because the parameter has already been moved from.
    c.content_hash = c.body.content_hash();
    c.evidence_count = 1;
    c.created_at_ms = 10;
    c.updated_at_ms = 10;
    return c;
  }
  // An assertion here leaves only this helper; the calling test records the failure and runs on.
  void put(const ct::PlaybookCard& c, const std::vector<ct::PlaybookEvidence>& ev = {}) {
    auto r = store.upsert_playbook_scoped(c, c.scope_key, ev);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // A different id would mean the text was stored under another card, and later expectations
    // would name the wrong one.
    ASSERT_EQ(*r, c.card_id);
  }
  void put_sessions(const std::vector<ct::SessionRecord>& sessions) {
    auto r = store.upsert_ingest_batch({}, sessions, {}, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  static ct::SessionRecord topic_session(const std::string& id, std::string goal, ct::SessionOutcome outcome,
                                         std::vector<ct::ErrorFixEntry> fixes = {}) {
    ct::SessionRecord s = session(id);
    s.clean_goal = std::move(goal);
    s.outcome = outcome;
    // A digest is attached only when there are fixes, so sessions without them can never report
    // matched errors.
    if (!fixes.empty()) {
      ct::SessionDigest d;
      d.goal = s.clean_goal;
      d.summary = "summary";
      d.errors_and_fixes = std::move(fixes);
      s.digest = d;
    }
    return s;
  }

  // The lesson corpus.
  void seed() {
    // The body lists title, when it applies, what to do, what to avoid and the not-when boundary.
    // The path and mail address feed the redaction test.
    put(card("wal", ct::CardStatus::confirmed,
             {"SQLite migration lock timeout", "migration script blocks on database lock",
              "enable WAL and busy_timeout before migration, keep /Users/alice/app/db.sqlite3 backed up",
              "long transactions holding the lock, mail ops@example.com", "readonly replica"}),
        {{"wal", "s-wal-1", std::nullopt, 3, "set busy_timeout"}});
    // Close to the prompts in wording, but its candidate status keeps it out of strict results and
    // the snippet.
    put(card("wal-cand", ct::CardStatus::candidate,
             {"SQLite migration retry", "migration fails with database lock", "retry the migration after busy_timeout",
              "ignoring lock errors", ""}));
    put(card("wal-proj", ct::CardStatus::proven,
             {"Migration lock in app", "app migration hits database lock", "run migration with busy_timeout in app",
              "parallel deploys", ""},
             "project:/work/app"));
    put(card("css", ct::CardStatus::confirmed,
             {"Pin column widths", "table columns jump on scroll", "measure header cells first",
              "guessing widths in CSS", ""}));
    put(card("cn", ct::CardStatus::confirmed,
             {"数据库迁移卡住", "迁移脚本等待数据库锁超时", "先开启预写日志再执行迁移脚本", "长事务占用数据库锁", ""}));
    // None of the boundary's words occur elsewhere on the card, so all three count as specific for
    // the veto.
    put(card("veto", ct::CardStatus::confirmed,
             {"Vacuum after bulk delete", "database file grows after bulk delete", "run vacuum after bulk delete",
              "vacuum during traffic", "production replica failover"}));
    put_sessions({
        topic_session("s-wal-1", "fix sqlite migration lock timeout with busy_timeout",
                      ct::SessionOutcome::recovered, {{"database is locked", "set busy_timeout", 4}}),
        topic_session("s-wal-2", "sqlite migration lock again after deploy", ct::SessionOutcome::smooth),
        topic_session("s-css", "pin column widths in the report table", ct::SessionOutcome::smooth),
        topic_session("s-cn", "数据库迁移脚本卡在锁等待", ct::SessionOutcome::unknown),
        topic_session("s-other-1", "write release notes", ct::SessionOutcome::smooth),
        topic_session("s-other-2", "rename config keys", ct::SessionOutcome::smooth),
    });
    // Unrelated history, so that the subject's words are rare in the store.
    std::vector<ct::SessionRecord> filler;
    // Forty unrelated sessions enlarge the corpus; without them the lesson words could be too
    // common to pass the strict weight gate.
    for (int i = 0; i < 40; ++i) {
      const std::string n = std::to_string(i);
      filler.push_back(topic_session("s-filler-" + n, "weekly chores item " + n, ct::SessionOutcome::smooth));
    }
    put_sessions(filler);
  }

  // ASSERT macros need a void function, so a failure is recorded and an empty response returned.
  // The message reads error() only when there is one.
  rc::RecallResponse run(const rc::RecallQuery& q) {
    auto r = store.recall(q);
    EXPECT_TRUE(r.has_value()) << q.query << ": " << (r ? "" : r.error().message());
    return r ? std::move(*r) : rc::RecallResponse{};
  }
  // Keeps the ranking order, so comparisons against these ids check order as well as membership.
  static std::vector<std::string> card_ids(const rc::RecallResponse& r) {
    std::vector<std::string> out;
    for (const auto& h : r.playbooks) out.push_back(h.card.card_id);
    return out;
  }
  static std::vector<std::string> session_ids(const rc::RecallResponse& r) {
    std::vector<std::string> out;
    for (const auto& h : r.sessions) out.push_back(h.session.session_id);
    return out;
  }
};

}  // namespace store_test
