// Role discovery as far as it is built: the id and line rules, the
// portfolio and the offline taxonomy over a small store.
#include <core_miner/taxonomy/discover.hpp>
#include <core_model/testing/records.hpp>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

namespace ct = core_model::types;
namespace tx = core_miner::taxonomy;

// The index only matters when nothing usable is left: the fallback is "role-" plus index + 1, so
// "-" at index 4 gives "role-5". "general" and "all" are well-formed yet still replaced, as is the
// single letter "a". Otherwise letters are lowered, each run of other characters becomes one
// hyphen and the ends are trimmed, so "--ui--设计--ops--" gives "ui-ops".
TEST(SanitizeRoleId, Cases) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"Design", 0, "design"},
      {"AI_Product  Design!!", 1, "ai-product-design"},
      {"general", 2, "role-3"},
      {"all", 0, "role-1"},
      {"-", 4, "role-5"},
      {"投研", 1, "role-2"},
      {"a", 0, "role-1"},
      {std::string(40, 'x'), 0, std::string(28, 'x')},
      {"--ui--设计--ops--", 0, "ui-ops"},
  };
  for (const auto& [raw, index, want] : cases) EXPECT_EQ(tx::sanitize_role_id(raw, index), want) << raw;
}

TEST(ClipLine, RedactsCollapsesAndCuts) {
  EXPECT_EQ(tx::clip_line("  修复\n  登录   按钮 ", 64), "修复 登录 按钮");
  EXPECT_EQ(tx::clip_line("发给 ops@example.com", 64), "发给 <EMAIL>");
  // The limit counts characters, not bytes, and the ellipsis takes up one of them: six characters
  // at limit 4 keep three plus "…", while exactly four stay whole.
  EXPECT_EQ(tx::clip_line("一二三四五六", 4), "一二三四…");
  EXPECT_EQ(tx::clip_line("一二三四", 4), "一二三四");
}

ct::SessionRecord in_folder(const std::string& id, const std::string& dir, ct::TriageBucket bucket, double score) {
  ct::SessionRecord s = core_model::testing::session(id);
  s.directory = dir;
  s.triage_bucket = bucket;
  s.triage_score = score;
  return s;
}

TEST(DiscoverRoles, OfflineRolesFromTheLeadingFolders) {
  qm_test::TempDir dir;
  const std::string db = dir / "engine.sqlite3";
  {
    // The store lives only in this inner scope, so it is gone before the calls below open the
    // database by its path.
    auto store = core_store::Store::open(db);
    ASSERT_TRUE(store);
    auto a1 = in_folder("a1", "/work/shop-site", ct::TriageBucket::high_value, 9);
    a1.clean_goal = "把购物车的结算按钮改成橙色并补测试";
    auto a2 = in_folder("a2", "/work/shop-site", ct::TriageBucket::candidate, 5);
    a2.clean_goal = "把购物车的结算按钮改成橙色并补测试 again";
    auto b1 = in_folder("b1", "/work/notes", ct::TriageBucket::candidate, 3);
    b1.clean_goal = "ok";
    // Noise is stored but must not be counted: four sessions go in, the portfolio reports three,
    // and this folder is missing from its list.
    auto noise = in_folder("n1", "/work/elsewhere", ct::TriageBucket::noise, 1);
    ASSERT_TRUE(store->upsert_ingest_batch({}, {a1, a2, b1, noise}, {}, {}));
  }
  auto portfolio = tx::collect_taxonomy_portfolio(db);
  ASSERT_TRUE(portfolio) << portfolio.error().message();
  EXPECT_EQ(portfolio->total_sessions, 3u);
  ASSERT_EQ(portfolio->folders.size(), 2u);
  // The folder with two sessions, one of them high value, comes before the one with a single
  // candidate; the roles below follow the same order.
  const auto& shop = portfolio->folders[0];
  EXPECT_EQ(shop.folder_name, "shop-site");
  EXPECT_EQ(shop.session_count, 2u);
  EXPECT_EQ(shop.high_value_count, 1u);
  // The two goals share their first 16 characters: one is kept.
  EXPECT_EQ(shop.sample_goals, (std::vector<std::string>{"把购物车的结算按钮改成橙色并补测试"}));
  EXPECT_TRUE(portfolio->folders[1].sample_goals.empty());  // "ok" is too short

  core_miner::miner::MineContext ctx;
  ctx.db_path = db;
  ctx.provider_kind = "offline";
  auto found = tx::discover_roles(ctx);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->provider, "offline_heuristic");
  ASSERT_EQ(found->report.roles.size(), 2u);
  const auto& role = found->report.roles[0];
  EXPECT_EQ(role.role_id, "shop-site");
  EXPECT_EQ(role.role_title, "shop-site 专项");
  EXPECT_EQ(role.role_subtitle, "把购物车的结算按钮改成橙色并补测试");
  EXPECT_EQ(role.plot_label, "shop田");
  // Both the full folder key and the plain folder name are kept, in this order.
  EXPECT_EQ(role.folder_keys, (std::vector<std::string>{shop.folder_key, "shop-site"}));
  // The notes folder has no sample goal to use as a subtitle, so a sentence built from the folder
  // name takes its place.
  EXPECT_EQ(found->report.roles[1].role_subtitle, "围绕「notes」开展的专项工作");
}

TEST(DiscoverRoles, TooLittleDataIsNotFound) {
  qm_test::TempDir dir;
  const std::string db = dir / "engine.sqlite3";
  {
    auto store = core_store::Store::open(db);
    auto sub = in_folder("s", "/work/x", ct::TriageBucket::high_value, 9);
    // A high score does not help a subagent session. With the other session being noise, nothing
    // countable remains, and discovery must return an error instead of an empty report.
    sub.is_subagent = true;
    ASSERT_TRUE(store->upsert_ingest_batch({}, {sub, in_folder("n", "/work/x", ct::TriageBucket::noise, 1)}, {}, {}));
  }
  core_miner::miner::MineContext ctx;
  ctx.db_path = db;
  ctx.provider_kind = "offline";
  auto found = tx::discover_roles(ctx);
  ASSERT_FALSE(found);
  // The expected text is built through StoreError itself, so this pins the outer prefix and the
  // sentence without copying the wording StoreError may add.
  EXPECT_EQ(found.error().message(), "Store error: " + core_store::StoreError::not_found(
                                                           "本地暂无足够的有效轨迹，请先执行一次增量扫描。").message());
}

}  // namespace
