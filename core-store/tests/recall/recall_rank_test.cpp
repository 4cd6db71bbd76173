// The windowed ranking against SQLite's own bm25: same rows, same order,
// ties (rows of equal text) in scan order, for windows small and large.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "recall/rank.hpp"
#include "store_fixture.hpp"

namespace {

using namespace store_test;
namespace rc = core_store::recall;

const rc::FtsTable kSessions{"sessions_fts",
                             "SELECT bm25_rows(sessions_fts, ?2) FROM sessions_fts WHERE sessions_fts MATCH ?1 LIMIT 1",
                             "SELECT sz FROM sessions_fts_docsize WHERE id = ?1",
                             "SELECT session_id FROM sessions_fts WHERE rowid = ?1",
                             "SELECT block FROM sessions_fts_data WHERE id IN (1, 10) ORDER BY id"};

using Phrases = std::vector<std::string>;

std::string joined(const Phrases& phrases) {
  std::string out;
  for (const auto& p : phrases) out += (out.empty() ? "" : " OR ") + p;
  return out;
}

std::vector<int64_t> bm25_order(core_store::db::sqlite::Connection& c, const Phrases& phrases, int64_t limit) {
  const std::string match = joined(phrases);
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

void insert_rows(core_store::db::sqlite::Connection& c, int from, int count, uint32_t seed) {
  // Skewed words, lengths from 1 to 40, and every tenth text repeated so
  // that equal scores occur.
  const std::vector<std::string> words = {"lock", "timeout", "sqlite", "deploy", "retry", "cache",  "queue",
                                          "登录", "页面",    "跳转",   "报错",   "缓存",  "alpha1", "alpha2"};
  std::mt19937 rng(seed);
  std::vector<double> w;
  for (std::size_t i = 0; i < words.size(); ++i) w.push_back(1.0 / static_cast<double>(i + 2));
  std::discrete_distribution<std::size_t> pick(w.begin(), w.end());
  std::uniform_int_distribution<int> len(1, 40);
  std::string previous;
  for (int i = from; i < from + count; ++i) {
    std::string text;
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
}

const std::vector<Phrases>& phrase_cases() {
  static const std::vector<Phrases> cases = {
      {"\"lock\""},
      {"\"lock\"", "\"timeout\""},
      {"\"alpha2\"", "\"跳转\"", "\"lock\""},
      {"\"sqlite\"", "\"lock\"", "\"sqlite\""},  // a phrase twice
      {"\"lock timeout\"", "\"cache\""},        // a two-word phrase
      {"\"nothing\""},
      {"\"nothing\"", "\"queue\""},
      {"\"\"", "\"queue\""},                    // a phrase of no words
  };
  return cases;
}

void expect_bm25_order(core_store::db::sqlite::Connection& c, const std::string& when) {
  for (const auto& m : phrase_cases()) {
    for (const int64_t limit : {1, 2, 7, 64, 160, 1000, 5000}) {
      auto got = rc::best_rows(c, kSessions, m, limit);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, bm25_order(c, m, limit)) << when << ": " << joined(m) << " limit " << limit;
    }
  }
}

TEST(RecallRank, WindowsEqualSqliteBm25) {
  TempDir dir;
  auto store = Store::open(dir.path() / "engine.sqlite3");
  ASSERT_TRUE(store.has_value());
  auto& c = store->connection();
  insert_rows(c, 0, 1500, 11);
  rc::clear_match_cache();
  expect_bm25_order(c, "read from the index");
  expect_bm25_order(c, "from the cache");
}

// Every write to the table makes the cached matches stale: rows added,
// removed or changed afterwards are ranked as SQLite ranks them, from this
// connection and from another one; uncommitted writes of the connection
// itself too.
TEST(RecallRank, CachedMatchesFollowEveryWrite) {
  TempDir dir;
  const auto file = dir.path() / "engine.sqlite3";
  auto store = Store::open(file);
  ASSERT_TRUE(store.has_value());
  auto& c = store->connection();
  insert_rows(c, 0, 600, 5);
  expect_bm25_order(c, "first");

  insert_rows(c, 600, 50, 6);
  expect_bm25_order(c, "after an insert");
  ASSERT_TRUE(c.exec("DELETE FROM sessions_fts WHERE rowid % 7 = 0").has_value());
  expect_bm25_order(c, "after a delete");
  ASSERT_TRUE(c.exec("UPDATE sessions_fts SET tokens = 'lock lock queue' WHERE rowid % 11 = 0").has_value());
  expect_bm25_order(c, "after an update");

  {
    auto other = Store::open(file);
    ASSERT_TRUE(other.has_value());
    insert_rows(other->connection(), 700, 40, 8);
  }
  expect_bm25_order(c, "after another connection's insert");

  ASSERT_TRUE(c.exec("BEGIN").has_value());
  insert_rows(c, 800, 30, 9);
  ASSERT_TRUE(c.exec("DELETE FROM sessions_fts WHERE rowid % 5 = 0").has_value());
  expect_bm25_order(c, "inside a write transaction");
  ASSERT_TRUE(c.exec("ROLLBACK").has_value());
  expect_bm25_order(c, "after the rollback");
}

}  // namespace

namespace {

// Rankings on several connections at once, while another connection keeps
// writing: each ranking, read inside its own snapshot, equals SQLite's bm25
// in that same snapshot, whichever versions the shared cache holds meanwhile.
TEST(RecallRank, ConcurrentRankingsAgreeWithSqliteWhileWriting) {
  TempDir dir;
  const auto file = dir.path() / "engine.sqlite3";
  {
    auto store = Store::open(file);
    ASSERT_TRUE(store.has_value());
    insert_rows(store->connection(), 0, 400, 21);
  }
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    auto store = Store::open(file);
    ASSERT_TRUE(store.has_value());
    for (int round = 0; round < 20; ++round) insert_rows(store->connection(), 1000 + round * 10, 10, 100 + round);
    writing = false;
  });
  std::vector<std::thread> readers;
  std::atomic<int> compared{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      auto store = Store::open(file);
      ASSERT_TRUE(store.has_value());
      auto& c = store->connection();
      for (int round = 0; round < 200 && (writing || round < 5); ++round) {
        ASSERT_TRUE(c.exec("BEGIN").has_value());
        for (const auto& m : phrase_cases()) {
          auto got = rc::best_rows(c, kSessions, m, 64);
          ASSERT_TRUE(got.has_value()) << got.error().message();
          EXPECT_EQ(*got, bm25_order(c, m, 64)) << joined(m);
          ++compared;
        }
        ASSERT_TRUE(c.exec("COMMIT").has_value());
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_GT(compared.load(), 0);
}

}  // namespace

namespace {

// A database deleted and made again at the same path gets, where the file
// system hands out the old inode again, the same device, inode and path; with
// an index of the same shape its index records are the old ones byte for byte.
// Its rankings are its own all the same. Writing the new file over the old
// one in place gives that inode for certain.
TEST(RecallRank, ADatabaseMadeAgainAtTheSamePathIsRankedAsItself) {
  TempDir dir;
  const auto file = dir.path() / "engine.sqlite3";
  const auto other = dir.path() / "other.sqlite3";
  auto fill = [](const fs::path& path, const std::vector<std::string>& texts) {
    auto store = Store::open(path);
    ASSERT_TRUE(store.has_value());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto st = store->connection().prepare("INSERT INTO sessions_fts(session_id, tokens) VALUES(?1, ?2)");
      ASSERT_TRUE(st.has_value());
      ASSERT_TRUE(st->bind_all("s" + std::to_string(i), texts[i]).has_value());
      ASSERT_TRUE(st->step().has_value());
    }
  };
  // The same words in other rows: equal row count, lengths and totals.
  fill(file, {"lock queue", "cache retry", "deploy alpha1"});
  fill(other, {"cache retry", "deploy alpha1", "lock queue"});
  const Phrases lock{"\"lock\""};
  {
    auto store = Store::open(file);
    ASSERT_TRUE(store.has_value());
    auto got = rc::best_rows(store->connection(), kSessions, lock, 5);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::vector<int64_t>{1});
  }
  auto index_records = [](const fs::path& path) {
    auto c = raw(path);
    return column(c, "SELECT hex(block) FROM sessions_fts_data WHERE id IN (1, 10) ORDER BY id");
  };
  ASSERT_EQ(index_records(file), index_records(other));

  struct stat before {}, after {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_FALSE(fs::exists(dir.path() / "engine.sqlite3-wal"));
  fs::copy_file(other, file, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(before.st_ino, after.st_ino);
  ASSERT_EQ(before.st_dev, after.st_dev);

  auto store = Store::open(file);
  ASSERT_TRUE(store.has_value());
  auto got = rc::best_rows(store->connection(), kSessions, lock, 5);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, std::vector<int64_t>{3});
  EXPECT_EQ(*got, bm25_order(store->connection(), lock, 5));
}

}  // namespace
