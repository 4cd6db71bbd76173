// The view cache: an answer is served again only while no connection has
// committed a change and its time is not up; one build per key at a time;
// failures and thrown builds are not kept.
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core_model/testing/temp_dir.hpp"
#include "core_store/db/store.hpp"
#include "view_cache.hpp"

namespace {

using quillmere_engine::ViewCache;
using Json = ViewCache::Json;
using Result = std::expected<Json, std::string>;
using namespace std::chrono_literals;

// The body a cached answer is sent with.
std::string body(const std::expected<quillmere_engine::http::Response, std::string>& r) {
  return r ? std::string(r->payload()) : "error: " + r.error();
}

struct Fixture {
  Fixture() {
    auto store = core_store::Store::open(db());
    EXPECT_TRUE(store) << store.error().message();
  }
  std::string db() const { return (dir.path() / "engine.sqlite3").string(); }
  // A commit by another connection, as a route or a hook makes one.
  void write(const std::string& value) {
    auto store = core_store::Store::open(db());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_meta("test.key", value));
  }
  core_model::testing::TempDir dir;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
};

TEST(ViewCache, ServesAgainUntilACommitOrTheTimeIsUp) {
  Fixture f;
  ViewCache cache(20s, 8, [&f] { return f.now; });
  int built = 0;
  auto build = [&]() -> Result { return Json{{"n", ++built}}; };
  EXPECT_EQ(body(cache.get_or_build(f.db(), "a", build)), R"({"n":1})");
  EXPECT_EQ(body(cache.get_or_build(f.db(), "a", build)), R"({"n":1})");
  EXPECT_EQ(body(cache.get_or_build(f.db(), "b", build)), R"({"n":2})");  // keys apart
  f.write("x");
  EXPECT_EQ(body(cache.get_or_build(f.db(), "a", build)), R"({"n":3})");
  EXPECT_EQ(body(cache.get_or_build(f.db(), "a", build)), R"({"n":3})");
  f.now += 19s;
  EXPECT_EQ(body(cache.get_or_build(f.db(), "a", build)), R"({"n":3})");
  f.now += 1s;
  EXPECT_EQ(body(cache.get_or_build(f.db(), "a", build)), R"({"n":4})");
  EXPECT_EQ(cache.builds(), 4u);
}

TEST(ViewCache, FailuresAreNotKept) {
  Fixture f;
  ViewCache cache(20s, 8, [&f] { return f.now; });
  int calls = 0;
  auto failing = [&]() -> Result {
    ++calls;
    return std::unexpected("broken");
  };
  EXPECT_EQ(body(cache.get_or_build(f.db(), "a", failing)), "error: broken");
  EXPECT_EQ(body(cache.get_or_build(f.db(), "a", failing)), "error: broken");
  EXPECT_EQ(calls, 2);
  auto throwing = [&]() -> Result { throw std::runtime_error("thrown"); };
  EXPECT_THROW(cache.get_or_build(f.db(), "a", throwing), std::runtime_error);
  // The key is free again after a throw.
  EXPECT_EQ(body(cache.get_or_build(f.db(), "a", [] { return Result(Json(1)); })), "1");
  // An answer that cannot be written is a 500, never kept.
  auto unwritable = [&]() -> Result {
    ++calls;
    return Json("\xff");
  };
  EXPECT_EQ(cache.get_or_build(f.db(), "b", unwritable)->status, 500);
  EXPECT_EQ(cache.get_or_build(f.db(), "b", unwritable)->status, 500);
  EXPECT_EQ(calls, 4);
}

TEST(ViewCache, WithoutADatabaseNothingIsKept) {
  Fixture f;
  ViewCache cache(20s, 8, [&f] { return f.now; });
  int built = 0;
  auto build = [&]() -> Result { return Json(++built); };
  const std::string missing = (f.dir.path() / "none" / "engine.sqlite3").string();
  EXPECT_EQ(body(cache.get_or_build(missing, "a", build)), "1");
  EXPECT_EQ(body(cache.get_or_build(missing, "a", build)), "2");
}

TEST(ViewCache, TheOldestGoPastTheCapacity) {
  Fixture f;
  ViewCache cache(20s, 2, [&f] { return f.now; });
  int built = 0;
  auto build = [&]() -> Result { return Json(++built); };
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_TRUE(cache.get_or_build(f.db(), key, build));
    f.now += 1s;
  }
  EXPECT_EQ(body(cache.get_or_build(f.db(), "c", build)), "3");
  EXPECT_EQ(body(cache.get_or_build(f.db(), "b", build)), "2");
  EXPECT_EQ(body(cache.get_or_build(f.db(), "a", build)), "4");  // dropped, built again
}

// Requests that want the same missing answer at once get one build.
TEST(ViewCache, OneBuildForConcurrentRequests) {
  Fixture f;
  ViewCache cache;
  std::atomic<int> built{0};
  auto build = [&]() -> Result {
    std::this_thread::sleep_for(50ms);
    return Json(++built);
  };
  std::vector<std::thread> threads;
  std::atomic<int> ones{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (body(cache.get_or_build(f.db(), "a", build)) == "1") ++ones;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(ones.load(), 8);
}

TEST(ViewCache, LargeAnswersKeepOneGzipEncoding) {
  Fixture f;
  ViewCache cache(20s, 8, [&f] { return f.now; });
  auto large = [&]() -> Result { return Json{{"text", std::string(quillmere_engine::http::COMPRESS_MIN_BYTES, 'x')}}; };
  auto small = [&]() -> Result { return Json{{"text", "x"}}; };
  auto first = cache.get_or_build(f.db(), "large", large);
  auto again = cache.get_or_build(f.db(), "large", large);
  ASSERT_TRUE(first && again);
  ASSERT_TRUE(first->gzip_body);
  EXPECT_EQ(first->gzip_body, again->gzip_body);  // encoded once, shared by every request
  EXPECT_EQ(first->payload(), R"({"text":")" + std::string(quillmere_engine::http::COMPRESS_MIN_BYTES, 'x') + R"("})");
  // The plain body too: one buffer, no copy per request.
  EXPECT_EQ(first->payload().data(), again->payload().data());
  EXPECT_TRUE(again->body.empty());
  auto tiny = cache.get_or_build(f.db(), "small", small);
  ASSERT_TRUE(tiny);
  EXPECT_FALSE(tiny->gzip_body);
}

}  // namespace
