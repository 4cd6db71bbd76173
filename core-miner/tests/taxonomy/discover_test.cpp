// Role discovery: the id and line rules, the portfolio and the offline
// taxonomy over a small store, the prompt, the schema and the answer rules.
#include <core_miner/taxonomy/discover.hpp>
#include <core_model/testing/records.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace {

namespace ct = core_model::types;
namespace tax = core_miner::taxonomy;

TEST(SanitizeRoleId, Cases) {
  // Each row is raw id, position in the answer, expected id. Letters are lowered, runs of other
  // characters become one hyphen and hyphens at the ends go, so "--ui--设计--ops--" gives "ui-ops".
  // Ids that end up empty or one letter long, and the words "general" and "all", fall back to the
  // position counted from one: index 2 gives "role-3". Long ids are cut to 28 characters.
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
  for (const auto& [raw, index, want] : cases) EXPECT_EQ(tax::sanitize_role_id(raw, index), want) << raw;
}

TEST(ClipLine, RedactsCollapsesAndCuts) {
  EXPECT_EQ(tax::clip_line("  修复\n  登录   按钮 ", 64), "修复 登录 按钮");
  EXPECT_EQ(tax::clip_line("发给 ops@example.com", 64), "发给 <EMAIL>");
  // The limit counts characters and leaves out the ellipsis: six characters with a limit of 4 give
  // four plus the mark. A text of exactly four, in the next line, is returned without a mark.
  EXPECT_EQ(tax::clip_line("一二三四五六", 4), "一二三四…");
  EXPECT_EQ(tax::clip_line("一二三四", 4), "一二三四");
}

// Takes the stock test record and overrides only what the portfolio tests vary: folder, triage
// bucket and score.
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
    // The inner scope closes this handle before the code under test opens the same database by its
    // path.
    auto store = core_store::Store::open(db);
    ASSERT_TRUE(store);
    auto a1 = in_folder("a1", "/work/shop-site", ct::TriageBucket::high_value, 9);
    a1.clean_goal = "把购物车的结算按钮改成橙色并补测试";
    auto a2 = in_folder("a2", "/work/shop-site", ct::TriageBucket::candidate, 5);
    a2.clean_goal = "把购物车的结算按钮改成橙色并补测试 again";
    auto b1 = in_folder("b1", "/work/notes", ct::TriageBucket::candidate, 3);
    b1.clean_goal = "ok";
    // Stored like the others but in the noise bucket, so it adds neither to the total nor a third
    // folder: four sessions go in and three are counted.
    auto noise = in_folder("n1", "/work/elsewhere", ct::TriageBucket::noise, 1);
    ASSERT_TRUE(store->upsert_ingest_batch({}, {a1, a2, b1, noise}, {}, {}));
  }
  auto portfolio = tax::collect_taxonomy_portfolio(db);
  ASSERT_TRUE(portfolio) << portfolio.error().message();
  EXPECT_EQ(portfolio->total_sessions, 3u);
  ASSERT_EQ(portfolio->folders.size(), 2u);
  // shop-site leads both in session count and in scores, so this order does not show which of the
  // two decides. Its high-value count is 1 because a2 is only a candidate.
  const auto& shop = portfolio->folders[0];
  EXPECT_EQ(shop.folder_name, "shop-site");
  EXPECT_EQ(shop.session_count, 2u);
  EXPECT_EQ(shop.high_value_count, 1u);
  // The two goals share their first 16 characters: one is kept.
  EXPECT_EQ(shop.sample_goals, (std::vector<std::string>{"把购物车的结算按钮改成橙色并补测试"}));
  EXPECT_TRUE(portfolio->folders[1].sample_goals.empty());  // "ok" is too short

  core_miner::miner::MineContext ctx;
  ctx.db_path = db;
  // The short name "offline" is accepted here, and the result reports the provider as
  // "offline_heuristic".
  ctx.provider_kind = "offline";
  auto found = tax::discover_roles(ctx);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->provider, "offline_heuristic");
  ASSERT_EQ(found->report.roles.size(), 2u);
  const auto& role = found->report.roles[0];
  EXPECT_EQ(role.role_id, "shop-site");
  EXPECT_EQ(role.role_title, "shop-site 专项");
  // The subtitle is the folder's first sample goal. The notes folder has none, so its role,
  // checked last, gets a sentence built from the folder name.
  EXPECT_EQ(role.role_subtitle, "把购物车的结算按钮改成橙色并补测试");
  // The label is the first four characters of the name plus 田.
  EXPECT_EQ(role.plot_label, "shop田");
  // The folder is listed under its key and also under its plain name.
  EXPECT_EQ(role.folder_keys, (std::vector<std::string>{shop.folder_key, "shop-site"}));
  EXPECT_EQ(found->report.roles[1].role_subtitle, "围绕「notes」开展的专项工作");
}

TEST(DiscoverRoles, TooLittleDataIsNotFound) {
  qm_test::TempDir dir;
  const std::string db = dir / "engine.sqlite3";
  {
    auto store = core_store::Store::open(db);
    // High value and a high score are not enough: a subagent session is left out. With the other
    // session being noise, nothing remains, and discovery fails instead of returning an empty
    // list.
    auto sub = in_folder("s", "/work/x", ct::TriageBucket::high_value, 9);
    sub.is_subagent = true;
    ASSERT_TRUE(store->upsert_ingest_batch({}, {sub, in_folder("n", "/work/x", ct::TriageBucket::noise, 1)}, {}, {}));
  }
  core_miner::miner::MineContext ctx;
  ctx.db_path = db;
  ctx.provider_kind = "offline";
  auto found = tax::discover_roles(ctx);
  ASSERT_FALSE(found);
  // The expected text is built from the store's own error, so it follows that wording and pins
  // only the prefix that the miner adds.
  EXPECT_EQ(found.error().message(), "Store error: " + core_store::StoreError::not_found(
                                                           "本地暂无足够的有效轨迹，请先执行一次增量扫描。").message());
}

tax::TaxonomyPortfolio two_folders() {
  tax::TaxonomyPortfolio p;
  p.total_sessions = 5;
  tax::FolderEvidence a;
  a.folder_name = "Shop-Site";
  a.folder_key = "key-shop";
  a.sample_goals = {"改结算按钮", "补测试"};
  a.common_files = {"cart.ts", "cart.test.ts"};
  a.session_count = 3;
  a.high_value_count = 2;
  tax::FolderEvidence b;
  b.folder_name = "notes";
  b.folder_key = "key-notes";
  b.session_count = 2;
  p.folders = {a, b};
  p.loose_goals = {"写周报"};
  return p;
}

TEST(TaxonomyPrompt, FolderAndLooseTextsInTheirPlaces) {
  const std::string prompt = tax::build_taxonomy_prompt(two_folders());
  EXPECT_NE(prompt.find("（共 5 条有效协作）"), std::string::npos);
  // One search across both sections pins their order and separators as well as the texts. For each
  // folder the first number is the session count and the second the high-value count, 3 and 2 for
  // Shop-Site.
  EXPECT_NE(prompt.find("【按工作目录聚合的主要项目（共 2 个）】\n"
                        "- 目录「Shop-Site」(重点 3 条 / 高价值 2 条 | 常见文件: cart.ts, cart.test.ts)\n"
                        "  代表任务: 改结算按钮 ; 补测试\n"
                        "- 目录「notes」(重点 2 条 / 高价值 0 条 | 常见文件: 无)\n"
                        "  代表任务: （口语短指令）\n\n"
                        "【无目录的跨场景代表对话（共 1 条）】\n- 写周报\n"),
            std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with("只返回严格 JSON。"));
  tax::TaxonomyPortfolio loose_only;
  // Neither folders nor loose goals are set, so both sections must print their placeholder instead
  // of ending up blank.
  loose_only.total_sessions = 1;
  const std::string empty = tax::build_taxonomy_prompt(loose_only);
  EXPECT_NE(empty.find("（共 0 个）】\n（无目录型项目）\n"), std::string::npos);
  EXPECT_NE(empty.find("（共 0 条）】\n（无）\n"), std::string::npos);
  // A folder name that carries a secret reaches the provider redacted.
  auto secret = two_folders();
  secret.folders[1].folder_name = "ops@example.com";
  EXPECT_EQ(tax::build_taxonomy_prompt(secret).find("ops@example.com"), std::string::npos);
}

TEST(TaxonomySchema, RolesOfSixTextFields) {
  const auto schema = tax::taxonomy_output_schema();
  EXPECT_EQ(schema["required"], nlohmann::json::array({"roles"}));
  const auto& role = schema["properties"]["roles"]["items"];
  EXPECT_EQ(role["additionalProperties"], false);
  // All six fields are required, so a model has to send even an empty list of folders or keywords.
  EXPECT_EQ(role["required"].size(), 6u);
  EXPECT_EQ(role["properties"]["folder_names"]["items"]["type"], "string");
}

// Only the id is mandatory; the defaults give a complete role, so each test sets just the field it
// is about.
tax::LlmRoleEntry entry(std::string id, std::string title = "产品设计师", std::string plot = "设计田") {
  tax::LlmRoleEntry e;
  e.role_id = std::move(id);
  e.role_title = std::move(title);
  e.role_subtitle = "负责界面";
  e.plot_label = std::move(plot);
  return e;
}

TEST(RolesFromAnswer, IdsFoldersKeywordsAndLabels) {
  tax::LlmTaxonomyOutput answer;
  // Ids are cleaned before they are compared, so "Design" and "design" clash and later ones get -2
  // and -3. "general" is not allowed as an id and becomes "role-4" from its position.
  answer.roles = {entry("Design"), entry("Design"), entry("design"), entry("general", "投研分析师", "  ")};
  // Names are trimmed and matched to the portfolio without regard to case. The match adds the
  // folder's key in front of the name, an unknown name is kept as it is, and a blank one is
  // dropped.
  answer.roles[0].folder_names = {"  shop-site ", "elsewhere", "   "};
  // Blanks fall at 0, 8, 16 and 24, leaving 21 real keywords, of which 18 are kept. Cutting before
  // dropping blanks would leave only 15, so the order of those two steps matters.
  for (int i = 0; i < 25; ++i) answer.roles[1].keywords.push_back(i % 8 == 0 ? " " : "k" + std::to_string(i));
  answer.roles[3].role_title = "投研分析师 ops@example.com";
  auto items = tax::roles_from_answer(answer, two_folders(), 42);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0].role_id, "design");
  EXPECT_EQ((*items)[1].role_id, "design-2");
  EXPECT_EQ((*items)[2].role_id, "design-3");
  EXPECT_EQ((*items)[3].role_id, "role-4");
  EXPECT_EQ((*items)[0].folder_keys, (std::vector<std::string>{"key-shop", "shop-site", "elsewhere"}));
  EXPECT_EQ((*items)[1].keywords.size(), 18u);
  EXPECT_EQ((*items)[1].keywords.front(), "k1");
  // The answer's label was blank, so it is made from the first four characters of the title plus
  // 田.
  EXPECT_EQ((*items)[3].plot_label, "投研分析田");
  EXPECT_EQ((*items)[3].role_title.find("ops@example.com"), std::string::npos);
  EXPECT_EQ((*items)[0].source, "ai");
  EXPECT_EQ((*items)[0].updated_at_ms, 42);

  // Nine different ids, so nothing merges and the cap of seven roles is what shortens the list.
  tax::LlmTaxonomyOutput nine;
  for (int i = 0; i < 9; ++i) nine.roles.push_back(entry("r" + std::to_string(i)));
  EXPECT_EQ(tax::roles_from_answer(nine, two_folders(), 0)->size(), 7u);

  auto none = tax::roles_from_answer(tax::LlmTaxonomyOutput{}, two_folders(), 0);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("AI 未返回有效的职业角色列表"), std::string::npos);
}

}  // namespace
