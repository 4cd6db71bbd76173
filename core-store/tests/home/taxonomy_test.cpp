// The role taxonomy: inference, display texts, saving with reclassification
// and re-classifying, each write in one transaction; and the home atlas's
// small helpers.
#include <gtest/gtest.h>

#include "core_store/home/taxonomy.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

namespace ht = core_store::home::taxonomy;

// The plot label is left unset, so tests that look at it see the default unless they fill it in.
// The title is built from the id, which makes it easy to check which role a result came from.
ht::RoleTaxonomyItem role(std::string id, std::vector<std::string> keys, std::vector<std::string> words = {}) {
  ht::RoleTaxonomyItem r;
  r.role_id = id;
  r.role_title = "标题" + id;
  r.role_subtitle = "副标题";
  r.folder_keys = std::move(keys);
  r.keywords = std::move(words);
  r.source = "ai";
  return r;
}

// The bucket must be a name that triage_bucket_from knows, because its result is dereferenced
// unchecked. The session has no role yet; tests set cluster_id themselves.
ct::SessionRecord in_dir(std::string id, std::string dir, std::string goal = "", std::string bucket = "candidate") {
  auto s = session(id);
  s.directory = std::move(dir);
  s.clean_goal = std::move(goal);
  s.triage_bucket = *ct::triage_bucket_from(bucket);
  return s;
}

TEST(InferRoleId, FolderKeysThenKeywords) {
  // The order of the items matters, since a keyword tie goes to the earlier one. general holds a
  // key and a keyword that would match row f, to show that it is passed over and serves just as
  // the fallback.
  const std::vector<ht::RoleTaxonomyItem> tax{
      role("general", {"shop"}, {"fix"}),
      role("ui-design", {" WEB "}, {"button", "css"}),
      role("data-backend", {"webapp", "/srv/etl/nightly-jobs"}, {"sql", "css"}),
  };
  // Row b fails to match although "web" is part of "website", because so short a key must equal
  // the folder name. In row d the containment runs the other way: the name "jobs" lies inside the
  // key "nightly-jobs". In row h "css" and "sql" give data-backend two hits against one for
  // ui-design.
  struct Case {
    const char* name;
    ct::SessionRecord s;
    const char* want;
  } cases[] = {
      {"exact name, key trimmed and lower-cased", in_dir("a", "/w/Web"), "ui-design"},
      {"3-byte key never by containment", in_dir("b", "/w/website"), "general"},
      {"6-byte key inside the name", in_dir("c", "/w/my-webapp-2"), "data-backend"},
      {"name longer than 3 bytes inside a key", in_dir("d", "/srv/etl/jobs"), "data-backend"},
      {"folder id equals a key", in_dir("e", "/srv/etl/nightly-jobs"), "data-backend"},
      {"general never matches", in_dir("f", "/w/shop", "fix it"), "general"},
      {"keyword tie: earlier item", in_dir("g", "/w/x1", "tweak the CSS"), "ui-design"},
      {"more keywords win", in_dir("h", "/w/x2", "css and sql"), "data-backend"},
      {"keywords see the directory", in_dir("i", "/w/button-lab/x3"), "ui-design"},
  };
  for (const auto& c : cases) EXPECT_EQ(ht::infer_role_id(c.s, tax), c.want) << c.name;
}

TEST(ThreadTitle, PrefixesMarksLinksAndLength) {
  // A repeated prefix is removed in full, but a leading space keeps it from being recognised.
  // Links are cut out of a sentence, while a title that is nothing but a link stays. The
  // upper-case link is not matched. The limit is 46 characters: 46 pass unchanged, 47 become 46
  // and an ellipsis.
  const std::pair<std::string, std::string> cases[] = {
      {"1. Primary Request and Intent:  Primary Request and Intent: 修复登录", "修复登录"},
      {" Primary Request and Intent: 修复登录页面", "Primary Request and Intent: 修复登录页面"},
      {"**Role.** 把 **按钮** 改大", "把 按钮 改大"},
      {"https://example.com/a/b/c", "https://example.com/a/b/c"},
      {"看看 https://example.com/x 这个页面的报错", "看看 这个页面的报错"},
      {"看看 HTTPS://EXAMPLE.COM 这个", "看看 HTTPS://EXAMPLE.COM 这个"},
      {std::string(46, 'a'), std::string(46, 'a')},
      {std::string(47, 'a'), std::string(46, 'a') + "…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ht::clean_thread_title(in), want) << in;
}

// The atlas helpers accept this local type, so they are templates that find these members by name.
struct Card {
  std::string role_id;
  uint64_t correction_count, error_count;
};

TEST(AtlasHelpers, PlotLabelsFrictionAndSelections) {
  // A known role id decides the label whatever the title says; for an unknown id the title does.
  EXPECT_EQ(ht::default_plot_label("ui-design", "whatever"), "设计田");
  EXPECT_EQ(ht::default_plot_label("x", "综合探索与杂项"), "综合探索田");
  EXPECT_EQ(ht::default_plot_label("x", "前端"), "前端田");
  const std::vector<Card> cards{{"a", 1, 0}, {"general", 9, 9}, {"b", 0, 3}, {"c", 1, 0}};
  // The search starts from cards[0] with its score of 3 and looks at the other three. A correction
  // weighs 3 and an error 1, so b scores 3 and c scores 3. general would score 36 and is skipped.
  // The result points into the vector, so the vector must outlive it.
  const auto [pick, score] = ht::max_friction_card(std::span<const Card>(cards).subspan(1), cards[0], 3);
  EXPECT_EQ(pick, &cards[3]);  // b and c tie at 3 with the start: the last wins
  EXPECT_EQ(score, 3u);
  EXPECT_EQ(ht::non_general_cards(std::span<const Card>(cards)).size(), 3u);
  std::vector<ct::SessionRecord> ss{in_dir("a", "/w", "", "high_value"), in_dir("b", "/w", "", "noise"),
                                    in_dir("c", "/w")};
  ss[0].turn_count = 0;
  EXPECT_EQ(ht::non_noise_sessions(ss).size(), 2u);
  // Works in place, unlike the call above, and also drops sessions without turns. a falls for its
  // 0 turns and b as noise.
  ht::substantive_sessions(ss);
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].session_id, "c");
}

class TaxonomyStoreTest : public ::testing::Test {
 protected:
  // Four starting points: noise filed under general, a session with no role, one under general
  // whose goal names sql, and one whose role the tests do not save.
  void SetUp() override {
    auto noise = in_dir("n1", "/w/shop", "", "noise");
    noise.cluster_id = "general";
    auto a = in_dir("a1", "/w/shop");
    auto b = in_dir("b1", "/w/etl-jobs", "load the sql tables");
    b.cluster_id = "general";
    auto c = in_dir("c1", "/w/other");
    c.cluster_id = "debug-ops";
    auto r = store.upsert_ingest_batch({}, {noise, a, b, c}, {}, {});
    ASSERT_TRUE(r) << r.error().message();
  }
  // COALESCE turns a missing role into visible text, so a test can tell it from general.
  std::string cluster(const std::string& id) {
    return scalar(conn, "SELECT COALESCE(cluster_id, '<null>') FROM sessions WHERE session_id = '" + id + "'");
  }
  // The order counts: the store opens the file first, then a second connection to the same file.
  // Reading through that connection shows what the store has committed.
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);
  core_store::db::sqlite::Connection conn = raw(file);
};

TEST_F(TaxonomyStoreTest, ApplySavesRolesAndReclassifiesEverySession) {
  // A cached row from before the change; applying a taxonomy must clear it, as checked below.
  exec(conn, "INSERT INTO role_coach_cache VALUES ('x', 'p', '{}', 1)");
  std::vector<ht::RoleTaxonomyItem> items{role("ui-design", {"shop"}), role("data-backend", {}, {"sql"})};
  // A label of nothing but spaces counts as missing and is replaced by the default for the role
  // id.
  items[1].plot_label = "  ";
  auto rep = store.apply_role_taxonomy(items);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->roles_saved, 2u);
  // The noise session is reclassified too, although the percentages leave it out.
  EXPECT_EQ(rep->sessions_reclassified, 4u);
  // Non-noise base of 3: before a1 (none) and b1 (general) = 66.7 %; after: c1 only = 33.3 %.
  EXPECT_DOUBLE_EQ(rep->general_before_pct, 66.7);
  EXPECT_DOUBLE_EQ(rep->general_after_pct, 33.3);
  ASSERT_EQ(rep->roles.size(), 2u);
  EXPECT_EQ(rep->roles[1].plot_label, "数据田");
  EXPECT_EQ(cluster("a1"), "ui-design");
  EXPECT_EQ(cluster("b1"), "data-backend");
  // The old role debug-ops is not in the new taxonomy and nothing else matches, so c1 falls back
  // to general.
  EXPECT_EQ(cluster("c1"), "general");
  EXPECT_EQ(cluster("n1"), "ui-design");
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM role_coach_cache"), "0");
  EXPECT_EQ(store.resolve_role_meta("data-backend").title, "标题data-backend");
  // This role was not saved, so its built-in label is used. An unknown id gets the general label,
  // and an empty id stands for all roles together.
  EXPECT_EQ(store.resolve_role_meta("agent-workflow").plot_label, "流程田");
  EXPECT_EQ(store.resolve_role_meta("zz").plot_label, "综合探索田");
  EXPECT_EQ(store.resolve_role_meta("").title, "全部职业角色");

  // An empty list is a valid taxonomy: it clears the saved roles and sends each session to
  // general.
  auto empty = store.apply_role_taxonomy({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(store.list_role_taxonomy()->empty());
  EXPECT_EQ(column(conn, "SELECT DISTINCT cluster_id FROM sessions"), (std::vector<std::string>{"general"}));
}

TEST_F(TaxonomyStoreTest, FailedApplyChangesNothing) {
  ASSERT_TRUE(store.apply_role_taxonomy({role("ui-design", {"shop"})}));
  exec(conn, "INSERT INTO role_coach_cache VALUES ('x', 'p', '{}', 1)");
  // Makes the clearing of the cache fail inside the apply, so the role and session changes of the
  // same call must be rolled back with it.
  exec(conn, "CREATE TRIGGER keep_cache BEFORE DELETE ON role_coach_cache BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto rep = store.apply_role_taxonomy({role("data-backend", {"shop", "etl-jobs", "other"})});
  ASSERT_FALSE(rep);
  EXPECT_EQ(column(conn, "SELECT role_id FROM role_taxonomy"), (std::vector<std::string>{"ui-design"}));
  EXPECT_EQ(cluster("a1"), "ui-design");
  // The refused taxonomy had the key "etl-jobs", so b1 would be data-backend if part of the work
  // had stayed.
  EXPECT_EQ(cluster("b1"), "general");
  // Two roles with one id break the table's key: refused, nothing changed.
  exec(conn, "DROP TRIGGER keep_cache");
  EXPECT_FALSE(store.apply_role_taxonomy({role("x", {}), role("x", {})}));
  EXPECT_EQ(column(conn, "SELECT role_id FROM role_taxonomy"), (std::vector<std::string>{"ui-design"}));
}

TEST_F(TaxonomyStoreTest, ReclassifyRewritesOnlyChangedRolesInOneTransaction) {
  // Without a saved taxonomy the call succeeds, counts 0 and leaves even a missing role as it is.
  // The comparison with a plain number also fails if the call returned an error.
  EXPECT_EQ(store.reclassify_with_saved_taxonomy(), uint64_t{0});  // no taxonomy
  EXPECT_EQ(cluster("a1"), "<null>");
  ASSERT_TRUE(store.apply_role_taxonomy({role("ui-design", {"shop"})}));
  // Edits the saved keys behind the store's back, so the roles of the sessions are out of date
  // until the next reclassification.
  exec(conn, "UPDATE role_taxonomy SET folder_keys_json = '[\"shop\", \"etl-jobs\"]'");
  exec(conn, "UPDATE sessions SET cluster_id = 'debug-ops' WHERE session_id = 'c1'");
  exec(conn, "CREATE TRIGGER once BEFORE UPDATE OF cluster_id ON sessions WHEN NEW.session_id = 'c1' "
             "BEGIN SELECT RAISE(ABORT, 'no'); END");
  // b1 and c1 both need a new role and the trigger refuses c1. b1 must keep its old role,
  // whichever of the two is written first.
  EXPECT_FALSE(store.reclassify_with_saved_taxonomy());
  EXPECT_EQ(cluster("b1"), "general");
  exec(conn, "DROP TRIGGER once");
  // a1 and n1 already have the right role and are not counted. A second run finds nothing to
  // change and returns 0.
  EXPECT_EQ(store.reclassify_with_saved_taxonomy(), uint64_t{2});  // b1 and c1
  EXPECT_EQ(cluster("b1"), "ui-design");
  EXPECT_EQ(cluster("c1"), "general");
  EXPECT_EQ(store.reclassify_with_saved_taxonomy(), uint64_t{0});
}

TEST_F(TaxonomyStoreTest, EffectiveRole) {
  const std::vector<ht::RoleTaxonomyItem> tax{role("ui-design", {"shop"})};
  auto s = in_dir("z", "/w/shop");
  // With no stored role and no taxonomy the answer is general; with a stored role and no taxonomy,
  // that role is kept.
  EXPECT_EQ(store.effective_role_id_for_session(s, {}), "general");
  s.cluster_id = "debug-ops";
  EXPECT_EQ(store.effective_role_id_for_session(s, {}), "debug-ops");
  EXPECT_EQ(store.effective_role_id_for_session(s, tax), "ui-design");  // not a role of the taxonomy
  s.directory = "/w/none";
  s.cluster_id = "ui-design";
  // A stored role that the taxonomy knows is kept, even though this directory matches none of its
  // keys.
  EXPECT_EQ(store.effective_role_id_for_session(s, tax), "ui-design");
  s.cluster_id = "general";
  EXPECT_EQ(store.effective_role_id_for_session(s, tax), "general");
}

}  // namespace
}  // namespace store_test
