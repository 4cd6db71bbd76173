// Store::recall on a small corpus: every caller profile, gates, the not-when
// veto, project-scoped and candidate cards, Chinese prompts, the redacted
// snippet, the card fallback, and prompts full of FTS5 syntax.
#include <gtest/gtest.h>

#include "recall_fixture.hpp"

namespace store_test {
namespace {

using V = std::vector<std::string>;

// A prompt with its profile and the exact, ordered ids expected back. The copy list can be shorter
// than the card list, because a loose profile also shows cards that may not be handed out.
struct ProfileCase {
  const char* name;
  rc::RecallQuery query;
  V cards;
  V sessions;
  V copy;
};

// The same few prompts run under different profiles, so a difference between rows comes from
// limits, thresholds, show_all or the project directory. Project cards reach strict results only
// from inside their folder, while loose results list them but leave them out of the copy list when
// no directory fits.
TEST_F(RecallStore, ProfilesGatesScopesAndVeto) {
  seed();
  // The tokenizer splits busy_timeout, so this prompt has five terms and can meet the strict
  // demand for three words and two phrases.
  const std::string wal = "sqlite migration lock busy_timeout";
  const std::string app = "migration lock busy_timeout in app";
  const std::string cn = "迁移脚本卡在数据库锁";
  const ProfileCase cases[] = {
      {"strict route passes the lesson", strict_route(wal), {"wal"}, {"s-wal-1", "s-wal-2"}, {"wal"}},
      {"loose route adds candidate and project cards", loose_route(wal), {"wal", "wal-proj", "wal-cand"},
       {"s-wal-1", "s-wal-2"}, {"wal"}},
      {"strict search inside the project", strict_search(app, "/work/app/sub"), {"wal-proj", "wal"}, {"s-wal-1"},
       {"wal-proj", "wal"}},
      {"strict search in a look-alike folder", strict_search(app, "/work/application"), {"wal"}, {"s-wal-1"},
       {"wal"}},
      {"hook in the project", hook(app, "/work/app"), {"wal-proj", "wal"}, {"s-wal-1"}, {"wal-proj", "wal"}},
      {"loose search outside the project keeps it out of the snippet", loose_search(app, std::nullopt),
       {"wal-proj", "wal", "wal-cand", "css"}, {"s-wal-1", "s-wal-2", "s-css"}, {"wal"}},
      {"chinese strict", strict_route(cn), {"cn"}, {"s-cn"}, {"cn"}},
      {"chinese loose", loose_route(cn), {"cn"}, {"s-cn"}, {"cn"}},
      {"one-term prompt", strict_route("column"), {"css"}, {"s-css"}, {"css"}},
      {"lesson without its boundary", strict_route("vacuum after bulk delete"), {"veto"}, {}, {"veto"}},
      {"not-when veto hides the lesson", strict_route("vacuum after bulk delete on production replica"), {}, {},
       {}},
      {"strict gate drops weak matches", strict_route("bulk delete on production replica failover"), {}, {}, {}},
      {"show_all keeps failures, vetoed last", loose_route("bulk delete on production replica failover"),
       {"css", "veto", "wal"}, {}, {}},
      {"no search words", strict_route("the and 的 !!"), {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.query);
    EXPECT_EQ(card_ids(r), c.cards);
    EXPECT_EQ(session_ids(r), c.sessions);
    EXPECT_EQ(r.copy_card_ids, c.copy);
    EXPECT_LE(r.playbooks.size(), c.query.playbook_limit);
    EXPECT_LE(r.sessions.size(), c.query.session_limit);
    for (const auto& h : r.playbooks) {
      // With show_all the list may hold cards that failed a gate, so passing can be required only
      // without it.
      if (!c.query.show_all) {
        EXPECT_TRUE(h.gate.passed) << h.card.card_id;
      }
      // Even show_all does not list a card that shares no word with the prompt.
      EXPECT_FALSE(h.gate.matched_terms.empty());
    }
  }
}

// The first prompt looks at failed and vetoed hits, the second at a clean match and the shape of
// its output.
TEST_F(RecallStore, GateVerdictsAndScoresOfHits) {
  seed();
  const auto r = run(loose_route("bulk delete on production replica failover"));
  ASSERT_EQ(card_ids(r), (V{"css", "veto", "wal"}));
  // The prompt shares just one word with this card, yet it ranks first because vetoed hits sort
  // behind those that are not vetoed, whatever they match.
  const auto& css = r.playbooks[0].gate;  // "on" only: fails gates, not vetoed
  EXPECT_EQ(css.matched_terms, V{"on"});
  EXPECT_FALSE(css.not_when_vetoed);
  ASSERT_EQ(css.fail_reasons.size(), 3u);
  EXPECT_EQ(css.fail_reasons[0], "命中词数 1 < 2");
  const auto& veto = r.playbooks[1].gate;
  EXPECT_TRUE(veto.not_when_vetoed);
  // Matched words are listed alphabetically, not in prompt order. The veto reason is appended
  // after the gate reasons, which is why the next check looks at the last entry.
  EXPECT_EQ(veto.not_when_matched, (V{"failover", "production", "replica"}));
  EXPECT_EQ(veto.fail_reasons.back(), "命中不适用边界（Not-When 否决：failover / production / replica）");
  // One rare word of a two-word boundary ("readonly replica") vetoes too.
  const auto& wal = r.playbooks[2].gate;
  EXPECT_TRUE(wal.not_when_vetoed);
  EXPECT_EQ(wal.not_when_matched, V{"replica"});

  const auto s = run(strict_route("sqlite migration lock busy_timeout"));
  ASSERT_EQ(s.sessions.size(), 2u);
  // An error and its fix from the session digest are joined by an arrow. The second session was
  // stored without a digest, so it has nothing to list.
  EXPECT_EQ(s.sessions[0].matched_errors, V{"database is locked -> set busy_timeout"});
  EXPECT_TRUE(s.sessions[1].matched_errors.empty());
  ASSERT_EQ(s.playbooks.size(), 1u);
  const auto& hit = s.playbooks[0];
  EXPECT_EQ(hit.evidence.size(), 1u);
  EXPECT_EQ(hit.gate.matched_terms, (V{"busy", "lock", "migration", "sqlite", "timeout"}));
  // Rounding again changes nothing, which shows the score is already held to two decimals.
  EXPECT_EQ(hit.score, rc::round_half_away(hit.score, 2));
  // Here the terms keep the order of the prompt, unlike the alphabetical matched_terms above.
  EXPECT_EQ(s.query_terms, (V{"sqlite", "migration", "lock", "busy", "timeout"}));

  // Key order is part of the output. It is not alphabetical, so a JSON type that sorts its keys
  // would fail here.
  const auto j = rc::to_json(s);
  V keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (V{"query", "elapsed_ms", "query_terms", "playbooks", "sessions", "copy_snippet",
                     "copy_snippet_redaction_count", "copy_card_ids"}));
  EXPECT_EQ(j["playbooks"][0]["gate"].begin().key(), "passed");
}

// The seeded card holds a home path and a mail address. Both become placeholders in the snippet,
// which accounts for the count of two, while the surrounding text and the line order stay as they
// are.
TEST_F(RecallStore, SnippetIsRedacted) {
  seed();
  const auto r = run(strict_route("sqlite migration lock busy_timeout"));
  EXPECT_EQ(r.copy_snippet,
            "【开工前避坑参考】\n【SQLite migration lock timeout】\n- 适用：migration script blocks on database lock\n"
            "- 做法：enable WAL and busy_timeout before migration, keep <LOCAL_PATH> backed up\n"
            "- 避坑：long transactions holding the lock, mail <EMAIL>\n- 别乱用：readonly replica");
  EXPECT_EQ(r.copy_snippet_redaction_count, 2u);
  // The hit itself keeps the card as stored.
  EXPECT_NE(r.playbooks[0].card.body.do_this.find("/Users/alice"), std::string::npos);
}

// Prompts that are FTS5 syntax (or broken syntax) are only ever words.
TEST_F(RecallStore, FtsSyntaxInPromptsIsInert) {
  seed();
  const char* prompts[] = {
      "\"sqlite migration lock busy_timeout",
      "sqlite* migration* lock* busy_timeout*",
      "NEAR(sqlite migration, 2) lock busy_timeout",
      "-sqlite -migration -lock busy_timeout",
      "tokens:sqlite card_id:migration lock busy_timeout",
      "sqlite AND migration OR lock NOT busy_timeout",
      "{tokens collection_id} : sqlite ^migration lock busy_timeout",
      "sqlite\"\" migration\"lock\" busy_timeout\"",
      "(sqlite) (migration lock)) busy_timeout (((",
      "sqlite+migration lock=busy_timeout",
  };
  // The strict profile must still find the lesson, so the syntax may neither break the query nor
  // swallow its words. Extra words such as tokens or card_id lower the coverage but not below
  // 0.45.
  for (const char* p : prompts) {
    SCOPED_TRACE(p);
    const auto r = run(strict_route(p));
    EXPECT_EQ(card_ids(r), V{"wal"});
  }
  // These prompts hold little or nothing to search for. What they match is left open; an FTS5
  // syntax error would surface as a failed result.
  const char* bare[] = {"\"", "\"\"", "*", "NEAR", "-", ":", "a:b", "(((", "^*", "AND OR NOT", "--", "a\"b\"c",
                        "\"NEAR(\" x*y 'z'"};
  for (const char* p : bare) {
    SCOPED_TRACE(p);
    auto r = store.recall(loose_route(p));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
}

// When the index holds no card, the collection's cards are scored instead;
// sessions have no such fallback. Equal scores keep that list's order.
TEST_F(RecallStore, CardFallbackKeepsListOrderOnTies) {
  // Both live cards have the same text, so their scores tie. Their scopes differ but are shared
  // ones, which need no project directory.
  put(card("old", ct::CardStatus::confirmed,
           {"Pin column widths", "table columns jump on scroll", "measure header cells first", "guessing", ""},
           "shared:/a"));
  auto newer = card("new", ct::CardStatus::confirmed,
                    {"Pin column widths", "table columns jump on scroll", "measure header cells first", "guessing", ""},
                    "shared:/b");
  // A later time than the 10 that card() sets puts this card first in the list.
  newer.updated_at_ms = 20;
  put(newer);
  put(card("gone", ct::CardStatus::archived,
           {"Pin column widths", "table columns jump", "measure header", "guessing", ""}));
  // Two cards sharing a word need a large N to clear the strict weight of 1.35. At N = 16 the word
  // weighs ln(1 + 14.5 / 2.5) = 1.92; at N = 3 it would sink to the floor of 0.5.
  std::vector<ct::SessionRecord> filler;
  for (int i = 0; i < 30; ++i) filler.push_back(session("f" + std::to_string(i)));
  put_sessions(filler);
  auto c = raw(file);
  // This empties the index but leaves the cards in their own table, which is the state the
  // fallback is for.
  exec(c, "DELETE FROM playbooks_fts");
  const auto r = run(strict_route("pin column widths table"));
  EXPECT_EQ(card_ids(r), (V{"new", "old"}));
  ASSERT_EQ(r.playbooks.size(), 2u);
  EXPECT_EQ(r.playbooks[0].score, r.playbooks[1].score);
  // Moving the older card from 10 to 30, past the other's 20, must swap the two, since nothing
  // else separates them.
  exec(c, "UPDATE playbooks SET updated_at_ms = 30 WHERE card_id = 'old'");
  EXPECT_EQ(card_ids(run(strict_route("pin column widths table"))), (V{"old", "new"}));
}

// With a single candidate the candidate count counts as 2: N = max(2,
// min(1, 16)) = 2 and the card's words weigh ln(1 + 1.5 / 1.5) = ln 2 (with
// N = 1 they would fall to the floor of 0.5).
TEST_F(RecallStore, SingleCandidateCountsAsTwo) {
  put(card("only", ct::CardStatus::confirmed, {"Zebra stripes", "", "", "", ""}));
  const auto r = run(loose_route("zebra"));
  ASSERT_EQ(r.playbooks.size(), 1u);
  // Recall reports the weight rounded to two decimals, here 0.69.
  EXPECT_EQ(r.playbooks[0].gate.max_term_idf, rc::round_half_away(std::log(2.0), 2));
  // 0.69 is under the loose limit of 1.15. A one-word query needs one word and no phrase, and it
  // is fully covered, so no other gate fails.
  EXPECT_EQ(r.playbooks[0].gate.fail_reasons, V{"缺少区分度高的具体词"});
}

// Both intruders match the prompt closely, so their absence has to come from the filters and not
// from a low score.
TEST_F(RecallStore, SubagentSessionsAndOtherCollectionsStayOut) {
  seed();
  auto sub = topic_session("s-sub", "sqlite migration lock busy_timeout in a helper", ct::SessionOutcome::smooth);
  sub.is_subagent = true;
  put_sessions({sub});
  auto team = card("team", ct::CardStatus::confirmed,
                   {"SQLite migration lock timeout for team", "migration script blocks on database lock",
                    "enable WAL and busy_timeout", "long transactions", ""});
  team.collection_id = "team";
  put(team);
  auto local = run(strict_route("sqlite migration lock busy_timeout"));
  EXPECT_EQ(card_ids(local), V{"wal"});
  for (const auto& id : session_ids(local)) EXPECT_NE(id, "s-sub");
  auto all = strict_route("sqlite migration lock busy_timeout");
  // An empty collection list means no restriction. The higher limit leaves room for more than two
  // cards, so the result is not shaped by the cut.
  all.collections.clear();
  all.playbook_limit = 5;
  EXPECT_EQ(card_ids(run(all)), (V{"team", "wal"}));
}

}  // namespace
}  // namespace store_test

namespace store_test {
namespace {

// Rows the candidate filters drop (sub-agent sessions, archived cards) may
// fill the best-ranked window many times over; the next rows still come in.
TEST_F(RecallStore, FilteredRowsDoNotCrowdOutCandidates) {
  // These goals are short and say zebra twice, so by BM25 they rank ahead of the longer main
  // session, which says it once.
  std::vector<ct::SessionRecord> subs;
  for (int i = 0; i < 170; ++i) {
    auto s = topic_session("sub-" + std::to_string(i), "zebra zebra crossing", ct::SessionOutcome::smooth);
    s.is_subagent = true;
    subs.push_back(s);
  }
  subs.push_back(topic_session("main", "zebra stripes on a long long road far away", ct::SessionOutcome::smooth));
  put_sessions(subs);
  // The archived cards repeat the word in three fields and outrank the live card in the same way.
  for (int i = 0; i < 140; ++i)
    put(card("arch-" + std::to_string(i), ct::CardStatus::archived,
             {"Zebra crossing " + std::to_string(i), "zebra", "zebra", "", ""}));
  put(card("live", ct::CardStatus::confirmed,
           {"Zebra stripes", "on a long road far away from any town", "paint", "", ""}));
  // The loose profile keeps hits that fail a gate. That matters because a word found in so many
  // rows may weigh very little.
  const auto r = run(loose_route("zebra"));
  EXPECT_EQ(card_ids(r), V{"live"});
  EXPECT_EQ(session_ids(r), V{"main"});
}

}  // namespace
}  // namespace store_test
