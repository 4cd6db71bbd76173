// The coach: the evidence review's schema, its answer check against the
// packet and its cached run; the skill package's card choice, its checked AI
// texts and its run.
#include <core_miner/coach/review.hpp>
#include <core_miner/coach/skill.hpp>
#include <core_model/fields_json.hpp>
#include <core_store/tasks/folders.hpp>

#include <gtest/gtest.h>

#include "scripted_claude.hpp"

namespace {

namespace coach = core_miner::coach;
namespace tk = core_store::tasks;
namespace ct = core_model::types;
using core_miner::provider::ProviderKind;

// An event as the evidence packet stores it. Its sequence number and text matter because a checked
// citation copies both from here.
tk::EvidenceEventSample sample(std::string id, int64_t seq, std::string text) {
  tk::EvidenceEventSample e;
  e.event_id = std::move(id);
  e.event_seq = seq;
  e.kind = "user";
  e.role_hint = "goal";
  e.text = std::move(text);
  return e;
}

// Every session holds the same two event ids, so an event can only be found together with its
// session. The second text has 150 letters so that a quote of it must be cut. The role frontend is
// what accepted cards get as their workstream.
tk::TaskEvidencePacket packet(std::size_t sessions) {
  tk::TaskEvidencePacket p;
  p.task_id = "folder:app";
  p.task_name = "app";
  p.role_id = "frontend";
  p.input_hash = "0123456789abcdef0123";
  for (std::size_t i = 1; i <= sessions; ++i) {
    tk::EvidencePacketSession s;
    s.session_id = "codex:" + std::to_string(i);
    s.events = {sample("e1", 1, "把按钮改成蓝色"), sample("e2", 2, std::string(150, 'q'))};
    p.sessions.push_back(std::move(s));
  }
  return p;
}

// The fallback that an answer is merged with. The entries have distinct texts and numbers, so a
// test can see which one filled a gap and from which position.
tk::EvidenceTaskReview offline_review() {
  tk::EvidenceTaskReview r;
  r.provider = "offline_heuristic";
  r.good_points = {{"离线好", {}}};
  r.bad_points = {{"离线坏1", {}}, {"离线坏2", {}}};
  r.human_takeaways = {"离线一", "离线二", "离线三"};
  r.human_prompt_upgrade = "离线改写";
  return r;
}

coach::LlmRefInput ref(std::string s, std::string e) { return {std::move(s), std::move(e)}; }

// Fills the fields no test looks at with fixed words, leaving title, instruction and citations to
// the caller.
coach::LlmCandidateCardInput card(std::string title, std::string do_this, std::vector<coach::LlmRefInput> refs) {
  return {std::move(title), "何时", std::move(do_this), "避免", "别用", std::move(refs)};
}

// Names no provider, since each call passes its own. The cancel flag starts false and stays so in
// these tests.
core_miner::miner::MineContext context(const std::string& db) {
  core_miner::miner::MineContext ctx;
  ctx.db_path = db;
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  return ctx;
}

// Checks representative parts of the schema: the required lists are compared in order, and a point
// has to carry both its text and its citations. The schema is stricter than the decoder, which
// also reads a point without citations.
TEST(EvidenceReviewSchema, FourClosedObjectSchemas) {
  const auto s = coach::evidence_review_schema();
  EXPECT_EQ(s["required"].dump(),
            R"(["good_points","bad_points","human_takeaways","human_prompt_upgrade","candidate_cards"])");
  EXPECT_EQ(s["properties"]["good_points"].dump(),
            R"({"items":{"additionalProperties":false,"properties":{"refs":{"items":{"additionalProperties":false,)"
            R"("properties":{"event_id":{"type":"string"},"session_id":{"type":"string"}},"required":["session_id",)"
            R"("event_id"],"type":"object"},"type":"array"},"text":{"type":"string"}},"required":["text","refs"],)"
            R"("type":"object"},"type":"array"})");
  EXPECT_EQ(s["properties"]["candidate_cards"]["items"]["required"].dump(),
            R"(["title","when_to_use","do_this","avoid","dont_use_when","evidence_refs"])");
  EXPECT_EQ(s["additionalProperties"], false);
}

// Shows where decoding is lenient and where it is not. Missing lists read as empty and unknown
// keys are ignored, but a point needs its text and a citation needs both ids. One bad entry fails
// the whole answer.
TEST(CoachAnswers, DecodingRules) {
  namespace provider = core_miner::provider;
  struct Case {
    std::string name, text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"an empty review", "{}", ""},
      {"a point without refs", R"({"good_points":[{"text":"t"}]})", ""},
      {"a point without text", R"({"good_points":[{"refs":[]}]})", "missing field `text`"},
      {"a citation without event id", R"({"bad_points":[{"text":"t","refs":[{"session_id":"s"}]}]})",
       "missing field `event_id`"},
      {"a citation with an extra quote", R"({"bad_points":[{"text":"t","refs":[{"session_id":"s","event_id":"e","quote":"q"}]}]})",
       ""},
      {"a null upgrade", R"({"human_prompt_upgrade":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = provider::decode_answer<coach::LlmEvidenceReviewOutput>(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called
      // while r holds a value.
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
  // A card's citations under `evidence` are not the answer's: none read.
  auto card = provider::decode_answer<coach::LlmEvidenceReviewOutput>(
      R"({"candidate_cards":[{"title":"t","when_to_use":"w","do_this":"d","avoid":"a","dont_use_when":"n",)"
      R"("evidence":[{"session_id":"s","event_id":"e"}]}]})");
  ASSERT_TRUE(card);
  // The misnamed key is skipped like any unknown one, so the card reads without citations instead
  // of failing.
  EXPECT_TRUE(card->candidate_cards[0].evidence_refs.empty());
  // A skill answer has no optional field: each of the three must be there, even if its content is
  // rejected afterwards.
  EXPECT_EQ(provider::decode_answer<coach::LlmSkillPackageOutput>(R"({"skill_name":"x","skill_markdown":"m"})").error().message,
            "missing field `ai_context_block`");
  EXPECT_EQ(coach::skill_package_schema().dump(),
            R"({"additionalProperties":false,"properties":{"ai_context_block":{"type":"string"},)"
            R"("skill_markdown":{"type":"string"},"skill_name":{"type":"string"}},"required":["skill_name",)"
            R"("skill_markdown","ai_context_block"],"type":"object"})");
}

// With nothing in the answer every list and text comes from the offline review, but the result
// bears the given provider name and time, and takes the task id and input hash from the packet.
TEST(FinalizeEvidenceReview, AnEmptyAnswerIsTheOfflineReview) {
  auto offline = offline_review();
  // Leaves only one offline takeaway, so the other two of the three places have to be filled with
  // the default text.
  offline.human_takeaways = {"离线一"};
  auto r = coach::finalize_evidence_review({}, packet(2), offline, "ClaudeCli", 77);
  EXPECT_EQ(r.provider, "ClaudeCli");
  EXPECT_EQ(r.task_id, "folder:app");
  EXPECT_EQ(r.input_hash, "0123456789abcdef0123");
  EXPECT_FALSE(r.cached);
  EXPECT_FALSE(r.stale);
  EXPECT_EQ(r.good_points.size(), 1u);
  EXPECT_EQ(r.bad_points.size(), 2u);
  EXPECT_EQ(r.human_takeaways,
            (std::vector<std::string>{"离线一", std::string(coach::kDefaultTakeaway), std::string(coach::kDefaultTakeaway)}));
  EXPECT_EQ(r.human_prompt_upgrade, "离线改写");
  EXPECT_TRUE(r.candidate_cards.empty());
  EXPECT_EQ(r.updated_at_ms, 77);
}

// Checks the answer against the packet: a point needs text and at least one citation that exists
// there, and gaps are filled from the offline review.
TEST(FinalizeEvidenceReview, CitationsPointsTakeawaysAndUpgrade) {
  coach::LlmEvidenceReviewOutput a;
  // Six points lead to three. The first cites an event that does not exist and the third is blank,
  // so both go. The limit of three counts what is left, which keeps 第三 although it is fifth in the
  // answer.
  a.good_points = {
      {"不存在的事件", {ref("codex:1", "e9")}},
      {"  两处\n引用 ", {ref(" codex:1 ", " e1 "), ref("codex:1", "e1"), ref("CODEX:1", "e1"), ref("codex:2", "e2")}},
      {"   ", {ref("codex:1", "e1")}},
      {"第二", {ref("codex:2", "e1")}},
      {"第三", {ref("codex:1", "e2")}},
      {"第四个不要", {ref("codex:1", "e2")}},
  };
  a.human_takeaways = {"  ", "只一条 /home/alice/x"};
  a.human_prompt_upgrade = std::string(120, 'u');
  auto r = coach::finalize_evidence_review(a, packet(2), offline_review(), "CodexCli", 1);
  ASSERT_EQ(r.good_points.size(), 3u);
  EXPECT_EQ(r.good_points[0].text, "两处 引用");
  // Four citations become two: blanks around the ids are trimmed before the lookup, which makes
  // the second a repeat of the first. The session id is compared with its case, so CODEX:1 is
  // unknown.
  ASSERT_EQ(r.good_points[0].refs.size(), 2u);  // repeated and wrong-case citations left out
  // Sequence number and quote are copied from the packet. The answer supplies only the two ids, so
  // it cannot put its own words into a quote.
  EXPECT_EQ(core_model::json::dump_compact(tk::to_json(r.good_points[0].refs[0])),
            R"({"session_id":"codex:1","event_id":"e1","event_seq":1,"quote":"把按钮改成蓝色"})");
  // The 150 letters are cut to 140 characters, the ellipsis included.
  EXPECT_EQ(r.good_points[0].refs[1].quote, std::string(139, 'q') + "…");
  EXPECT_EQ(r.good_points[2].text, "第三");
  EXPECT_EQ(r.bad_points.size(), 2u);  // none given: the offline ones
  // The blank takeaway is skipped, so the given one moves to the first place. The rest is filled
  // by position, hence 离线二 and 离线三, and 离线一 is not used.
  EXPECT_EQ(r.human_takeaways, (std::vector<std::string>{"只一条 <LOCAL_PATH>", "离线二", "离线三"}));
  // Cut to 90 characters with the ellipsis. Below, an upgrade made of blanks counts as not given
  // and the offline text returns.
  EXPECT_EQ(r.human_prompt_upgrade, std::string(89, 'u') + "…");
  a.human_prompt_upgrade = " \n ";
  EXPECT_EQ(coach::finalize_evidence_review(a, packet(2), offline_review(), "CodexCli", 1).human_prompt_upgrade,
            "离线改写");
}

// A card must rest on two different sessions, or on one when the packet has no more. Unlike
// points, cards are limited before they are checked.
TEST(FinalizeEvidenceReview, CardsNeedEnoughSessionsAndOnlyTheFirstThreeAreSeen) {
  coach::LlmEvidenceReviewOutput a;
  // The first card cites two events of the same session, which counts as one session. The third
  // has a blank title. The fourth would pass, but rejected cards ahead of it do not free a place
  // among the first three.
  a.candidate_cards = {
      card("一个会话", "做法", {ref("codex:1", "e1"), ref("codex:1", "e2")}),
      card("两个会话", "做法", {ref("codex:1", "e1"), ref("codex:2", "e1")}),
      card("   ", "做法", {ref("codex:1", "e1"), ref("codex:2", "e1")}),
      card("第四张", "做法", {ref("codex:1", "e1"), ref("codex:2", "e1")}),
  };
  auto two = coach::finalize_evidence_review(a, packet(2), offline_review(), "ClaudeCli", 1);
  ASSERT_EQ(two.candidate_cards.size(), 1u);
  EXPECT_EQ(two.candidate_cards[0].title, "两个会话");
  // Taken from the packet's role, as the answer has no field for it.
  EXPECT_EQ(two.candidate_cards[0].workstream, std::optional<std::string>("frontend"));
  // A card that has not been stored carries no saved key at all.
  EXPECT_EQ(core_model::json::dump_compact(tk::to_json(two.candidate_cards[0])).find("\"saved\""), std::string::npos);
  // With one session in the packet one is enough.
  a.candidate_cards = {card("一个会话", std::string(80, 'd'), {ref("codex:1", "e1")})};
  auto one = coach::finalize_evidence_review(a, packet(1), offline_review(), "ClaudeCli", 1);
  ASSERT_EQ(one.candidate_cards.size(), 1u);
  // The 80 letters are cut to 70 characters, the ellipsis included.
  EXPECT_EQ(one.candidate_cards[0].do_this, std::string(69, 'd') + "…");
}

// The session count asked for follows the rule that cards are checked by: 1 for a packet of one
// session, 2 for a packet of three. Without that, a small task would be asked for cards it cannot
// support.
TEST(EvidenceReviewPrompt, AsksForTheSessionCountAndEndsWithThePacket) {
  auto p = packet(1);
  p.task_name = "alice@example.com 的项目";
  const std::string prompt = coach::evidence_review_prompt(p).value();
  EXPECT_TRUE(prompt.starts_with("你在本机 Quillmere 中执行证据驱动的 Agent 协作复盘。"));
  EXPECT_NE(prompt.find("必须至少覆盖 1 个不同 `session_id`"), std::string::npos);
  EXPECT_NE(prompt.find("\n\nEVIDENCE_PACKET_JSON:\n{\"task_id\":\"folder:app\",\"task_name\":\"<EMAIL> 的项目\""),
            std::string::npos);
  // The packet closes the prompt; no instruction follows it.
  EXPECT_TRUE(prompt.ends_with("}]}]}")) << prompt.substr(prompt.size() - 40);
  EXPECT_NE(coach::evidence_review_prompt(packet(3)).value().find("必须至少覆盖 2 个不同"), std::string::npos);
}

// A store with one folder task of three talked sessions; its task id.
std::string task_store(const std::string& db) {
  const auto ids = qm_test::store_talked_sessions(db, 3);
  // The task id is derived from the folder, so this session must have the same directory as the
  // stored ones, or the id would name a task that does not exist.
  auto s = core_model::testing::session(ids.front());
  s.directory = "/home/alice/projects/app";
  return tk::text::derive_task_folder(s).folder_id;
}

// Follows one task through a series of runs in which each step depends on what the one before left
// in the cache. The run count of the fake tells a cached review from a new one.
TEST(GenerateEvidenceReview, CachedUntilForcedAndAnOfflineReviewIsNotServedToAnAi) {
  qm_test::ScriptedClaude fake;
  const std::string task = task_store(fake.db());
  // The cited event has to exist in the stored session. Otherwise the point would be dropped and
  // the offline text would stand in its place.
  fake.respond(
      "printf '%s' '{\"good_points\":[{\"text\":\"先复现再修\",\"refs\":[{\"session_id\":\"codex:s2\",\"event_id\":\"codex:s2@100\"}]}]}'\n");
  const auto ctx = context(fake.db());

  auto offline = coach::generate_evidence_review(ctx, task, 30, ProviderKind::OfflineHeuristic, false);
  ASSERT_TRUE(offline) << offline.error().message();
  EXPECT_EQ(offline->provider, "offline_heuristic");
  EXPECT_EQ(fake.runs(), 0);

  auto first = coach::generate_evidence_review(ctx, task, 30, ProviderKind::ClaudeCli, false);
  ASSERT_TRUE(first) << first.error().message();
  // The offline review of the step before was not accepted for an AI provider, so the fake had to
  // run.
  EXPECT_EQ(fake.runs(), 1);
  EXPECT_FALSE(first->cached);
  EXPECT_EQ(first->provider, "ClaudeCli");
  ASSERT_FALSE(first->good_points.empty());
  EXPECT_EQ(first->good_points[0].text, "先复现再修");
  EXPECT_NE(fake.prompt(0).find("EVIDENCE_PACKET_JSON:\n{"), std::string::npos);

  auto second = coach::generate_evidence_review(ctx, task, 30, ProviderKind::ClaudeCli, false);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(fake.runs(), 1);
  EXPECT_TRUE(second->cached);
  // The same time stamp shows that this is the stored review, not a new one with equal content.
  EXPECT_EQ(second->updated_at_ms, first->updated_at_ms);
  // An AI review is served to the offline kind too.
  auto offline_again = coach::generate_evidence_review(ctx, task, 30, ProviderKind::OfflineHeuristic, false);
  ASSERT_TRUE(offline_again);
  EXPECT_TRUE(offline_again->cached);
  EXPECT_EQ(offline_again->provider, "ClaudeCli");

  auto forced = coach::generate_evidence_review(ctx, task, 30, ProviderKind::ClaudeCli, true);
  ASSERT_TRUE(forced) << forced.error().message();
  // Forcing skips the cache even though a matching AI review is there.
  EXPECT_EQ(fake.runs(), 2);
  EXPECT_FALSE(forced->cached);

  // A failed call stores nothing: the cache still holds the forced review.
  fake.respond("echo down >&2; exit 2\n");
  auto failed = coach::generate_evidence_review(ctx, task, 30, ProviderKind::ClaudeCli, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Provider error: ")) << failed.error().message();
  // The fake still answers with a failure, so success here can only come from the cache. The time
  // stamp then shows that the forced review had replaced the first.
  auto kept = coach::generate_evidence_review(ctx, task, 30, ProviderKind::ClaudeCli, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->updated_at_ms, forced->updated_at_ms);

  auto unknown = coach::generate_evidence_review(ctx, "folder:nowhere", 30, ProviderKind::ClaudeCli, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Store error: Record not found: 找不到该大任务");
}

// The factory makes a candidate, so the wanted status is set afterwards. An empty scope means that
// the card has none.
ct::PlaybookCard lesson(std::string title, ct::CardStatus status, std::optional<std::string> workstream = std::nullopt,
                        std::string scope = "") {
  auto c = ct::PlaybookCard::new_local_candidate({std::move(title), "改样式时", "先跑样式测试", "别只看截图", "纯后端"},
                                                 std::move(workstream));
  c.status = status;
  c.scope_key = std::move(scope);
  return c;
}

// Each test gets its own fake and store, so cards put by one are not seen by another. SetUp fills
// the store after the fake exists, because it needs the path of its database.
class SkillPackageStore : public ::testing::Test {
 protected:
  void SetUp() override { task = task_store(fake.db()); }
  // Stores `card` (with evidence from `sessions`) and returns its id.
  std::string put(const ct::PlaybookCard& card, const std::vector<std::string>& sessions = {}) {
    auto store = core_store::Store::open(fake.db()).value();
    std::vector<ct::PlaybookEvidence> ev;
    for (const auto& s : sessions) ev.push_back({card.card_id, s, std::nullopt, std::nullopt, "摘录"});
    // A card with a scope key has to go through the scoped call; the plain one is not given the
    // key.
    auto id = card.scope_key.empty() ? store.upsert_playbook(card, ev)
                                     : store.upsert_playbook_scoped(card, card.scope_key, ev);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
  // Asks the same question as the automatic card choice, with the task's session ids taken from a
  // report over 30 days. The ids are what a card's evidence is compared with.
  bool eligible(const std::string& id) {
    auto store = core_store::Store::open(fake.db()).value();
    auto report = store.task_report(task, 30).value().value();
    std::unordered_set<std::string> sessions;
    for (const auto& s : report.subtasks) sessions.insert(s.session_id);
    auto card = store.get_playbook(id).value().value();
    return coach::is_card_eligible_for_task(store, card, report, sessions).value();
  }

  qm_test::ScriptedClaude fake;
  std::string task;
};

// The workstream decides first: global fits any task and a named one has to match this task.
// Without a workstream, the card needs the task's own project scope or evidence from one of its
// sessions. A candidate is refused whatever else it has.
TEST_F(SkillPackageStore, CardEligibility) {
  struct Case {
    std::string name;
    ct::PlaybookCard card;
    std::vector<std::string> evidence;
    bool want;
  };
  // The ops row is the strict one: a named workstream that does not match is not rescued by
  // evidence from codex:s1, while the same evidence is enough for a card of another project's
  // scope.
  const Case cases[] = {
      {"a candidate never", lesson("候选", ct::CardStatus::candidate, "global"), {}, false},
      {"global fits every task", lesson("全局", ct::CardStatus::confirmed, " global "), {}, true},
      {"no workstream: an evidence hit", lesson("命中", ct::CardStatus::proven), {"codex:s2"}, true},
      {"no workstream, evidence elsewhere", lesson("别处", ct::CardStatus::proven), {"codex:other"}, false},
      {"the project scope of the task's folder",
       lesson("本项目", ct::CardStatus::confirmed, std::nullopt, "project:/home/alice/projects/app"), {}, true},
      {"another project's scope needs a hit",
       lesson("别的项目", ct::CardStatus::confirmed, std::nullopt, "project:/srv/else"), {"codex:s1"}, true},
      {"another project's scope without a hit",
       lesson("别的项目2", ct::CardStatus::confirmed, std::nullopt, "project:/srv/else"), {}, false},
      {"a workstream naming nothing, even with a hit", lesson("无关", ct::CardStatus::confirmed, "ops"), {"codex:s1"},
       false},
      {"the task's name", lesson("按名", ct::CardStatus::confirmed, "app"), {}, true},
  };
  // All cards go into one store, but each is judged by its own id, so the rows do not affect each
  // other.
  for (const auto& c : cases) EXPECT_EQ(eligible(put(c.card, c.evidence)), c.want) << c.name;
}

// Each text of the answer is checked by itself, and a failing one is replaced without losing the
// others. A missing field is different and fails the run.
TEST_F(SkillPackageStore, AnAiFieldThatFailsItsCheckTakesTheOfflineText) {
  put(lesson("样式改动先跑测试", ct::CardStatus::proven), {"codex:s1"});
  const auto ctx = context(fake.db());
  // A package made without a provider serves as the reference for every fallback below.
  auto offline = coach::generate_skill_package(ctx, task, {}, 30, std::nullopt);
  ASSERT_TRUE(offline) << offline.error().message();
  EXPECT_EQ(fake.runs(), 0);

  // The skill text lacks its front matter: that one field is offline.
  fake.respond(
      "printf '%s' '{\"skill_name\":\"Button Styles!\",\"skill_markdown\":\"# no front matter\","
      "\"ai_context_block\":\"<agent-playbook name=\\\"x\\\">先测</agent-playbook>\"}'\n");
  auto mixed = coach::generate_skill_package(ctx, task, {}, 30, ProviderKind::ClaudeCli);
  ASSERT_TRUE(mixed) << mixed.error().message();
  // The name is lowercased, its space becomes a hyphen and the mark is dropped.
  EXPECT_EQ(mixed->skill_name, "button-styles");
  EXPECT_EQ(mixed->skill_markdown, offline->skill_markdown);
  // The estimate goes with the text that is delivered, so it falls back together with it.
  EXPECT_EQ(mixed->token_estimate, offline->token_estimate);
  EXPECT_EQ(mixed->ai_context_block, "<agent-playbook name=\"x\">先测</agent-playbook>");
  EXPECT_EQ(mixed->recommended_project_dir, std::optional<std::string>("/home/alice/projects/app"));
  const std::string prompt = fake.prompt(0);
  // The offline name also goes into the prompt as the suggested slug.
  EXPECT_NE(prompt.find("项目：app（建议 slug：`" + offline->skill_name + "`）\n\n经验卡：\n【样式改动先跑测试】"),
            std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with("\n\n只返回严格 JSON。"));

  // Skill text and a too-short name: the name falls back, the text passes
  // (redacted); a block without its closing marker is offline.
  fake.respond(
      "printf '%s' '{\"skill_name\":\"a!\",\"skill_markdown\":\"  ---\\nname: x\\n---\\n见 /home/alice/notes.md\","
      "\"ai_context_block\":\"<agent-playbook>\"}'\n");
  // Without its mark the name is a single letter, too short to keep. The skill text passes,
  // because blanks are trimmed before its front matter is looked for.
  auto other = coach::generate_skill_package(ctx, task, {}, 30, ProviderKind::ClaudeCli);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->skill_name, offline->skill_name);
  EXPECT_EQ(other->skill_markdown, "---\nname: x\n---\n见 <LOCAL_PATH>");
  EXPECT_EQ(other->ai_context_block, offline->ai_context_block);

  // Decoding comes before the checks, so an absent skill_markdown is an error and not a reason for
  // the offline text.
  fake.respond("printf '%s' '{\"skill_name\":\"x\"}'\n");
  auto bad = coach::generate_skill_package(ctx, task, {}, 30, ProviderKind::ClaudeCli);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("JSON parse error: missing field `skill_markdown`"))
      << bad.error().message();
  auto missing = coach::generate_skill_package(ctx, "folder:nowhere", {}, 30, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Store error: Record not found: 找不到该大任务");
}

// Cards picked by the user and cards chosen automatically follow different limits. The number of
// cards is read from the prompt, because the package itself does not list them.
TEST_F(SkillPackageStore, PickedCardsOnceEachAndTheAutomaticChoiceStopsAtFour) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(put(lesson("经验 " + std::to_string(i), ct::CardStatus::confirmed, "global")));
  put(lesson("候选不用", ct::CardStatus::candidate, "global"));
  // Only the prompts matter here, so empty texts are enough: the fields are present, which lets
  // the answer decode.
  fake.respond("printf '%s' '{\"skill_name\":\"x-y-z\",\"skill_markdown\":\"\",\"ai_context_block\":\"\"}'\n");
  const auto ctx = context(fake.db());
  auto cards_in = [&](int run) {
    const std::string prompt = fake.prompt(run);
    std::size_t n = 0;
    // Counts the opening bracket that stands in front of each card title in the prompt.
    for (auto at = prompt.find("【"); at != std::string::npos; at = prompt.find("【", at + 1)) ++n;
    return n;
  };
  // Eight picks name six cards: ids[5] is there twice and one id is unknown. Both are passed over
  // without an error.
  const std::vector<std::string> picked = {ids[5], "no-such-card", ids[5], ids[0], ids[1], ids[2], ids[3], ids[4]};
  ASSERT_TRUE(coach::generate_skill_package(ctx, task, picked, 30, ProviderKind::ClaudeCli));
  // All six are used, so the limit of four does not apply to picks.
  EXPECT_EQ(cards_in(0), 6u);
  EXPECT_NE(fake.prompt(0).find("【经验 5】"), std::string::npos);
  // The cards keep the order in which they were picked, with 5 ahead of 0.
  EXPECT_LT(fake.prompt(0).find("【经验 5】"), fake.prompt(0).find("【经验 0】"));
  ASSERT_TRUE(coach::generate_skill_package(ctx, task, {}, 30, ProviderKind::ClaudeCli));
  // Six confirmed cards fit the task, and the automatic choice stops after four.
  EXPECT_EQ(cards_in(1), 4u);
  EXPECT_EQ(fake.prompt(1).find("候选不用"), std::string::npos);
}

}  // namespace
