// Session verdicts with their score history, and the settling of recall
// exposures that the verdicts trigger.
#include <gtest/gtest.h>

#include "core_store/db/sessions.hpp"
#include "core_store/recall/outcomes.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using core_store::db::normalize_verdict_label;

// Labels are trimmed and matched without regard to ASCII case. Full-width letters are not folded
// to ASCII, and a word outside the known set, such as "done", becomes unknown instead of an error.
TEST(VerdictLabels, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" good ", "smooth"},   {"SUCCESS", "smooth"},   {"smooth", "smooth"},   {"Partial", "recovered"},
      {"recovered", "recovered"}, {"bad", "failed"}, {"failure", "failed"}, {"unresolved", "failed"},
      {"IN_PROGRESS", "ongoing"}, {"ongoing", "ongoing"}, {"", "unknown"}, {"   ", "unknown"},
      {"done", "unknown"},    {"ＧＯＯＤ", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_verdict_label(c.in), c.out) << c.in;
}

class VerdictTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);

  // The verdict setters refuse an id that is not stored, so the session has to exist before a test
  // body runs.
  void SetUp() override {
    ASSERT_TRUE(store.upsert_ingest_batch({}, {session("codex:s", 4)}, {}, {}));
  }
  // Flattens each score to one string, oldest first. Verdicts set within the same millisecond
  // share a time, so rowid decides between them. Joining NULL with || gives NULL in SQL, hence the
  // coalesce on the note.
  std::vector<std::string> history() {
    auto c = raw(file);
    return column(c, "SELECT source || ':' || label || ':' || value || ':' || coalesce(note, '-') FROM scores "
                     "WHERE target_id = 'codex:s' AND name = 'verdict' ORDER BY created_at_ms, rowid");
  }
};

// Runs five verdicts in sequence on one session. Each step builds on the state left by the one
// before, so the steps cannot be reordered without changing the expected history.
TEST_F(VerdictTest, LlmVerdictClampsAndYieldsToHuman) {
  auto r = store.set_llm_verdict("codex:s", "bad", 1.7, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->verdict_label, "failed");
  EXPECT_EQ(r->verdict_source, "llm");
  // Confidence is clamped to the range 0 to 1: 1.7 is kept as 1.0 here, and -0.3 as 0.0 in the
  // next step.
  EXPECT_EQ(r->verdict_confidence, 1.0);
  EXPECT_EQ(r->outcome, ct::SessionOutcome::unresolved);

  // While no human verdict exists, a later judge verdict replaces the earlier one, even with a
  // lower confidence.
  r = store.set_llm_verdict("codex:s", "good", -0.3, "judge");
  EXPECT_EQ(r->verdict_label, "smooth");
  EXPECT_EQ(r->verdict_confidence, 0.0);

  auto h = store.set_human_verdict("codex:s", "recovered", "mine");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->verdict_source, "human");
  // The session's confidence is 1.0 for a human verdict, whereas the score row holds a value that
  // depends on the label: 0.75 for recovered and 0.5 for ongoing in the history below.
  EXPECT_EQ(h->verdict_confidence, 1.0);
  EXPECT_EQ(h->outcome, ct::SessionOutcome::recovered);

  // The judge never overrides the user, but its opinion is still recorded.
  r = store.set_llm_verdict("codex:s", "failed", 0.8, std::nullopt);
  // The call still succeeds and returns the session as it now stands, so the caller sees the human
  // label and not the one it passed in.
  EXPECT_EQ(r->verdict_label, "recovered");
  EXPECT_EQ(r->verdict_source, "human");

  // A human verdict does replace an earlier human one. Ongoing is not a final result, so the
  // outcome goes back to unknown.
  h = store.set_human_verdict("codex:s", "ongoing", std::nullopt);
  EXPECT_EQ(h->verdict_label, "ongoing");
  EXPECT_EQ(h->outcome, ct::SessionOutcome::unknown);

  // The fourth entry is the judge's overruled opinion: it is missing from the session but kept
  // here, with the confidence it was given.
  EXPECT_EQ(history(), (std::vector<std::string>{"local_llm:failed:1.0:-", "local_llm:smooth:0.0:judge",
                                                 "local_human:recovered:0.75:mine", "local_llm:failed:0.8:-",
                                                 "local_human:ongoing:0.5:-"}));
}

TEST_F(VerdictTest, UnknownSessionWritesNothing) {
  // The first pass takes the judge's setter, the second the human one; both must fail alike.
  for (int human = 0; human < 2; ++human) {
    auto r = human ? store.set_human_verdict("codex:nope", "good", std::nullopt)
                   : store.set_llm_verdict("codex:nope", "good", 0.5, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::NotFound);
    EXPECT_EQ(r.error().message(), "Record not found: codex:nope");
  }
  auto c = raw(file);
  // Counts the whole table, so a score written before the missing session was noticed would show
  // up.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM scores"), "0");
}

// ---- settling recall exposures ----------------------------------------------------

class ReconcileTest : public ::testing::Test {
 protected:
  static constexpr int64_t kHour = 3'600'000;
  // A fixed time of 1000 hours after the epoch keeps the ages below exact and independent of the
  // real clock.
  static constexpr int64_t kNow = 1'000 * kHour;
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);
  // Declared after the store, so the store has already opened the database when this second
  // connection is made.
  core_store::db::sqlite::Connection c = raw(file);

  // The counters start at 9, 9 and 7, which no recorded offer supports. Settling must recount the
  // first two from the outcomes; adding to them would give other numbers than the tests expect.
  void SetUp() override {
    exec(c, "INSERT INTO playbooks(card_id, content_hash, title, when_to_use, do_this, avoid, dont_use_when, "
            "created_at_ms, updated_at_ms, reuse_count, no_rework_count, peer_reuse_count) VALUES "
            "('card', 'h', 't', 'w', 'd', 'a', 'n', 1, 1, 9, 9, 7)");
  }
  // The defaults describe a session that can settle: no corrections, not a subagent, two turns. A
  // test changes one of them to rule the session out.
  void add_session(const std::string& id, const std::string& verdict, const std::string& outcome, int64_t ended,
                   int corrections = 0, int subagent = 0, int turns = 2) {
    exec(c, "INSERT INTO sessions(session_id, agent_id, source_path, updated_at_ms, verdict_label, outcome, "
            "ended_at_ms, user_correction_count, is_subagent, turn_count) VALUES ('" + id + "', 'codex', '/p', 1, '" +
                verdict + "', '" + outcome + "', " + std::to_string(ended) + ", " + std::to_string(corrections) +
                ", " + std::to_string(subagent) + ", " + std::to_string(turns) + ")");
  }
  // An empty session id is stored as NULL, an offer with no follow-up session. The outcome is not
  // set here, so it starts at the table's default, which the tests read as unknown.
  void offer(const std::string& id, const std::string& session, int64_t at, const std::string& mode = "on",
             int real = 1) {
    exec(c, "INSERT INTO recall_outcomes(id, card_id, mode, query_text, follow_up_session_id, created_at_ms, "
            "is_real_exposure) VALUES ('" + id + "', 'card', '" + mode + "', '', " +
                (session.empty() ? std::string("NULL") : "'" + session + "'") + ", " + std::to_string(at) + ", " +
                std::to_string(real) + ")");
  }
  // Uses EXPECT because an ASSERT does not compile in a function that returns a value. Passing the
  // time in lets a test age a session without waiting.
  core_store::recall::ReconcileReport settle(std::optional<std::string> only = std::nullopt, int64_t now = kNow) {
    auto r = core_store::recall::reconcile_outcomes(store.connection(), only, now);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return *r;
  }
  std::vector<std::string> outcomes() {
    return column(c, "SELECT id || '=' || outcome FROM recall_outcomes ORDER BY id");
  }
};

// A smooth verdict settles once the session ended at least 24 hours ago: 25 hours is enough, 23 is
// not. A failed one settles at once. User corrections, a subagent, no turns, or an end before the
// offer (10 against 100) leave the offer unknown.
TEST_F(ReconcileTest, OnlyFirstRealOfferOfADecidedSessionSettles) {
  add_session("smooth-old", "smooth", "smooth", kNow - 25 * kHour);
  add_session("smooth-new", "smooth", "smooth", kNow - 23 * kHour);
  add_session("failed-new", "failed", "unresolved", kNow - 1 * kHour);
  add_session("corrected", "smooth", "smooth", kNow - 48 * kHour, 1);
  add_session("sub", "failed", "unresolved", kNow, 0, 1);
  add_session("noturns", "failed", "unresolved", kNow, 0, 0, 0);
  add_session("ended-before", "failed", "unresolved", 10);
  offer("a1", "smooth-old", 100);
  offer("a2", "smooth-old", 200);  // a later offer of the same card: never counts
  offer("a0", "smooth-old", 100, "manual_copy");  // same time, lower id: the first
  offer("b", "smooth-new", 100);
  offer("c", "failed-new", 100);
  offer("d", "corrected", 100);
  offer("e", "sub", 100);
  offer("f", "noturns", 100);
  offer("g", "ended-before", 100);
  offer("h", "", 100);
  offer("i", "missing", 100);
  // Made before offer c for the same session and card, yet it is not a real exposure, so it must
  // not take the place of the first offer.
  offer("s", "failed-new", 50, "shadow", 0);

  auto report = settle();
  // Twelve offers less the shadow one. Those that cannot settle yet are still counted as checked.
  EXPECT_EQ(report.checked, 11u);
  EXPECT_EQ(report.resolved_no_rework, 1u);
  EXPECT_EQ(report.resolved_reworked, 1u);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"a0=no_rework", "a1=unknown", "a2=unknown", "b=unknown",
                                                  "c=reworked", "d=unknown", "e=unknown", "f=unknown", "g=unknown",
                                                  "h=unknown", "i=unknown", "s=unknown"}));
  // Two offers settled, a0 and c, and one of them without rework. The peer count of 7 is left
  // alone.
  EXPECT_EQ(scalar(c, "SELECT reuse_count || '/' || no_rework_count || '/' || peer_reuse_count FROM playbooks"),
            "2/1/7");

  // An hour later the 23-hour session has aged enough.
  report = settle(std::nullopt, kNow + kHour);
  // That session now ended exactly 24 hours ago, so the limit itself counts as old enough. The
  // report covers this run alone: 1, not 2, although a0 settled earlier.
  EXPECT_EQ(report.resolved_no_rework, 1u);
  EXPECT_EQ(scalar(c, "SELECT outcome FROM recall_outcomes WHERE id = 'b'"), "no_rework");
  EXPECT_EQ(scalar(c, "SELECT reuse_count || '/' || no_rework_count FROM playbooks"), "3/2");
  EXPECT_EQ(core_store::recall::to_json(report).dump(),
            R"({"checked":11,"resolved_no_rework":1,"resolved_reworked":0,"promoted_to_proven":[],"retired_to_archived":[]})");
}

// Setting a verdict settles the offers of that session and no other, in one transaction with the
// verdict itself.
TEST_F(ReconcileTest, VerdictSettlesItsSessionInsideItsTransaction) {
  ASSERT_TRUE(store.upsert_ingest_batch({}, {session("codex:s", 4), session("codex:t", 4)}, {}, {}));
  offer("x", "codex:s", 1500);  // session ends at 2000
  offer("y", "codex:t", 1500);
  auto r = store.set_human_verdict("codex:s", "failed", std::nullopt);
  ASSERT_TRUE(r.has_value());
  // Offer y belongs to a session that has no new verdict, so it stays unknown.
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"x=reworked", "y=unknown"}));
  EXPECT_EQ(scalar(c, "SELECT reuse_count || '/' || no_rework_count FROM playbooks"), "1/0");

  // A failing settle rolls the verdict back with it.
  exec(c, "ALTER TABLE recall_outcomes RENAME TO recall_outcomes_gone");
  auto fail = store.set_human_verdict("codex:t", "failed", std::nullopt);
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().kind(), StoreError::Kind::Sqlite);
  // With the table renamed, settling fails after the verdict has been set. The old source "rule"
  // and the missing score row show that both writes were undone.
  EXPECT_EQ(store.get_session("codex:t")->value().verdict_source, "rule");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM scores WHERE target_id = 'codex:t'"), "0");
}

}  // namespace
}  // namespace store_test
