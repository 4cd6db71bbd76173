// Workshop hand-offs in meta and confirmed deliveries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "core_store/workshop/offers.hpp"
#include "core_model/testing/scoped_tz.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

namespace ws = core_store::workshop;

using core_model::testing::ScopedTz;

// 2026-03-03 12:00:00 UTC.
constexpr int64_t kNow = 1772539200000;
// As long as a SHA-256 digest in hex. Together with a session it forms the pair that an acceptance
// is counted for.
const std::string kKey(64, 'a');

class WorkshopTest : public ::testing::Test {
 protected:
  // The order of these members matters: the path is built from the directory and the store opens
  // that path, and destruction runs the other way, so the store goes before its directory.
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);

  // Reads the file through a connection of its own, so it sees what was committed. Rows come in
  // the order of their digests, not of the offers, so tests with several rows check the count
  // instead of positions.
  std::vector<std::string> offer_rows() {
    auto c = raw(file);
    return column(c, "SELECT key || '=' || value FROM meta WHERE key GLOB 'workshop:claude:*' ORDER BY key");
  }
};

TEST_F(WorkshopTest, OfferKeyHoldsOnlyDigests) {
  const auto key = ws::offer_key("sess-1", "prompt-1");
  // 16 characters of "workshop:claude:", two digests of 64 and one colon between them.
  EXPECT_EQ(key.size(), 145u);
  EXPECT_EQ(key, "workshop:claude:" + ct::sha256_hex("sess-1") + ":" + ct::sha256_hex("prompt-1"));
  EXPECT_EQ(key.find("sess-1"), std::string::npos);
}

TEST_F(WorkshopTest, OfferRefusesDuplicateUntilExpiredThenPurges) {
  const ws::Reminder first{"req-1", "请继续", kNow + 90'000};
  ASSERT_TRUE(ws::offer(file, "s", "p", first, kNow));
  EXPECT_EQ(offer_rows(), (std::vector<std::string>{
                              ws::offer_key("s", "p") + R"(={"request_id":"req-1","text":"请继续","expires":)" +
                              std::to_string(kNow + 90'000) + "}"}));

  // Same session and prompt within 90 s: refused, the first offer stays.
  auto dup = ws::offer(file, "s", "p", {"req-2", "again", kNow + 120'000}, kNow + 30'000);
  ASSERT_FALSE(dup.has_value());
  // The refusal is the database's own error from the insert, not a separate kind for duplicates.
  EXPECT_EQ(dup.error().kind(), StoreError::Kind::Sqlite);
  ASSERT_EQ(offer_rows().size(), 1u);
  EXPECT_NE(offer_rows()[0].find("req-1"), std::string::npos);

  // Another prompt of the same session has its own key.
  ASSERT_TRUE(ws::offer(file, "s", "p2", {"req-3", "other", kNow + 100'000}, kNow + 10'000));
  EXPECT_EQ(offer_rows().size(), 2u);

  // Once the first has expired, a new offer replaces it; the other one, still
  // live, stays.
  ASSERT_TRUE(ws::offer(file, "s", "p", {"req-4", "new", kNow + 180'000}, kNow + 90'000));
  // The last offer came at exactly kNow + 90'000, the expiry of the first, so an offer is already
  // expired in that millisecond. The two rows are req-4 and the offer for p2, which runs until
  // kNow + 100'000.
  const auto rows = offer_rows();
  ASSERT_EQ(rows.size(), 2u);
  auto taken = ws::take(file, "s", "p", kNow + 91'000);
  // The outer value says that the call worked, the inner one that an offer was found.
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->request_id, "req-4");
}

TEST_F(WorkshopTest, FailedOfferLeavesExpiredOffersAndMalformedValuesAlone) {
  ASSERT_TRUE(ws::offer(file, "s", "old", {"r", "t", kNow}, kNow - 1));
  // A duplicate insert fails after the purge ran: the purge is rolled back too.
  ASSERT_TRUE(ws::offer(file, "s", "p", {"r", "t", kNow + 90'000}, kNow - 1));
  // At kNow + 10 the offer "old" has expired while "p" is still live, so the purge has a row to
  // delete before the insert clashes. Two rows afterwards mean that the delete was undone.
  EXPECT_FALSE(ws::offer(file, "s", "p", {"r", "t", kNow + 90'000}, kNow + 10));
  EXPECT_EQ(offer_rows().size(), 2u);

  // A stored value that is not JSON fails the purge; nothing changes.
  ASSERT_TRUE(store.set_meta(ws::offer_key("s", "bad"), "{oops"));
  EXPECT_FALSE(ws::offer(file, "s", "q", {"r", "t", kNow + 90'000}, kNow + 10));
  // The rows are "old", "p" and "bad"; "q" was not stored.
  EXPECT_EQ(offer_rows().size(), 3u);

  EXPECT_FALSE(ws::offer(dir / "missing.sqlite3", "s", "p", {"r", "t", 1}, kNow));
  // A failed offer must not leave a new empty database behind.
  EXPECT_FALSE(fs::exists(dir / "missing.sqlite3"));
}

TEST_F(WorkshopTest, AcceptCountsOncePerPairAndPerLocalDay) {
  // Local midnight falls at 16:00 UTC here, so the acceptances at 23:59 and 00:01 local share one
  // UTC day. Counting by UTC would give 2 for the second one.
  ScopedTz tz("Asia/Shanghai");  // kNow is 20:00 local
  const int64_t late = kNow + 3 * 3'600'000 + 59 * 60'000;  // 23:59 local

  auto never = ws::lookup(file, "s1", kKey, kNow);
  ASSERT_TRUE(never.has_value()) << never.error().message();
  EXPECT_FALSE(never->accepted_at_ms.has_value());
  EXPECT_FALSE(never->awarded);
  EXPECT_EQ(never->today, 0u);
  EXPECT_EQ(core_model::json::dump_compact(ws::to_json(*never)),
            R"({"accepted_at_ms":null,"awarded":false,"today":0})");

  auto first = ws::accept(store, "s1", kKey, late);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->accepted_at_ms, late);
  EXPECT_TRUE(first->awarded);
  EXPECT_EQ(first->today, 1u);

  // Still 23:59 local. A repeat keeps the time of the first acceptance and neither awards nor
  // raises the day's count.
  auto again = ws::accept(store, "s1", kKey, late + 30'000);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->accepted_at_ms, late);
  EXPECT_FALSE(again->awarded);
  EXPECT_EQ(again->today, 1u);

  // After local midnight the 23:59 acceptance is yesterday's.
  auto next_day = ws::accept(store, "s2", kKey, late + 120'000);
  ASSERT_TRUE(next_day.has_value());
  EXPECT_TRUE(next_day->awarded);
  EXPECT_EQ(next_day->today, 1u);

  // The day's count spans sessions: s1 was accepted yesterday, and the 1 comes from s2. A lookup
  // reports the stored time but does not award.
  auto looked = ws::lookup(file, "s1", kKey, late + 120'000);
  ASSERT_TRUE(looked.has_value());
  EXPECT_EQ(looked->accepted_at_ms, late);
  EXPECT_FALSE(looked->awarded);
  EXPECT_EQ(looked->today, 1u);

  // Blank is Unicode white space (ideographic, no-break, em spaces), not only ASCII.
  for (const auto& [s, k] : {std::pair{" ", kKey}, std::pair{"s3", std::string("\t")}, std::pair{"\u3000", kKey},
                             std::pair{"s3", std::string("\u00a0\u2003")}}) {
    auto blank = ws::accept(store, s, k, kNow);
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().message(), "缺少会话或交付编号");
  }
  auto c = raw(file);
  // Only the first acceptances of s1 and s2 left rows; the repeat and the blank ones did not.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM workshop_acceptances"), "2");
  EXPECT_FALSE(ws::lookup(dir / "missing.sqlite3", "s1", kKey, kNow).has_value());
}

// Each round takes a new session, since a pair is awarded once and a reused one would have no
// winner. Both connections are open before the threads start, so the race is between the accepts
// alone.
TEST_F(WorkshopTest, TwoConcurrentAcceptsOnTwoConnectionsOneWins) {
  for (int round = 0; round < 20; ++round) {
    const std::string session = "s" + std::to_string(round);
    Store a = open_ok(file), b = open_ok(file);
    // Starts as an error, so a result that was not assigned fails the assertions below.
    core_store::StoreResult<ws::Acceptance> ra = std::unexpected(StoreError::invalid("unset"));
    core_store::StoreResult<ws::Acceptance> rb = ra;
    std::thread ta([&] { ra = ws::accept(a, session, kKey, kNow + round); });
    std::thread tb([&] { rb = ws::accept(b, session, kKey, kNow + round + 1); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra.has_value()) << ra.error().message();
    ASSERT_TRUE(rb.has_value()) << rb.error().message();
    EXPECT_NE(ra->awarded, rb->awarded);
    // The two calls pass times one millisecond apart, so equal times show that the loser returns
    // the winner's stored time and not its own.
    EXPECT_EQ(ra->accepted_at_ms, rb->accepted_at_ms);
  }
}

}  // namespace
}  // namespace store_test
