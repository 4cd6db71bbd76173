// The memory overview (corrections, task types, agents, resident profile),
// the home atlas and the Markdown wiki export.
#include <algorithm>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <fmt/format.h>

#include "core_model/platform_words.hpp"
#include "core_store/home/atlas.hpp"
#include "core_store/home/memory.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/recall/tokens.hpp"
#include "core_store/tasks/text.hpp"
#include "store_fixture.hpp"

namespace {

using namespace store_test;
namespace hm = core_store::home::memory;
namespace ht = core_store::home::taxonomy;

// The five body texts derive from the title and do_this, in the order title, when, do, avoid, not
// when. The scope is empty unless a test passes one, and both timestamps are the same, so cards
// differ just where a test makes them differ.
ct::PlaybookCard card(const std::string& id, ct::CardStatus status, const std::string& title,
                      const std::string& do_this, std::string scope = "") {
  ct::PlaybookCard c;
  c.card_id = id;
  c.status = status;
  c.body = {title, "when " + title, do_this, "avoid " + title, "not when " + title};
  c.scope_key = std::move(scope);
  // The hash comes from the body, so it must be taken after the body is filled in; moved further
  // up it would describe an empty body.
  c.content_hash = c.body.content_hash();
  c.evidence_count = 1;
  c.created_at_ms = 10;
  c.updated_at_ms = 10;
  return c;
}

// ---- pure pieces ---------------------------------------------------------------

TEST(CorrectionCategory, FirstKeywordGroupWinsAsciiCaseIgnored) {
  // The first two rows hold keywords of two groups, and the group checked earlier decides the
  // label: 还是错 beats 超出范围, and a missing test run beats 报错. Matching is by substring, which is why
  // "build failed" lands in the layout group. Empty text and text without a keyword share the last
  // label as their default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"还是错，而且超出范围", "没验证就说修好了"},
      {"没跑测试就报错了", "没验证就说修好了"},
      {"please REVERT that", "改动超出约定范围"},
      {"这个 UI 被挡住", "界面遮挡或布局跑偏"},
      {"build failed", "界面遮挡或布局跑偏"},  // "ui" inside build
      {"the Schema is wrong", "数据源或接口口径用错"},
      {"kernel panic", "遇报错未查根因直接盲改"},
      {"", "未先对齐需求就动手修改"},
      {"先想清楚再动", "未先对齐需求就动手修改"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(hm::classify_correction(text), label) << text;
}

// With nothing to say about the user, the profile still carries a heading and two fixed bullets.
// The token estimate covers the whole Markdown text, heading included, not just the bullets.
TEST(ResidentProfile, DefaultsWithoutCardsOrCorrections) {
  const auto p = hm::build_resident_profile({}, {});
  EXPECT_EQ(p.markdown,
            "## Quillmere 协作偏好与硬边界\n- 动手前先确认目标文件、改动禁区与验收命令，基于真实运行结果汇报。\n"
            "- 同一错误连试 2 次无效立刻停手，切回只读排查根因。");
  EXPECT_EQ(p.bullets.size(), 2u);
  EXPECT_EQ(p.token_budget, 300u);
  EXPECT_EQ(p.token_estimate, core_store::recall::estimate_tokens(p.markdown));
}

// Checks the order first (proven cards, confirmed cards, correction rules), then the cut by token
// count on texts too long to fit.
TEST(ResidentProfile, OrderDedupRulesAndTokenLimit) {
  std::vector<ct::PlaybookCard> cards;
  auto a = card("a", ct::CardStatus::confirmed, "先量再改", "先量列宽再改");
  // Card a comes first in the input and has a no-rework count, yet b is listed before it, so a
  // proven status outweighs both.
  a.no_rework_count = 1;
  auto b = card("b", ct::CardStatus::proven, "证明过的", "跑测试");
  // This title differs from that of a but the do_this text is the same. The card yields no bullet,
  // so duplicates are found by what they tell the agent to do, not by the whole line.
  auto dup = card("c", ct::CardStatus::confirmed, "同样做法", "先量列宽再改");
  cards = {a, b, dup};
  // Two clusters with one label give one rule line, whatever their counts are.
  std::vector<hm::CorrectionCluster> corr = {{"没验证就说修好了", 3, "q", "s"}, {"没验证就说修好了", 1, "q", "s"}};
  auto p = hm::build_resident_profile(cards, corr);
  ASSERT_EQ(p.bullets.size(), 3u);
  EXPECT_EQ(p.bullets[0], "证明过的：跑测试");  // proven first
  EXPECT_EQ(p.bullets[1], "先量再改：先量列宽再改");
  EXPECT_EQ(p.bullets[2], "汇报完成前必须运行真实构建、测试或命令验证，不凭推断收口");  // once

  // Long card texts: lines stop at the first that would pass 290 tokens.
  std::vector<ct::PlaybookCard> long_cards;
  // The do_this text has 30 characters before the number, so the number survives the clamp at 44
  // and the five cards are not taken for duplicates. The titles have 37 characters and are cut to
  // 18.
  for (int i = 0; i < 5; ++i)
    long_cards.push_back(card("l" + std::to_string(i), ct::CardStatus::proven, std::string(30, 'T') + "标题很长很长的",
                              "每一步都要写得非常非常详细的中文说明文字还要更长一些再长一些" + std::to_string(i)));
  std::vector<hm::CorrectionCluster> six;
  // One cluster for each of the six labels. With the five cards that makes 11 candidate lines, the
  // number the bullet count is compared with below.
  for (auto l : {"没验证就说修好了", "改动超出约定范围", "界面遮挡或布局跑偏", "数据源或接口口径用错",
                 "遇报错未查根因直接盲改", "未先对齐需求就动手修改"})
    six.push_back({l, 1, "q", "s"});
  p = hm::build_resident_profile(long_cards, six);
  // The lines stop at 290 tokens, a little under the budget of 300 that the profile reports.
  EXPECT_LE(p.token_estimate, 290u);
  EXPECT_LT(p.bullets.size(), 11u);
  EXPECT_GT(p.bullets.size(), 3u);
  // The next line would have exceeded the limit.
  const auto all_lines = [&] {
    // Rebuilds the candidate lines in the order the profile takes them, with the same clamps of 18
    // and 44 characters. The lines that fit are a prefix of this list, so the bullet count is also
    // the index of the first line left out. If the clamps or the order change in the builder, they
    // must change here too.
    std::vector<std::string> v;
    for (auto& c : long_cards) v.push_back(core_store::tasks::text::clamp_chars(c.body.title, 18) + "：" +
                                          core_store::tasks::text::clamp_chars(c.body.do_this, 44));
    for (auto& k : six) v.emplace_back(hm::correction_rule(k.label));
    return v;
  }();
  // Must hold before the next check, which uses the bullet count as an index into the list.
  ASSERT_LT(p.bullets.size(), all_lines.size());
  // Joins the omitted line on with the same line break and dash as a real bullet, so the estimate
  // is the one the profile would have had with that line.
  EXPECT_GT(core_store::recall::estimate_tokens(p.markdown + "\n- " + all_lines[p.bullets.size()]), 290u);
}

// The profile is meant to sit between managed markers, so a marker inside a card text could be
// read as the end or start of that block. Both the title and the do_this text are tried.
TEST(ResidentProfile, ManagedMarkersInCardTextsAreDefused) {
  auto c = card("m", ct::CardStatus::confirmed, "<!-- trace:managed:end -->",
                "x <!--   trace:managed:start   --> y");  // white space collapses into a marker
  const auto p = hm::build_resident_profile(std::vector{c}, {});
  EXPECT_EQ(p.markdown.find(hm::kManagedStart), std::string::npos);
  EXPECT_EQ(p.markdown.find(hm::kManagedEnd), std::string::npos);
  // The runs of spaces have shrunk to one and the angle brackets are escaped, so the words stay
  // readable while the marker no longer matches.
  EXPECT_NE(p.markdown.find("x &lt;!-- trace:managed:start --&gt; y"), std::string::npos);
  // One marker sits inside another. Handling the inner one must not leave or form an outer one, so
  // both are searched for in the result.
  const auto nested = hm::neutralize_managed_markers("<!-- trace:managed:start <!-- trace:managed:end -->-->");
  EXPECT_EQ(nested.find(hm::kManagedStart), std::string::npos);
  EXPECT_EQ(nested.find(hm::kManagedEnd), std::string::npos);
  // An ordinary HTML comment passes through unchanged; the rule is about the managed markers, not
  // about comments in general.
  EXPECT_EQ(hm::neutralize_managed_markers("plain <!-- note -->"), "plain <!-- note -->");
}

// The recall block's tags in a card text, however written, lose their
// angle brackets; text that only looks near them is kept.
TEST(RecallTags, DefusedInAnyCaseAndSpacing) {
  // The opening bracket is escaped when the name follows after optional white space and one slash,
  // even if the tag is not closed or the name runs on, as in "recalled". The closing bracket is
  // escaped when nothing but white space lies between it and the name, so the row with an
  // attribute keeps its last bracket. Two slashes or a space in place of the hyphen do not count
  // as the tag.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a </quillmere-recall> b", "a &lt;/quillmere-recall&gt; b"},
      {"<quillmere-recall>", "&lt;quillmere-recall&gt;"},
      {"< / QuillMere-Recall >", "&lt; / QuillMere-Recall &gt;"},
      {"<\t/\nQUILLMERE-RECALL\r\n>", "&lt;\t/\nQUILLMERE-RECALL\r\n&gt;"},
      {"</quillmere-recall x=\"1\">", "&lt;/quillmere-recall x=\"1\">"},
      {"</quillmere-recall", "&lt;/quillmere-recall"},
      {"<</quillmere-recall>>", "<&lt;/quillmere-recall&gt;>"},
      {"<quillmere-recall><quillmere-recall>", "&lt;quillmere-recall&gt;&lt;quillmere-recall&gt;"},
      {"<quillmere-recalled>", "&lt;quillmere-recalled>"},
      {"quillmere-recall>", "quillmere-recall>"},
      {"<quillmere recall>", "<quillmere recall>"},
      {"<//quillmere-recall>", "<//quillmere-recall>"},
      {"a < b and c > d", "a < b and c > d"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hm::neutralize_recall_tags(in), want) << in;
}

// C0 controls and bidirectional controls leave a recalled text; line feeds,
// tabs and every other character stay.
TEST(RecallText, DropsControlCharacters) {
  // A carriage return goes, unlike a line feed or tab. For an escape sequence just the ESC
  // character is dropped and its visible rest, "[31m", stays. The long row without changes holds
  // neighbours of the two removed ranges, U+202A to U+202E and U+2066 to U+2069, so a range that
  // is one too wide fails here. The row with a NUL gives its length because a plain literal would
  // end at that byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\tb\nc", "a\tb\nc"},
      {"a\rb\x1b[31mc\x07", "ab[31mc"},
      {std::string_view("x\0y", 3), "xy"},
      {"\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee", "abcde"},
      {"\u2066f\u2067g\u2068h\u2069i", "fghi"},
      {"\u2029\u2065\u206A\u202F\u200F中文\x7f", "\u2029\u2065\u206A\u202F\u200F中文\x7f"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hm::drop_recall_controls(in), want) << in;
}

TEST(MemoryPieces, ProfileCardsAndRows) {
  // One card has a project scope, one a shared scope and one is still a candidate. Just the proven
  // card with the shared scope is kept for the profile.
  const std::vector<ct::PlaybookCard> cards = {
      card("p", ct::CardStatus::confirmed, "t", "d", "project:/w"),
      card("q", ct::CardStatus::proven, "t", "d", "shared:/w"),
      card("r", ct::CardStatus::candidate, "t", "d"),
  };
  const auto kept = hm::profile_cards(cards);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].card_id, "q");

  // The pair holds successes and judged sessions. Four of four gives no rate, since the sample is
  // one short of five; two of five gives 40.
  const auto four = hm::agent_perf_from_counts({"codex", {4, 4}});
  EXPECT_FALSE(four.success_rate_pct.has_value());
  EXPECT_FALSE(four.sample_sufficient);
  const auto five = hm::agent_perf_from_counts({"codex", {2, 5}});
  EXPECT_EQ(five.success_rate_pct, 40);
  EXPECT_TRUE(five.sample_sufficient);
  // A withheld rate reads as null in the JSON, so a reader can tell "too few sessions" from a real
  // rate of 0.
  EXPECT_EQ(hm::to_json(four)["success_rate_pct"], nullptr);
  EXPECT_EQ(hm::bullet_lines(std::vector<std::string>{"a"}), std::vector<std::string>{"- a"});
}

// ---- store fixtures --------------------------------------------------------------

class HomeStore : public ::testing::Test {
 protected:
  // Declaration order matters: the file path needs the folder and the store needs the path.
  // Destruction runs backwards, so the store is closed before the folder object goes. GoogleTest
  // builds a new fixture for each test, so no rows carry over.
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);

  // A failed ASSERT in this helper ends the helper, not the test that called it; the failure is
  // recorded and the test runs on. The same holds for put_card.
  void put_sessions(const std::vector<ct::SessionRecord>& sessions, const std::vector<ct::EventCore>& events = {}) {
    auto r = store.upsert_ingest_batch({}, sessions, events, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // The scope argument is taken from the card itself, so the two cannot disagree.
  void put_card(const ct::PlaybookCard& c, const std::vector<ct::PlaybookEvidence>& ev = {}) {
    auto r = store.upsert_playbook_scoped(c, c.scope_key, ev);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Opens a second connection for the one statement and drops it on return. Tests use it for rows
  // they want to write directly, past the store's own methods.
  void sql(const std::string& s) {
    auto c = raw(file);
    exec(c, s);
  }
};

// The role goes into cluster_id, the field that groups sessions by task type. A session lasts one
// second and gets the candidate bucket, so it is not filtered out as noise unless a test changes
// that.
ct::SessionRecord judged(const std::string& id, const std::string& agent, const std::string& role,
                         const std::string& label, int64_t ended) {
  auto s = session(id);
  s.agent_id = agent;
  s.cluster_id = role;
  s.verdict_label = label;
  s.started_at_ms = ended - 1000;
  s.ended_at_ms = ended;
  s.triage_bucket = ct::TriageBucket::candidate;
  return s;
}

TEST_F(HomeStore, MemoryOverviewCountsRolesAgentsFunnelAndEvidence) {
  // Taken once, so the ages of the sessions stay fixed relative to each other while the store
  // compares them with its own clock.
  const int64_t now = ct::now_ms();
  std::vector<ct::SessionRecord> ss;
  // ui-design: 3 judged (2 ok); data-backend: 2 judged (no row); debug-ops: 4 judged (1 ok).
  for (int i = 0; i < 3; ++i) ss.push_back(judged("u" + std::to_string(i), "codex", "ui-design", i ? "smooth" : "failed", now - 1000 - i));
  for (int i = 0; i < 2; ++i) ss.push_back(judged("d" + std::to_string(i), "codex", "data-backend", "smooth", now - 2000 - i));
  // The one "recovered" session counts as a success beside "smooth", which gives debug-ops 1 of 4.
  for (int i = 0; i < 4; ++i)
    ss.push_back(judged("o" + std::to_string(i), "claude-code", "debug-ops", i ? "failed" : "recovered", now - 3000 - i));
  ss.push_back(judged("x", "claude-code", "debug-ops", "unknown", now - 10));               // not judged
  // The LL suffix is needed: 40 days are 3,456,000,000 milliseconds, more than a 32-bit int can
  // hold.
  ss.push_back(judged("old", "claude-code", "debug-ops", "smooth", now - 40LL * 86'400'000));  // outside window
  put_sessions(ss);

  put_card(card("c1", ct::CardStatus::candidate, "候选", "做法一"));
  put_card(card("c2", ct::CardStatus::confirmed, "确认", "做法二"),
           {{"c2", "u1", std::nullopt, 1, "q1"}, {"c2", "u2", std::nullopt, 2, "q2"}});
  put_card(card("c3", ct::CardStatus::archived, "归档", "做法三"));
  // c1 has two shadow recalls but adds one to the shadow count, so cards are counted, not recalls.
  // c2 is the one active card; the manual copy of the archived c3 adds nothing to either count.
  sql("INSERT INTO recall_outcomes(id, card_id, mode, query_text, created_at_ms) VALUES"
      "('r1','c1','shadow','q',1),('r2','c1','shadow','q',2),('r3','c2','on','q',3),('r4','c3','manual_copy','q',4)");

  nlohmann::ordered_json deployment = {{"claude_md_installed", false}, {"hook_mode", "off"}};
  // A window of 0 days selects the default of 30, as the next check on window_days shows.
  auto ov = store.memory_overview(0, deployment);
  ASSERT_TRUE(ov.has_value()) << ov.error().message();
  EXPECT_EQ(ov->window_days, 30);
  EXPECT_EQ(ov->funnel.candidate, 1u);
  EXPECT_EQ(ov->funnel.confirmed, 1u);
  // The archived card is counted under retired.
  EXPECT_EQ(ov->funnel.retired, 1u);
  EXPECT_EQ(ov->funnel.deployed_shadow, 1u);
  EXPECT_EQ(ov->funnel.deployed_active, 1u);
  ASSERT_TRUE(ov->best_task_type);
  // data-backend succeeded in 2 of 2, a better rate than ui-design, but two judged sessions are
  // too few to be ranked.
  EXPECT_EQ(ov->best_task_type->role_id, "ui-design");
  EXPECT_EQ(ov->best_task_type->label, "界面与体验设计");
  // 2 of 3 is 66.7 percent, rounded to the nearest whole number.
  EXPECT_EQ(ov->best_task_type->success_rate_pct, 67);
  ASSERT_TRUE(ov->riskiest_task_type);
  EXPECT_EQ(ov->riskiest_task_type->role_id, "debug-ops");
  EXPECT_EQ(ov->riskiest_task_type->success_rate_pct, 25);
  ASSERT_EQ(ov->agent_performance.size(), 2u);
  EXPECT_EQ(ov->agent_performance[0].agent_id, "codex");  // 5 judged
  // Codex has the three ui-design and two data-backend sessions: 4 successes of 5.
  EXPECT_EQ(ov->agent_performance[0].success_rate_pct, 80);
  EXPECT_EQ(ov->agent_performance[1].label, "Claude Code");
  // The same four sessions gave debug-ops a rate above, so an agent needs a larger sample than a
  // task type does.
  EXPECT_FALSE(ov->agent_performance[1].success_rate_pct);  // 4 judged
  ASSERT_EQ(ov->cards.size(), 3u);
  EXPECT_EQ(ov->cards.back().card.card_id, "c3");  // archived last
  for (const auto& b : ov->cards) EXPECT_EQ(b.evidence.size(), b.card.card_id == "c2" ? 2u : 0u);
  // The confirmed card supplies the one line; the candidate and the archived card give none.
  ASSERT_EQ(ov->profile.bullets.size(), 1u);
  EXPECT_EQ(ov->profile.bullets[0], "确认：做法二");
  const auto j = hm::to_json(*ov);
  EXPECT_EQ(j["deployment"], deployment);
  std::vector<std::string> keys;
  // The keys are read by iteration and compared as a list, so their order is checked as well as
  // their names. This works because ordered_json keeps the order of insertion.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"window_days", "funnel", "week_stats", "top_corrections", "best_task_type",
                                            "riskiest_task_type", "agent_performance", "profile", "deployment",
                                            "cards"}));
}

TEST_F(HomeStore, TopCorrectionsFromTurningPointsAndDigests) {
  const int64_t now = ct::now_ms();
  auto a = judged("a", "codex", "general", "recovered", now - 100);
  auto b = judged("b", "codex", "general", "failed", now - 200);
  auto c = judged("c", "codex", "general", "failed", now - 300);
  auto s = judged("s", "codex", "general", "smooth", now - 50);  // not a correction session
  // The digests must exist before the lines below write through them.
  for (auto* x : {&a, &b, &c, &s}) x->digest = ct::SessionDigest{};
  // The texts of a and b share no wording beyond a few words, yet both classify as layout trouble.
  // Clusters form by label, not by equal text.
  a.digest->key_turning_point = "用户说页面布局还是挤在一起了需要重排";
  b.digest->key_turning_point = "用户指出这个页面的样式完全对不上设计稿";
  c.digest->key_turning_point = "用户提醒这次改动又一次超出范围要求回滚";
  // The same text as in c, in the newest session. If smooth sessions were counted, the scope label
  // would reach 2 and tie with layout, so the count of 1 below proves that s was left out.
  s.digest->key_turning_point = "用户提醒这次改动又一次超出范围要求回滚";
  put_sessions({a, b, c, s});
  auto top = store.top_user_corrections(30);
  ASSERT_TRUE(top.has_value()) << top.error().message();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].label, "界面遮挡或布局跑偏");
  EXPECT_EQ((*top)[0].count, 2u);
  // Of the two layout sessions a ended later, at now - 100 against now - 200, so it supplies the
  // sample.
  EXPECT_EQ((*top)[0].session_id, "a");  // first sample, newest session
  EXPECT_EQ((*top)[1].label, "改动超出约定范围");
  EXPECT_EQ((*top)[1].count, 1u);
}

// ---- home atlas ------------------------------------------------------------------

TEST_F(HomeStore, AtlasOfEmptyDatabase) {
  auto atlas = store.home_atlas(dir / "wiki");
  ASSERT_TRUE(atlas.has_value()) << atlas.error().message();
  EXPECT_TRUE(atlas->roles.empty());
  // The shortcut is the platform's own: Ctrl+R off macOS, where ⌘ is no key.
  EXPECT_EQ(atlas->brief.headline_insight,
            fmt::format("还没读到本机的对话记录，按 {} 读一次，就能生成你的职业角色总览。",
                        core_model::PLATFORM_WORDS.sync_key));
#if !defined(__APPLE__)
  EXPECT_EQ(atlas->brief.headline_insight.find("⌘"), std::string::npos) << atlas->brief.headline_insight;
#endif
  EXPECT_EQ(atlas->brief.friction_callout, "目前未检测到明显高频返工点。");
  EXPECT_EQ(atlas->taxonomy_source, "default");
  // With no sessions there is nothing to divide by, and the share must come out as 0 rather than
  // as NaN.
  EXPECT_EQ(atlas->brief.noise_filtered_pct, 0.0);
  EXPECT_EQ(atlas->wiki_dir, (dir / "wiki").string());
}

// The level is not a function of the plain sum: with the same last argument, 0 and 4 give medium
// while 2 and 3 give low. The last row reaches high with a last argument of 1.
TEST(AtlasFriction, Levels) {
  EXPECT_EQ(ht::friction_level(0, 15, 100), "high");
  EXPECT_EQ(ht::friction_level(0, 4, 10), "medium");
  EXPECT_EQ(ht::friction_level(2, 3, 10), "low");
  EXPECT_EQ(ht::friction_level(10, 0, 1), "high");
}

TEST_F(HomeStore, AtlasGroupsThreadsSignalsAndHeadline) {
  std::vector<ct::SessionRecord> ss;
  // The sessions share one end time, so the score is what separates them, and each starts as high
  // value until a line below changes it.
  auto mk = [&](const std::string& id, const std::string& role, double score, const std::string& goal) {
    auto s = judged(id, "codex", role, "smooth", 5000);
    s.triage_score = score;
    s.clean_goal = goal;
    s.triage_bucket = ct::TriageBucket::high_value;
    return s;
  };
  ss.push_back(mk("u1", "ui-design", 9, "调整首页卡片的布局与间距让它更整齐一些"));
  ss.push_back(mk("u2", "ui-design", 8, "调整首页卡片的布局与间距让它更整齐第二轮"));  // same first 16 characters
  ss.push_back(mk("u3", "ui-design", 7, "重做设置页面的表单交互"));
  ss.push_back(mk("u4", "ui-design", 6, "短"));  // too short for a thread
  // u4 gives no thread because its goal is too short, but its errors and its correction still
  // count towards the role's signals.
  ss.back().error_count = 2;
  ss.back().user_correction_count = 1;
  ss.push_back(mk("d1", "data-backend", 5, "导出订单数据的批处理脚本"));
  ss.back().user_correction_count = 2;
  ss.push_back(mk("g1", "general", 5, "随便聊聊今天的安排和计划"));
  // Its score of 10 would put this session at the head of the role's threads if noise were not
  // left out. The same goes for z1 below, which has no turns.
  auto noise = mk("n1", "ui-design", 10, "噪声会话不应出现在卡片里");
  noise.triage_bucket = ct::TriageBucket::noise;
  ss.push_back(noise);
  auto empty = mk("z1", "ui-design", 10, "没有轮次的会话不算实质会话");
  empty.turn_count = 0;
  ss.push_back(empty);
  put_sessions(ss);
  auto c = card("k1", ct::CardStatus::confirmed, "卡片一", "做法");
  // The workstream is what ties the card to the ui-design role; its scope is empty.
  c.workstream = "ui-design";
  put_card(c);

  auto atlas = store.home_atlas(dir / "wiki");
  ASSERT_TRUE(atlas.has_value()) << atlas.error().message();
  ASSERT_EQ(atlas->roles.size(), 3u);
  const auto& ui = atlas->roles[0];
  EXPECT_EQ(ui.role_id, "ui-design");
  // u1 to u4 count, including the ones that give no thread of their own. n1 and z1 do not.
  EXPECT_EQ(ui.session_count, 4);
  ASSERT_EQ(ui.main_threads.size(), 2u);
  EXPECT_EQ(ui.main_threads[0].session_id, "u1");
  EXPECT_EQ(ui.main_threads[1].session_id, "u3");
  EXPECT_EQ(ui.friction_signals,
            std::vector<std::string>{"累计出现 2 次报错与 1 次中途纠正，建议优先提炼该角色避坑卡"});
  EXPECT_EQ(ui.playbook_count, 1);
  EXPECT_EQ(ui.confirmed_playbook_count, 1);
  EXPECT_EQ(ui.top_playbook_titles, std::vector<std::string>{"卡片一"});
  EXPECT_EQ(atlas->roles[1].role_id, "data-backend");
  // general has one session, as data-backend does, and is listed last.
  EXPECT_EQ(atlas->roles[2].role_id, "general");
  // The total covers the 8 stored sessions, with the noise and the session without turns that the
  // role cards leave out.
  EXPECT_EQ(atlas->brief.total_sessions, 8);
  // ui: 3×1 + 2 = 5; data: 3×2 = 6 → data-backend.
  EXPECT_NE(atlas->brief.friction_callout.find("「数据与脚本工具」（累计中途纠偏 2 次 / 报错 0 次）"), std::string::npos);
  // rfind with position 0 tests for a prefix, so the rest of the sentence is left open. general is
  // not named although it too has a high-value session.
  EXPECT_EQ(atlas->brief.headline_insight.rfind("你的高价值 AI 协作主要集中在「界面与体验设计」（4 条）和「数据与脚本工具」（1 条）", 0),
            0u);
}

// ---- wiki export -------------------------------------------------------------------

std::map<std::string, std::string> read_tree(const fs::path& root) {
  // Maps relative paths to contents. Folders are entered with a trailing slash and empty text, so
  // an empty folder still takes part in a comparison.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The generic form uses forward slashes, which keeps the keys the same on each platform.
    const auto rel = fs::relative(e.path(), root).generic_string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
      continue;
    }
    // Binary mode, so line endings are compared as they were written.
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[rel] = ss.str();
  }
  return out;
}

TEST_F(HomeStore, WikiOfEmptyDatabase) {
  auto r = store.export_markdown_wiki(dir / "wiki");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->files_written, 1u);
  EXPECT_EQ(r->roles_written, 0u);
  EXPECT_EQ(r->playbooks_written, 0u);
  const auto tree = read_tree(dir / "wiki");
  // The index page plus the two folders, which are created even when there is nothing to put in
  // them.
  EXPECT_EQ(tree.size(), 3u);
  EXPECT_TRUE(tree.count("roles/") && tree.count("playbooks/"));
}

// A fixture store with two roles and three cards, exported and compared with
// the hand-checked tree under tests/fixtures/wiki_golden.
TEST_F(HomeStore, WikiMatchesGoldenTree) {
  // The end times are fixed small numbers, not taken from the clock, so the exported pages can be
  // compared byte for byte.
  auto a = judged("s-ui-1", "codex", "ui-design", "smooth", 5000);
  a.triage_bucket = ct::TriageBucket::high_value;
  a.triage_score = 9;
  a.clean_goal = "把设置页的表单改成两列布局";
  a.error_count = 1;
  a.digest = ct::SessionDigest{};
  a.digest->key_turning_point = "用户指出按钮被底部栏遮挡住了，需要重新排版";
  auto b = judged("s-ui-2", "claude-code", "ui-design", "smooth", 4000);
  b.clean_goal = "Primary Request and Intent: fix the **header** spacing";
  b.user_correction_count = 2;
  auto g = judged("s-gen-1", "codex", "general", "smooth", 3000);
  g.clean_goal = "整理一下本周的会议纪要";
  put_sessions({a, b, g});
  auto c1 = card("0a1b2c3d4e5f6789", ct::CardStatus::confirmed, "表单两列", "先画网格再放控件");
  c1.workstream = "ui-design";
  put_card(c1);
  // A card without a workstream belongs to no role but still gets its own page, as the count of
  // three playbooks shows.
  put_card(card("ffeeddccbbaa0099", ct::CardStatus::candidate, "没有工作流的卡", "先读再写"));
  auto c3 = card("1234567890abcdef", ct::CardStatus::proven, "多行\n标题", "做法");
  // Written raw, the line break would add a second status entry to the page's front matter.
  c3.workstream = "ui-design\nstatus: archived";  // must stay on one front-matter line
  c3.scope_key = "workstream:ui-design";
  put_card(c3);

  const fs::path out = dir / "wiki";
  auto r = store.export_markdown_wiki(out);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // One index, two role pages and three playbook pages.
  EXPECT_EQ(r->files_written, 6u);
  EXPECT_EQ(r->roles_written, 2u);
  EXPECT_EQ(r->playbooks_written, 3u);

  const auto got = read_tree(out);
  const auto want = read_tree(fs::path(QM_TEST_DIR) / "fixtures" / "wiki_golden");
  ASSERT_FALSE(want.empty());
  for (const auto& [name, text] : want) {
    // ASSERT, because at() below would throw for a missing name. This loop finds missing and
    // changed entries; the one after it finds entries the golden tree does not have.
    ASSERT_TRUE(got.count(name)) << "missing " << name;
    EXPECT_EQ(got.at(name), text) << name;
  }
  for (const auto& [name, text] : got) EXPECT_TRUE(want.count(name)) << "unexpected " << name;
}

// Ids made in one burst share their first 12 characters: each card keeps its
// own file, named longer only where the short names would meet.
TEST_F(HomeStore, WikiKeepsEveryCardOfABurst) {
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    const std::string id = ct::new_id();
    ids.insert(id);
    put_card(card(id, ct::CardStatus::confirmed, "卡 " + std::to_string(i), "做法"));
  }
  ASSERT_EQ(ids.size(), 8u);
  // Same first 12 characters as the burst but another status, and an id of
  // its own: both keep the short name.
  const std::string other_status = ids.begin()->substr(0, 12) + "-candidate";
  // File names start with the status, so this card cannot meet the burst's files although the 12
  // characters after the status are the same.
  put_card(card(other_status, ct::CardStatus::candidate, "候选", "做法"));
  put_card(card("ffeeddccbbaa0099", ct::CardStatus::confirmed, "独立", "做法"));

  const fs::path out = dir / "wiki";
  auto r = store.export_markdown_wiki(out);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->playbooks_written, 10u);
  std::set<std::string> written_ids;
  std::size_t files = 0;
  // Reads ids back from the pages instead of trusting the names. The id is expected on the second
  // line, right after the line that opens the front matter; a shorter line there makes substr
  // throw.
  for (const auto& e : fs::directory_iterator(out / "playbooks")) {
    ++files;
    std::ifstream in(e.path());
    std::string first, id_line;
    std::getline(in, first);
    std::getline(in, id_line);
    const std::string id = id_line.substr(std::string("card_id: ").size());
    written_ids.insert(id);
    const std::string name = e.path().filename().string();
    if (ids.count(id)) {
      EXPECT_TRUE(name.starts_with("confirmed-" + id.substr(0, 12))) << name;
      // A burst may straddle a tick of the id clock: only ids whose short
      // names would meet get longer ones.
      const auto shares = std::count_if(ids.begin(), ids.end(),
                                        [&](const std::string& o) { return o.substr(0, 12) == id.substr(0, 12); });
      if (shares > 1) {
        // The short form has 13 + 12 = 25 characters, so a name that had to be told apart must
        // have more than 25.
        EXPECT_GT(name.size(), std::string("confirmed-.md").size() + 12) << name;
      }
    }
  }
  EXPECT_EQ(files, 10u);
  // Two cards written to one file would lower both numbers, and one card written twice would lower
  // just this one.
  EXPECT_EQ(written_ids.size(), 10u);
  EXPECT_TRUE(fs::exists(out / "playbooks" / ("candidate-" + other_status.substr(0, 12) + ".md")));
  EXPECT_TRUE(fs::exists(out / "playbooks" / "confirmed-ffeeddccbbaa.md"));
}

TEST(WikiNames, HostileIdsBecomeSlugs) {
  // The length is given so that the NUL byte becomes part of the id instead of ending it.
  const std::string nul("a\0b", 3);
  // Path steps, absolute paths, an empty id, a NUL, an overlong id and non-ASCII letters. "a/b"
  // and "a\b" are both present: replacing bad characters with one fixed sign would give them the
  // same stem and fail the count of distinct stems.
  const std::vector<std::string> hostile = {"../x", "/etc/passwd", "..", ".", "", nul, std::string(300, 'a'),
                                            "．．／x", "a/b", "a\\b", "rôle", "x\ny"};
  std::set<std::string> stems;
  for (const auto& id : hostile) {
    const auto stem = ht::wiki_file_stem(id);
    EXPECT_FALSE(stem.empty());
    EXPECT_LE(stem.size(), 80u);
    // The cast is needed because isalnum is undefined for negative char values, which bytes of
    // UTF-8 text can have.
    for (char ch : stem) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << id;
    stems.insert(stem);
  }
  EXPECT_EQ(stems.size(), hostile.size());  // distinct ids, distinct files
  EXPECT_EQ(ht::wiki_file_stem("ui-design"), "ui-design");
  // Carriage return, line feed and U+2028 each become one space, hence two spaces after a.
  EXPECT_EQ(ht::front_matter_value("a\r\nb\u2028c"), "a  b c");
}

TEST_F(HomeStore, WikiWithHostileIdsStaysInsideTheFolder) {
  const std::string nul("n\0ul", 4);
  std::vector<ct::SessionRecord> ss;
  int i = 0;
  for (const std::string& role :
       std::vector<std::string>{"../escape", "/tmp/abs", nul, std::string(400, 'r'), "．．／look"}) {
    ++i;
    auto s = judged("h" + std::to_string(i), "codex", role, "smooth", 1000 + i);
    s.triage_bucket = ct::TriageBucket::high_value;
    ss.push_back(s);
  }
  put_sessions(ss);
  put_card(card("../../../../x", ct::CardStatus::confirmed, "t", "d"));
  put_card(card("/abs/card/id", ct::CardStatus::candidate, "t2", "d2"));

  // The export sits one folder deeper than usual, so a page that climbs out by one step lands in
  // "inner", where the scan below finds it.
  const fs::path out = dir / "inner" / "wiki";
  auto r = store.export_markdown_wiki(out);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Only the export folder's own tree was written; nothing beside it.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "inner")) {
    if (!e.is_regular_file()) continue;
    ++files;
    // A relative path that begins with ".." means the file lies beside the export folder, not in
    // it.
    const auto rel = fs::relative(e.path(), out);
    EXPECT_NE(rel.begin()->string(), "..") << e.path();
  }
  EXPECT_EQ(files, r->files_written);
  EXPECT_EQ(r->roles_written, 5u);
  EXPECT_FALSE(fs::exists(dir / "x.md"));
  // The index links name the files that were written.
  std::ifstream in(out / "INDEX.md");
  std::stringstream index;
  index << in.rdbuf();
  // The slugs differ from the role ids, so a link built from the id would lead nowhere. Checking
  // from the files on disk catches that.
  for (const auto& e : fs::directory_iterator(out / "roles"))
    EXPECT_NE(index.str().find("(./roles/" + e.path().filename().string() + ")"), std::string::npos);
}

TEST_F(HomeStore, WikiRefusesALinkedFolderThatLeavesTheExport) {
  const fs::path out = dir / "wiki", elsewhere = dir / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, out / "roles");
  // One session is enough to give the export a role page, which it would have to write through the
  // linked folder.
  put_sessions({judged("s", "codex", "ui-design", "smooth", 1000)});
  auto r = store.export_markdown_wiki(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Io);
  // The error must come before a write, so the folder behind the link stays empty.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A FIFO, a link or a folder where the export writes a page: the export fails
// at once with its message and writes through none of them. A FIFO opened for
// writing would wait for a reader; the watchdog plays that reader so that a
// blocking open fails the test instead of hanging it.
TEST_F(HomeStore, WikiRefusesTargetsThatAreNotRegularFiles) {
  put_sessions({judged("s", "codex", "ui-design", "smooth", 1000)});
  const fs::path outside = dir / "outside.md";
  // The temporary stream closes at the end of the statement, so the text is on disk before a case
  // runs.
  std::ofstream(outside) << "keep";
  struct Case {
    const char* what;
    fs::path target;  // relative to the export folder
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"fifo index", "INDEX.md", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"fifo role page", "roles/ui-design.md", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link leaving the export", "INDEX.md", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"link inside the export", "INDEX.md",
       [](const fs::path& p) {
         // The link is relative and resolves beside itself, so it stays inside the export. It must
         // be refused all the same: the rule is about the kind of target, not where it leads.
         std::ofstream(p.parent_path() / "other.md") << "keep";
         fs::create_symlink("other.md", p);
       }},
      {"folder", "INDEX.md", [](const fs::path& p) { fs::create_directory(p); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so what one case put in place cannot affect the next.
    const fs::path out = dir / ("wiki" + std::to_string(++n));
    fs::create_directories(out / "roles");
    c.make(out / c.target);
    // The async policy forces a thread of its own. A deferred call would run inside get() and
    // could block the test itself.
    auto run = std::async(std::launch::async, [&] { return store.export_markdown_wiki(out); });
    if (run.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Opening the read end releases a writer stuck in open. O_NONBLOCK lets this call return at
      // once even if no writer is there.
      const int reader = ::open((out / c.target).c_str(), O_RDONLY | O_NONBLOCK);
      // The reader stays open until the export is done; closed earlier, the writer could lose its
      // only reader midway.
      run.wait();
      if (reader >= 0) ::close(reader);
      ADD_FAILURE() << "the export waited on " << c.target;
      continue;
    }
    auto r = run.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Io);
    EXPECT_NE(r.error().message().find("导出目标不是普通文件"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(c.target.filename().string()), std::string::npos) << r.error().message();
    // outside.md exists in each case, other.md just in the one that made it. Both must still hold
    // their first text, which shows that nothing was written through a link.
    for (const fs::path& kept : {outside, out / "other.md"}) {
      if (!fs::exists(kept)) continue;
      std::ifstream in(kept);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), "keep") << kept;
    }
  }
}

}  // namespace
