// The windowed ranking against SQLite's own bm25: same rows, same order,
// ties (rows of equal text) in scan order, for windows small and large.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "recall/rank.hpp"
#include "store_fixture.hpp"

namespace {

using namespace store_test;
namespace rc = core_store::recall;

// The docsize table is the one FTS5 keeps beside sessions_fts, with one row of token counts per
// document under the same rowid, so the two statements must keep naming the same index. In the
// first, ?1 is the match text and ?2 is handed on to bm25_rows.
const rc::FtsTable kSessions{"SELECT bm25_rows(sessions_fts, ?2) FROM sessions_fts WHERE sessions_fts MATCH ?1",
                             "SELECT sz FROM sessions_fts_docsize WHERE id = ?1"};

// The reference order. FTS5's bm25() gives a better match a smaller number, so the ascending sort
// puts the best row first; the query names no second sort key for equal scores.
std::vector<int64_t> bm25_order(core_store::db::sqlite::Connection& c, const std::string& match, int64_t limit) {
  auto st = c.prepare("SELECT rowid FROM sessions_fts WHERE sessions_fts MATCH ?1 ORDER BY bm25(sessions_fts) LIMIT ?2");
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->bind(1, match).has_value());
  EXPECT_TRUE(st->bind(2, limit).has_value());
  std::vector<int64_t> out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(st->column_int64(0));
  }
  return out;
}

TEST(RecallRank, WindowsEqualSqliteBm25) {
  TempDir dir;
  auto store = Store::open(dir.path() / "engine.sqlite3");
  ASSERT_TRUE(store.has_value());
  auto& c = store->connection();
  // Skewed words, lengths from 1 to 40, and every tenth text repeated so
  // that equal scores occur.
  const std::vector<std::string> words = {"lock", "timeout", "sqlite", "deploy", "retry", "cache",  "queue",
                                          "登录", "页面",    "跳转",   "报错",   "缓存",  "alpha1", "alpha2"};
  std::mt19937 rng(11);
  std::vector<double> w;
  // The weights run from 1/2 down to 1/15, which makes "lock" 7.5 times as likely as "alpha2", so
  // the searches below meet both common and rare words.
  for (std::size_t i = 0; i < words.size(); ++i) w.push_back(1.0 / static_cast<double>(i + 2));
  std::discrete_distribution<std::size_t> pick(w.begin(), w.end());
  std::uniform_int_distribution<int> len(1, 40);
  std::string previous;
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    // Rows 9, 19, 29 and so on copy the row just before them, which gives 150 copies among the
    // 1500 rows.
    if (i % 10 == 9) {
      text = previous;
    } else {
      for (int k = len(rng); k > 0; --k) text += (text.empty() ? "" : " ") + words[pick(rng)];
    }
    previous = text;
    auto st = c.prepare("INSERT INTO sessions_fts(session_id, tokens) VALUES(?1, ?2)");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind(1, "s" + std::to_string(i)).has_value());
    ASSERT_TRUE(st->bind(2, text).has_value());
    ASSERT_TRUE(st->step().has_value());
  }
  // "nothing" is not among the words: alone it must give an empty list, and beside "queue" it adds
  // a phrase without hits.
  const std::vector<std::string> matches = {
      "\"lock\"", "\"lock\" OR \"timeout\"", "\"alpha2\" OR \"跳转\" OR \"lock\"",
      "\"sqlite\" OR \"lock\" OR \"sqlite\"",  // a phrase twice
      "\"lock timeout\" OR \"cache\"",          // a two-word phrase
      "\"nothing\"", "\"nothing\" OR \"queue\""};
  for (const auto& m : matches) {
    // The table holds 1500 rows, so a limit of 5000 cannot cut anything off and compares the whole
    // match set.
    for (const int64_t limit : {1, 2, 7, 64, 160, 1000, 5000}) {
      auto got = rc::best_rows(c, kSessions, m, limit);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, bm25_order(c, m, limit)) << m << " limit " << limit;
    }
  }
}

}  // namespace
