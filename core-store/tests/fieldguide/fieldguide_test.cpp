/*
 * Checks the field guide rules and the store calls built on them. The first tests run pure
 * functions on plain values. The rest share a fixture that opens a store on a database file in a
 * temporary directory, pushes reviews through upsert and then decisions, and looks at both the
 * returned objects and the raw rows. Direct SQL through a second connection sets up timestamps,
 * sizes or damage that the tests need, so those tests depend on table and column names as well as
 * on the store's interface. Case ids returned by an upsert feed the later decide, reveal and query
 * steps. Two tests run threads, each with its own store on the same file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core_model/unicode.hpp"
#include "core_store/fieldguide/records.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

namespace fg = core_store::fieldguide;
using core_store::StoreResult;

// ---- pure rules ----------------------------------------------------------------

TEST(FieldGuideRecords, DecisionWords) {
  // Parsing ignores case and outer whitespace and folds several words into one decision: "stamp"
  // and "confirm" both mean Keep, "Pending" means Undo. Only whole words match, so "collected"
  // gives no value although "collect" does, and full-width letters are not folded to ASCII.
  const std::pair<const char*, std::optional<fg::ReviewDecision::Value>> cases[] = {
      {"  KEEP \n", fg::ReviewDecision::Keep}, {"Pending", fg::ReviewDecision::Undo},
      {"collect", fg::ReviewDecision::Collect}, {"stamp", fg::ReviewDecision::Keep},
      {"confirm", fg::ReviewDecision::Keep},  {"Release", fg::ReviewDecision::Skip},
      {"dismiss", fg::ReviewDecision::Skip},  {"revert", fg::ReviewDecision::Undo},
      {"", std::nullopt},                     {"approve", std::nullopt},
      {"collected", std::nullopt},            {"ＫＥＥＰ", std::nullopt},
  };
  for (const auto& [word, want] : cases) {
    SCOPED_TRACE(word);
    auto got = fg::ReviewDecision::parse(word);
    // This has to be an ASSERT: a mismatch ends the test here, so the comparison below never
    // dereferences an empty want.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(got->value, *want);
    }
  }
}

// Three known reasons collapse to "changed_mind" whatever their case or padding, while an unknown
// word or no reason at all falls back to "occasional".
TEST(FieldGuideRecords, ReleaseReasonsAndClip) {
  EXPECT_EQ(fg::normalize_release_reason("Scope_CHANGE"), "changed_mind");
  EXPECT_EQ(fg::normalize_release_reason(" demand_change "), "changed_mind");
  EXPECT_EQ(fg::normalize_release_reason("requirement_changed"), "changed_mind");
  EXPECT_EQ(fg::normalize_release_reason("bored"), "occasional");
  EXPECT_EQ(fg::normalize_release_reason(std::nullopt), "occasional");
  // Trimming comes before clipping, and the limit counts characters, not bytes. Clipping first
  // would spend two of the four places on the leading spaces and leave only two characters;
  // counting bytes would cut into the second character, as each takes three bytes in UTF-8.
  EXPECT_EQ(fg::clip_chars("  你好世界啊呀  ", 4), "你好世界");
  EXPECT_EQ(fg::clip_chars(" ab ", 5), "ab");
  EXPECT_EQ(fg::clip_chars("abc", 0), "");
}

TEST(FieldGuideRecords, EvidenceDisplayLineAndSlots) {
  fg::ReviewEvidence e;
  e.text = "npm test failed";
  e.role = fg::ReviewRole::error;
  EXPECT_EQ(e.display_line(), "工具报错 · npm test failed");
  // The error role puts a label before the text, while context shows the text alone.
  e.role = fg::ReviewRole::context;
  EXPECT_EQ(e.display_line(), "npm test failed");

  auto empty = fg::ReviewRuleSlots::from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->to_json(), R"({"when":"","do":"","avoid":"","except":""})");
  auto only_do = fg::ReviewRuleSlots::from_json(R"({"do":"run tests","x":1})");
  ASSERT_TRUE(only_do);
  EXPECT_EQ(only_do->do_, "run tests");
  EXPECT_EQ(only_do->when, "");
  // An array fills the slots by position, when first and do second, and may be short. Five entries
  // are more than the four slots and are refused, as is an entry that is not a string.
  auto arr = fg::ReviewRuleSlots::from_json(R"(["w","d"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->when, "w");
  EXPECT_EQ(arr->do_, "d");
  EXPECT_FALSE(fg::ReviewRuleSlots::from_json(R"(["1","2","3","4","5"])"));
  EXPECT_FALSE(fg::ReviewRuleSlots::from_json(R"([1])"));
}

TEST(FieldGuideRecords, CardBodyFromCase) {
  fg::ReviewCase c;
  c.rule_summary = "先跑测试再汇报";
  // Slots that do not parse are no error here: the rule summary supplies both title and action,
  // and the other fields take fixed default sentences.
  c.slots_json = "not json";
  c.evidence_text = "x";
  auto legacy = fg::build_playbook_body_from_case(c);
  EXPECT_EQ(legacy.title, "先跑测试再汇报");
  EXPECT_EQ(legacy.when_to_use, "执行同类任务时");
  EXPECT_EQ(legacy.do_this, "先跑测试再汇报");
  EXPECT_EQ(legacy.avoid, "不要跳过核验直接汇报完成");
  EXPECT_EQ(legacy.dont_use_when, "用户明确变更需求或一次性探索任务");

  // Readable slots win over the defaults one by one. The empty "avoid" slot counts as absent, so
  // did_wrong fills that field after redaction. The title now comes from the task title, cut from
  // 60 characters to 48.
  c.slots_json = R"({"when":"修改迁移时","do":"slot do","avoid":"","except":"原型"})";
  c.task_title = std::string(60, 'T');
  c.did_wrong = "mailed bob@example.com the key";
  auto withslots = fg::build_playbook_body_from_case(c);
  EXPECT_EQ(withslots.title, std::string(48, 'T'));
  EXPECT_EQ(withslots.when_to_use, "修改迁移时");
  EXPECT_EQ(withslots.do_this, "slot do");  // legacy case: slot first
  EXPECT_EQ(withslots.dont_use_when, "原型");
  EXPECT_EQ(withslots.avoid, "mailed <EMAIL> the key");  // redacted

  // Facts being present, even empty ones, switches the source of do_this: the rule summary now
  // beats the "slot do" text that won a moment ago.
  c.facts = fg::ReviewFacts{};
  EXPECT_EQ(fg::build_playbook_body_from_case(c).do_this, "先跑测试再汇报");  // facts: the rule
}

// ---- store fixture ---------------------------------------------------------------

class FieldGuideStore : public ::testing::Test {
 protected:
  // Googletest builds a new fixture object for each test, so each one starts with its own
  // directory and a newly opened store.
  void SetUp() override {
    file_ = dir_ / "fg.sqlite3";
    store_.emplace(open_ok(file_));
  }
  Store& store() { return *store_; }

  // Builds a valid review without facts, which is what the tests call legacy. Fragment, hash and
  // policy identify the job: repeating all three finds the same job, while a new hash for the same
  // fragment replaces pending work. Tests that need independent cases must therefore vary the
  // fragment.
  static fg::ReviewCaseUpsert review(const std::string& fragment, const std::string& hash,
                                     const std::string& species = "otter", const std::string& session = "s1") {
    fg::ReviewCaseUpsert in;
    in.fragment_key = fragment;
    in.input_hash = hash;
    in.policy_ver = std::string(fg::kCurrentReviewPolicy);
    in.session_id = session;
    in.task_title = "修复登录";
    in.biome = "creek";
    in.rule_summary = "改完先跑测试";
    in.evidence_text = "用户说：先跑一下测试";
    in.species_key = species;
    in.size_val = 10.0;
    return in;
  }

  // For steps that must succeed. ASSERT macros only work in functions returning void, so a failure
  // is recorded and the process aborted, because there is no result to return. Tests that expect a
  // refusal call the store directly.
  fg::ReviewCaseUpsertResult upsert(const fg::ReviewCaseUpsert& in) {
    auto r = store().upsert_review_job_and_case_with_encounter(in);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      std::abort();
    }
    return std::move(*r);
  }

  // Hands back the whole result without checking it, so that tests can examine refusals as well as
  // successes.
  StoreResult<fg::ReviewDecisionResult> decide(const std::string& case_id, fg::ReviewDecision d,
                                               std::optional<std::string> reason = std::nullopt) {
    fg::ReviewDecisionRequest req;
    req.case_id = case_id;
    req.decision = d;
    req.release_reason = std::move(reason);
    return store().decide_review_case(req);
  }

  // Works on a separate connection to the same file, so it changes rows without passing through
  // the store's own rules.
  void sql(const std::string& text) {
    auto c = raw(file_);
    exec(c, text);
  }
  // The value comes back as text, which is why counts and flags are compared with strings such as
  // "1".
  std::string one(const std::string& text) {
    auto c = raw(file_);
    return scalar(c, text);
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file. Keep dir_ first. The optional lets the store be opened in SetUp, once file_ is known.
  TempDir dir_;
  fs::path file_;
  std::optional<Store> store_;
};

// ---- jobs and cases ---------------------------------------------------------------

TEST_F(FieldGuideStore, UpsertIsIdempotent) {
  auto first = upsert(review("frag", "h1"));
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.job.status, "done");
  // Remembered so the repeat can be shown to leave the job row alone, beyond returning the same
  // ids.
  const std::string updated = one("SELECT updated_at FROM review_jobs");
  auto second = upsert(review("frag", "h1"));
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.job.job_id, first.job.job_id);
  EXPECT_EQ(second.case_.case_id, first.case_.case_id);
  EXPECT_EQ(second.encounter.encounter_id, first.encounter.encounter_id);
  EXPECT_EQ(one("SELECT COUNT(*) FROM review_cases"), "1");
  EXPECT_EQ(one("SELECT updated_at FROM review_jobs"), updated);
}

TEST_F(FieldGuideStore, UpsertStoresNormalisedValues) {
  auto in = review("frag", "h1");
  // Severity is held within 1 to 3: the 0 here is stored as 1 and the 7 further down as 3. Status
  // is trimmed but reason is kept with its spaces, and blank JSON text becomes "{}".
  in.severity = 0;
  in.status = "  done ";
  in.reason = " as passed ";
  in.slots_json = "  ";
  in.prompt_preview_json = R"({"p":1})";
  auto r = upsert(in);
  EXPECT_EQ(r.case_.severity, 1);
  EXPECT_EQ(r.job.status, "done");
  EXPECT_EQ(r.job.reason, " as passed ");
  EXPECT_EQ(one("SELECT slots_json FROM review_cases"), "{}");
  EXPECT_EQ(one("SELECT prompt_preview_json FROM specimen_encounters"), R"({"p":1})");
  EXPECT_EQ(one("SELECT facts_json IS NULL FROM review_cases"), "1");

  auto seven = review("frag2", "h1");
  seven.severity = 7;
  seven.prompt_preview_json = "";
  EXPECT_EQ(upsert(seven).case_.severity, 3);
  // Severity 3 singles out the second case, since the first was stored with 1.
  EXPECT_EQ(one("SELECT prompt_preview_json FROM specimen_encounters WHERE case_id IN "
                "(SELECT case_id FROM review_cases WHERE severity = 3)"),
            "{}");

  // A key part made only of spaces counts as empty. The skipped-job call applies a non-empty rule
  // too, shown with an empty hash.
  auto blank = review(" ", "h1");
  auto err = store().upsert_review_job_and_case_with_encounter(blank);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "fragment_key, input_hash, and policy_ver must be non-empty");
  EXPECT_FALSE(store().record_skipped_review_job("f", "", "v", "r"));
}

TEST_F(FieldGuideStore, SkippedJobThenUpsertKeepsJobId) {
  ASSERT_TRUE(store().record_skipped_review_job("frag", "h1", fg::kCurrentReviewPolicy, "  boring  "));
  EXPECT_EQ(one("SELECT reason FROM review_jobs"), "boring");
  EXPECT_TRUE(*store().has_review_job("frag", "h1", fg::kCurrentReviewPolicy));
  EXPECT_FALSE(*store().has_review_job("frag", "h2", fg::kCurrentReviewPolicy));
  const std::string job_id = one("SELECT job_id FROM review_jobs");
  // A second skip of the same key succeeds but changes nothing, so the first reason stays. That
  // reason was trimmed on the way in, unlike the reason of a full upsert.
  ASSERT_TRUE(store().record_skipped_review_job("frag", "h1", fg::kCurrentReviewPolicy, "again"));
  EXPECT_EQ(one("SELECT reason FROM review_jobs"), "boring");

  // A full review takes over the skipped row: the job id survives while status and reason are
  // replaced. It reports created because the skipped job had no case yet.
  auto in = review("frag", "h1");
  in.reason = "worth it";
  auto r = upsert(in);
  EXPECT_TRUE(r.created);
  EXPECT_EQ(r.job.job_id, job_id);
  EXPECT_EQ(r.job.status, "done");
  EXPECT_EQ(r.job.reason, "worth it");
}

TEST_F(FieldGuideStore, NewInputSupersedesOnlyPendingWork) {
  // Two fragments, one left pending and one collected, each then get a new hash. Only the
  // undecided job may become superseded; a decision already made keeps its job at "done".
  auto pending = upsert(review("frag", "h1"));
  auto kept_source = upsert(review("other", "h1"));
  ASSERT_TRUE(decide(kept_source.case_.case_id, fg::ReviewDecision::Collect));

  upsert(review("frag", "h2"));
  upsert(review("other", "h2"));
  EXPECT_EQ(one("SELECT status FROM review_jobs WHERE job_id = '" + pending.job.job_id + "'"), "superseded");
  EXPECT_EQ(one("SELECT status FROM review_jobs WHERE job_id = '" + kept_source.job.job_id + "'"), "done");

  // Superseded work leaves the daily list but can still be looked up, and
  // refuses decisions.
  auto daily = store().list_daily_review_encounters(0);
  ASSERT_TRUE(daily);
  for (const auto& d : *daily) EXPECT_NE(d.case_.case_id, pending.case_.case_id);
  EXPECT_TRUE(store().get_review_encounter_by_case_id(pending.case_.case_id)->has_value());
  auto refused = decide(pending.case_.case_id, fg::ReviewDecision::Keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "这条复盘已有新版本，请刷新手账");
}

TEST_F(FieldGuideStore, ArchivesLegacyPendingReviewsOnly) {
  // Archiving needs both conditions: a policy other than the current one and no facts. Case a
  // meets both, b has facts and c has the current policy, so the count is 1 and two jobs stay
  // "done".
  auto legacy_in = review("a", "h");
  legacy_in.policy_ver = "fg-v4";
  auto legacy = upsert(legacy_in);
  auto with_facts_in = review("b", "h");
  with_facts_in.policy_ver = "fg-v4";
  with_facts_in.facts = fg::ReviewFacts{};
  upsert(with_facts_in);
  upsert(review("c", "h"));  // current policy
  auto n = store().archive_legacy_pending_reviews(fg::kCurrentReviewPolicy);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(one("SELECT status FROM review_jobs WHERE job_id = '" + legacy.job.job_id + "'"), "superseded");
  EXPECT_EQ(one("SELECT COUNT(*) FROM review_jobs WHERE status = 'done'"), "2");
  auto blank = store().archive_legacy_pending_reviews("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "current_policy_ver must be non-empty");
}

TEST_F(FieldGuideStore, PityCounterSequences) {
  // The counter measures repeats since the last new species. A, B, A gives 1; A, B followed by
  // four more A gives 3, not 4, so it stops at 3; A, A, C gives 0 because C is new and resets it.
  const std::pair<std::vector<std::string>, int64_t> cases[] = {
      {{}, 0}, {{"A", "B"}, 0}, {{"A", "B", "A"}, 1}, {{"A", "B", "A", "A", "A", "A"}, 3}, {{"A", "A", "C"}, 0}};
  int round = 0;
  for (const auto& [species, want] : cases) {
    sql("DELETE FROM specimen_encounters; DELETE FROM review_cases; DELETE FROM review_jobs;");
    int64_t t = 1000;
    for (const auto& s : species) {
      // The running number gives each catch its own fragment; with a repeated one the upsert would
      // return the existing encounter and the sequence would come out short.
      auto r = upsert(review("f" + std::to_string(round++), "h", s));
      // Catch times rise by one so the order is certain even when several upserts land in the same
      // millisecond.
      sql("UPDATE specimen_encounters SET status = 'keep', caught_at = " + std::to_string(t++) +
          " WHERE case_id = '" + r.case_.case_id + "'");
    }
    EXPECT_EQ(*store().get_pity_count(), want) << species.size();
  }
}

// ---- decisions -------------------------------------------------------------------

TEST_F(FieldGuideStore, KeepMakesConfirmedCardWithEvidenceAndScore) {
  ASSERT_TRUE(store().upsert_ingest_batch({}, {session("s1")}, {event("s1", 1), event("s1", 2)}, {}));
  // The session's directory is what the card's scope is built from, giving "project:/repo/app"
  // below.
  sql("UPDATE sessions SET directory = '/repo/app' WHERE session_id = 's1'");
  auto in = review("frag", "h1");
  fg::ReviewFacts facts;
  facts.outcome = fg::ReviewOutcome::success;
  fg::ReviewEvidence ev;
  ev.session_id = "s1";
  // The id must belong to an ingested event. Keep looks it up and stores its sequence number with
  // the evidence, here 2.
  ev.event_id = "s1@200";
  ev.role = fg::ReviewRole::user;
  // The 300 trailing characters push the text past the 200-character limit for quotes even after
  // the mail address has been replaced, so redaction and clipping are both exercised.
  ev.text = "mail me at a@example.com " + std::string(300, 'x');
  facts.evidence.push_back(ev);
  in.facts = facts;
  auto r = upsert(in);

  auto kept = decide(r.case_.case_id, fg::ReviewDecision::Keep);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_TRUE(kept->playbook_card_id);
  const std::string card = *kept->playbook_card_id;
  EXPECT_EQ(kept->detail.case_.user_decision, "keep");
  EXPECT_EQ(kept->detail.case_.playbook_card_id, card);
  EXPECT_TRUE(kept->detail.encounter.revealed);
  EXPECT_EQ(kept->detail.encounter.status, "keep");
  EXPECT_TRUE(kept->detail.encounter.is_new_species);
  // This is the first otter ever kept, so it is a new species and the pity counter stays at 0.
  EXPECT_EQ(kept->pity_count, 0);
  EXPECT_EQ(one("SELECT status FROM playbooks WHERE card_id = '" + card + "'"), "confirmed");
  EXPECT_EQ(one("SELECT scope_key FROM playbooks WHERE card_id = '" + card + "'"), "project:/repo/app");
  EXPECT_EQ(one("SELECT event_seq FROM playbook_evidence WHERE card_id = '" + card + "'"), "2");
  const std::string quote = one("SELECT quote_excerpt FROM playbook_evidence WHERE card_id = '" + card + "'");
  EXPECT_EQ(quote.find("a@example.com"), std::string::npos);
  EXPECT_EQ(core_model::unicode::char_count(quote), 200u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM scores WHERE name = 'fieldguide_keep' AND target_id = '" + card + "'"), "1");

  // Keep, then Collect: refused until the card is taken back.
  auto collect = decide(r.case_.case_id, fg::ReviewDecision::Collect);
  ASSERT_FALSE(collect);
  EXPECT_EQ(collect.error().message(), "请先撤回已确认的记忆");
  // Undo archives the card instead of deleting it, takes it out of the search index, drops the
  // case's link and sets the encounter back to pending. Revealed stays true, as the user has
  // already seen it. After that Collect is accepted.
  auto undo = decide(r.case_.case_id, fg::ReviewDecision::Undo);
  ASSERT_TRUE(undo);
  EXPECT_FALSE(undo->playbook_card_id);
  EXPECT_EQ(undo->detail.encounter.status, "pending");
  EXPECT_TRUE(undo->detail.encounter.revealed);
  EXPECT_EQ(one("SELECT status FROM playbooks WHERE card_id = '" + card + "'"), "archived");
  EXPECT_EQ(one("SELECT COUNT(*) FROM playbooks_fts WHERE card_id = '" + card + "'"), "0");
  EXPECT_TRUE(decide(r.case_.case_id, fg::ReviewDecision::Collect));
}

TEST_F(FieldGuideStore, KeepRefusesUnverifiableEvidence) {
  auto empty_in = review("a", "h");
  // Facts with an empty evidence list differ from no facts at all: Keep demands a checkable event
  // once facts exist, whereas a legacy case is kept without one.
  empty_in.facts = fg::ReviewFacts{};
  auto empty = upsert(empty_in);
  auto e1 = decide(empty.case_.case_id, fg::ReviewDecision::Keep);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().message(), "缺少可核验的事件");

  auto gone_in = review("b", "h");
  fg::ReviewFacts facts;
  fg::ReviewEvidence ev;
  ev.session_id = "s1";
  // An id that matches no stored event makes Keep fail with a different message, which tells the
  // user the source has changed and asks for a new review.
  ev.event_id = "nowhere";
  facts.evidence.push_back(ev);
  gone_in.facts = facts;
  auto gone = upsert(gone_in);
  auto e2 = decide(gone.case_.case_id, fg::ReviewDecision::Keep);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message(), "来源已变化，请重新复盘");
  // Nothing of either decision remains.
  EXPECT_EQ(one("SELECT COUNT(*) FROM playbooks"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM review_cases WHERE user_decision != 'pending'"), "0");

  auto missing = decide("no-such-case", fg::ReviewDecision::Skip);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Record not found: no-such-case");
}

TEST_F(FieldGuideStore, LegacyKeepScopesByBiomeAndSharedCardsArchiveLast) {
  // Neither case has facts, so Keep asks for no event. The scope falls back to the biome, and the
  // evidence rows carry null event fields. Both cases produce the same content in the same scope
  // and so share one card with two evidence rows.
  auto a = upsert(review("a", "h"));
  auto b = upsert(review("b", "h"));
  auto ka = decide(a.case_.case_id, fg::ReviewDecision::Keep);
  auto kb = decide(b.case_.case_id, fg::ReviewDecision::Keep);
  ASSERT_TRUE(ka && kb);
  ASSERT_EQ(*ka->playbook_card_id, *kb->playbook_card_id);  // same scope and content
  const std::string card = *ka->playbook_card_id;
  EXPECT_EQ(one("SELECT scope_key FROM playbooks"), "biome:creek");
  EXPECT_EQ(one("SELECT COUNT(*) FROM playbook_evidence WHERE event_id IS NOT NULL OR event_seq IS NOT NULL"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM playbook_evidence WHERE event_id IS NULL"), "2");
  // The second otter is a repeat, which moves the counter to 1. Its size of 10 only ties with the
  // first, and a record must be strictly larger.
  EXPECT_FALSE(kb->detail.encounter.is_new_species);
  EXPECT_FALSE(kb->detail.encounter.is_size_record);  // equal size
  EXPECT_EQ(kb->pity_count, 1);

  // A card outlives the release of one case as long as another still holds it. It is still
  // confirmed after a is skipped and is archived only when b, the last holder, goes too. With no
  // otter left as kept, the counter falls back to 0.
  auto sa = decide(a.case_.case_id, fg::ReviewDecision::Skip, "SCOPE_change");
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->detail.case_.release_reason, "changed_mind");
  EXPECT_EQ(sa->detail.encounter.status, "released");
  EXPECT_EQ(one("SELECT status FROM playbooks"), "confirmed");
  auto sb = decide(b.case_.case_id, fg::ReviewDecision::Skip);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->detail.case_.release_reason, "occasional");
  EXPECT_EQ(one("SELECT status FROM playbooks"), "archived");
  EXPECT_EQ(sb->pity_count, 0);
}

TEST_F(FieldGuideStore, EditedRuleIsTrimmedRedactedAndFillsDoSlot) {
  auto in = review("a", "h");
  in.slots_json = R"({"when":"w","do":"old","avoid":"a","except":"e"})";
  // Collecting a size of 5 first gives the later 9 something to beat, so the second catch is a
  // record without being a new species.
  in.size_val = 5.0;
  auto first = upsert(in);
  ASSERT_TRUE(decide(first.case_.case_id, fg::ReviewDecision::Collect));

  auto bigger_in = review("b", "h");
  bigger_in.slots_json = in.slots_json;
  bigger_in.size_val = 9.0;
  auto bigger = upsert(bigger_in);
  fg::ReviewDecisionRequest req;
  req.case_id = bigger.case_.case_id;
  req.decision = fg::ReviewDecision::Collect;
  // An edited rule is trimmed and redacted before it is stored, and the same cleaned text replaces
  // the "do" slot while the other three slots stay as they were.
  req.rule_summary = "  ask alice@example.com first  ";
  auto r = store().decide_review_case(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->detail.case_.rule_summary, "ask <EMAIL> first");
  EXPECT_EQ(r->detail.case_.slots_json, R"({"when":"w","do":"ask <EMAIL> first","avoid":"a","except":"e"})");
  EXPECT_FALSE(r->detail.encounter.is_new_species);
  EXPECT_TRUE(r->detail.encounter.is_size_record);

  // A blank rule means no edit, so the earlier text survives. Collecting a case that is already
  // collected is accepted.
  req.rule_summary = "   ";
  auto unchanged = store().decide_review_case(req);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->detail.case_.rule_summary, "ask <EMAIL> first");

  // An edit has to read the slots in order to replace "do", so damaged slots stop the decision
  // with a Json error. Building a card body, by contrast, falls back to defaults.
  sql("UPDATE review_cases SET slots_json = 'broken' WHERE case_id = '" + first.case_.case_id + "'");
  req.case_id = first.case_.case_id;
  req.rule_summary = "new rule";
  auto bad = store().decide_review_case(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Json);
}

// Two connections decide one case at the same time: each call either takes
// effect completely or fails; the case and its encounter always agree.
TEST_F(FieldGuideStore, ConcurrentDecisionsNeverHalfWrite) {
  // Threads may happen to run one after the other, so several rounds raise the chance of a real
  // overlap. Each round uses a new fragment and thus an undecided case.
  for (int round = 0; round < 8; ++round) {
    auto r = upsert(review("frag" + std::to_string(round), "h"));
    std::atomic<int> ok{0};
    auto worker = [&](fg::ReviewDecision d) {
      // Each thread opens its own store, so the two decisions meet in the database and not inside
      // a shared object.
      Store s = open_ok(file_);
      fg::ReviewDecisionRequest req;
      req.case_id = r.case_.case_id;
      req.decision = d;
      auto res = s.decide_review_case(req);
      // Losing the race is allowed, but only as an Sqlite error; a refusal of any other kind fails
      // the test.
      if (res) ++ok;
      else EXPECT_EQ(res.error().kind(), StoreError::Kind::Sqlite) << res.error().message();
    };
    std::thread t1(worker, fg::ReviewDecision::Keep);
    std::thread t2(worker, fg::ReviewDecision::Skip);
    t1.join();
    t2.join();
    // Both calls may succeed in turn, with the later one deciding the final state, so the test
    // asks for at least one success and not exactly one.
    EXPECT_GE(ok.load(), 1);
    auto d = store().get_review_encounter_by_case_id(r.case_.case_id);
    ASSERT_TRUE(d && *d);
    const auto& c = (*d)->case_;
    // Whichever decision came last, case, encounter and card link must tell the same story: keep
    // with a card, or skip with a released encounter and no card.
    if (c.user_decision == "keep") {
      EXPECT_EQ((*d)->encounter.status, "keep");
      EXPECT_TRUE(c.playbook_card_id.has_value());
    } else {
      EXPECT_EQ(c.user_decision, "skip");
      EXPECT_EQ((*d)->encounter.status, "released");
      EXPECT_FALSE(c.playbook_card_id.has_value());
    }
  }
}

// ---- encounters, daily list, atlas, traces ----------------------------------------

TEST_F(FieldGuideStore, RevealAndDailyOrder) {
  auto kept = upsert(review("k", "h"));
  auto whip_in = review("w", "h");
  whip_in.from_whip = true;
  auto whip = upsert(whip_in);
  auto plain = upsert(review("p", "h"));
  ASSERT_TRUE(decide(kept.case_.case_id, fg::ReviewDecision::Collect));
  // The kept case is the newest; order is pending first, whip-fed first.
  sql("UPDATE review_cases SET created_at = 100 WHERE case_id = '" + whip.case_.case_id + "'");
  // The times run against the expected order on purpose. Sorting by newest alone would give kept,
  // plain, whip, so the result whip, plain, kept shows that pending state and whip origin outrank
  // time.
  sql("UPDATE review_cases SET created_at = 200 WHERE case_id = '" + plain.case_.case_id + "'");
  sql("UPDATE review_cases SET created_at = 300 WHERE case_id = '" + kept.case_.case_id + "'");
  auto daily = store().list_daily_review_encounters(0);
  ASSERT_TRUE(daily);
  ASSERT_EQ(daily->size(), 3u);
  EXPECT_EQ((*daily)[0].case_.case_id, whip.case_.case_id);
  EXPECT_EQ((*daily)[1].case_.case_id, plain.case_.case_id);
  EXPECT_EQ((*daily)[2].case_.case_id, kept.case_.case_id);
  // A positive limit cuts the list, while the 0 used above does not mean an empty one.
  EXPECT_EQ(store().list_daily_review_encounters(2)->size(), 2u);

  auto shown = store().reveal_encounter(plain.case_.case_id);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->encounter.revealed);
  EXPECT_GT(shown->case_.updated_at, 200);
  // Revealing twice is fine, but the id must match exactly: a padded one is not trimmed and comes
  // back unchanged in the error message.
  EXPECT_TRUE(store().reveal_encounter(plain.case_.case_id));
  auto padded = store().reveal_encounter(" " + plain.case_.case_id + " ");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), "Record not found:  " + plain.case_.case_id + " ");

  // An integer written straight into the column must still read back as a double.
  sql("UPDATE specimen_encounters SET size_val = 12 WHERE case_id = '" + plain.case_.case_id + "'");
  EXPECT_EQ((*store().get_review_encounter_by_case_id(plain.case_.case_id))->encounter.size_val, 12.0);
}

TEST_F(FieldGuideStore, AtlasAggregatesAndMedals) {
  EXPECT_TRUE(store().list_atlas_aggregates()->empty());
  // One, two and four catches give bronze, silver and gold. Zebra is inserted first but expected
  // last, as entries are ordered by species key. The ant's size of -2 is reported as a best size
  // of 0.
  const std::tuple<std::string, double, int64_t> kept[] = {
      {"zebra", 12.5, 1000}, {"zebra", 30.0, 5000}, {"ant", -2.0, 3000},
      {"heron", 1, 10},      {"heron", 2, 20},      {"heron", 3, 30}, {"heron", 4, 40}};
  int i = 0;
  for (const auto& [species, size, at] : kept) {
    auto r = upsert(review("f" + std::to_string(i++), "h", species));
    // A catch counts only when the case's decision and the encounter's status both say keep, so
    // both rows are updated here.
    sql("UPDATE review_cases SET user_decision = 'keep' WHERE case_id = '" + r.case_.case_id + "'");
    sql("UPDATE specimen_encounters SET status = 'keep', size_val = " + std::to_string(size) +
        ", caught_at = " + std::to_string(at) + " WHERE case_id = '" + r.case_.case_id + "'");
  }
  // Half-kept rows never count.
  auto half = upsert(review("half", "h", "ant"));
  sql("UPDATE specimen_encounters SET status = 'keep' WHERE case_id = '" + half.case_.case_id + "'");
  auto released = upsert(review("rel", "h", "ant"));
  sql("UPDATE review_cases SET user_decision = 'keep' WHERE case_id = '" + released.case_.case_id + "'");

  auto atlas = store().list_atlas_aggregates();
  ASSERT_TRUE(atlas) << atlas.error().message();
  ASSERT_EQ(atlas->size(), 3u);
  EXPECT_EQ((*atlas)[0].species_key, "ant");
  EXPECT_EQ((*atlas)[0].medal, "bronze");
  EXPECT_EQ((*atlas)[0].medal_label, "铜章");
  EXPECT_EQ((*atlas)[0].best_size, 0.0);
  EXPECT_EQ((*atlas)[1].species_key, "heron");
  EXPECT_EQ((*atlas)[1].medal, "gold");
  EXPECT_EQ((*atlas)[1].medal_label, "金章");
  const auto& zebra = (*atlas)[2];
  EXPECT_EQ(zebra.medal, "silver");
  EXPECT_EQ(zebra.medal_label, "银章");
  EXPECT_EQ(zebra.best_size, 30.0);
  EXPECT_EQ(zebra.first_caught_at_ms, 1000);
  EXPECT_EQ(zebra.last_caught_at_ms, 5000);
  // Dossiers list the latest catch first: 5000 comes before 1000.
  EXPECT_EQ(zebra.dossiers.front().caught_at, 5000);
}

TEST_F(FieldGuideStore, TracesListLiveCasesWithTheirSessions) {
  ASSERT_TRUE(store().upsert_ingest_batch({}, {session("s1")}, {}, {}));
  sql("UPDATE sessions SET directory = '/w' WHERE session_id = 's1'");
  auto with = upsert(review("a", "h", "otter", "s1"));
  // No session named "ghost" is ever ingested. Its case must still be listed, with the session's
  // fields left empty, so a case never depends on its session being stored.
  auto without = upsert(review("b", "h", "otter", "ghost"));
  auto old = upsert(review("c", "h1"));
  upsert(review("c", "h2"));  // supersedes `old`
  auto traces = store().list_traces_with_specimens(0);
  ASSERT_TRUE(traces);
  // Four reviews were written, but the one replaced by hash h2 is left out, leaving three.
  ASSERT_EQ(traces->size(), 3u);
  for (const auto& t : *traces) {
    EXPECT_NE(t.case_id, old.case_.case_id);
    if (t.case_id == with.case_.case_id) {
      EXPECT_EQ(t.directory, "/w");
      EXPECT_EQ(t.ended_at_ms, 2000);
      EXPECT_EQ(t.verdict_label, "smooth");
    }
    if (t.case_id == without.case_.case_id) {
      EXPECT_FALSE(t.directory);
      EXPECT_FALSE(t.ended_at_ms);
      EXPECT_FALSE(t.verdict_label);
    }
  }
}

// A case whose stored facts no longer read hides only itself from the
// listings, and a new review of its key replaces it.
TEST_F(FieldGuideStore, UnreadableFactsRowIsSkippedAndReplaced) {
  auto good = upsert(review("good", "h"));
  auto in = review("bad", "h");
  in.facts = fg::ReviewFacts{};
  auto bad = upsert(in);
  // Both cases are marked as kept so that the atlas would count two if the damaged one were not
  // skipped.
  for (const auto& id : {good.case_.case_id, bad.case_.case_id}) {
    sql("UPDATE review_cases SET user_decision = 'keep' WHERE case_id = '" + id + "'");
    sql("UPDATE specimen_encounters SET status = 'keep' WHERE case_id = '" + id + "'");
  }
  // The closing brace is left off, so the stored facts no longer parse.
  sql(R"(UPDATE review_cases SET facts_json = '{"outcome":"success"' WHERE case_id = ')" + bad.case_.case_id + "'");

  auto daily = store().list_daily_review_encounters(0);
  ASSERT_TRUE(daily) << daily.error().message();
  ASSERT_EQ(daily->size(), 1u);
  EXPECT_EQ((*daily)[0].case_.case_id, good.case_.case_id);
  auto traces = store().list_traces_with_specimens(0);
  ASSERT_TRUE(traces);
  EXPECT_EQ(traces->size(), 1u);
  auto atlas = store().list_atlas_aggregates();
  ASSERT_TRUE(atlas);
  ASSERT_EQ(atlas->size(), 1u);
  EXPECT_EQ((*atlas)[0].count, 1u);
  // The one-case view still reports the damage.
  auto single = store().get_review_encounter_by_case_id(bad.case_.case_id);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), StoreError::Kind::Sqlite);

  // The same key would normally return the existing case with created false. Because its facts
  // cannot be read, the case and its encounter are deleted and rebuilt under new ids, while the
  // job keeps its id.
  auto again = upsert(in);
  EXPECT_TRUE(again.created);
  EXPECT_EQ(again.job.job_id, bad.job.job_id);
  EXPECT_NE(again.case_.case_id, bad.case_.case_id);
  EXPECT_EQ(one("SELECT COUNT(*) FROM review_cases WHERE case_id = '" + bad.case_.case_id + "'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM specimen_encounters WHERE case_id = '" + bad.case_.case_id + "'"), "0");
}

// ---- whip cues -------------------------------------------------------------------

TEST_F(FieldGuideStore, WhipCuesStoreListAndConsumeOnce) {
  const std::pair<int64_t, int64_t> clamps[] = {{0, 1}, {-4, 1}, {2, 2}, {7, 3}};
  for (const auto& [given, stored] : clamps) EXPECT_EQ(store().insert_whip_cue("s", given, "p")->intensity, stored);
  // Clears the four cues from the clamp check, which would otherwise upset the counts and order
  // below.
  sql("DELETE FROM whip_cues");

  auto blank = store().insert_whip_cue("  \t", 2, "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "session_id 不能为空");
  // The session id is trimmed before storing and may not be blank, but a blank prompt is allowed
  // and becomes an empty string.
  auto trimmed = store().insert_whip_cue("  s1 ", 1, "   ");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->session_id, "s1");
  EXPECT_EQ(trimmed->prompt_text, "");
  auto strong_old = store().insert_whip_cue("s2", 3, "old");
  auto strong_new = store().insert_whip_cue("s3", 3, "new");
  // Moves this cue's copy time far back. The list puts the highest intensity first and the newest
  // first among equals, so strong_new leads, strong_old follows and the intensity 1 cue comes
  // last.
  sql("UPDATE whip_cues SET copied_at = 10 WHERE cue_id = '" + strong_old->cue_id + "'");
  auto listed = store().list_unconsumed_whip_cues(0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].cue_id, strong_new->cue_id);
  EXPECT_EQ((*listed)[1].cue_id, strong_old->cue_id);
  EXPECT_EQ((*listed)[2].cue_id, trimmed->cue_id);

  EXPECT_TRUE(*store().mark_whip_cue_consumed(strong_new->cue_id, "job-1"));
  // The first consumer's job id stays. A repeat or an unknown id returns false as an ordinary
  // result, not as an error, so callers must look at the value and not just at success.
  EXPECT_FALSE(*store().mark_whip_cue_consumed(strong_new->cue_id, "job-2"));
  EXPECT_FALSE(*store().mark_whip_cue_consumed("nope", "job-2"));
  EXPECT_EQ(one("SELECT consumed_job_id FROM whip_cues WHERE cue_id = '" + strong_new->cue_id + "'"), "job-1");
  EXPECT_EQ(*store().count_unconsumed_whip_cues(), 2);
  EXPECT_EQ(store().list_unconsumed_whip_cues(0)->size(), 2u);

  // With the two cues still open this makes 62 unconsumed, yet a limit of 0 returns 50, so 0
  // selects a default size here and not an unlimited list.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(store().insert_whip_cue("bulk", 1, ""));
  EXPECT_EQ(store().list_unconsumed_whip_cues(0)->size(), 50u);
}

TEST_F(FieldGuideStore, TwoConsumersOfOneCueOneWins) {
  auto cue = store().insert_whip_cue("s", 2, "go");
  ASSERT_TRUE(cue);
  std::atomic<int> wins{0};
  auto consumer = [&](const char* job) {
    Store s = open_ok(file_);
    auto r = s.mark_whip_cue_consumed(cue->cue_id, job);
    // Unlike the racing decisions, a losing consumer must get a plain false and no error. The
    // ASSERT leaves only this lambda, so the joins below still run.
    ASSERT_TRUE(r) << r.error().message();
    if (*r) ++wins;
  };
  std::thread a(consumer, "job-a");
  std::thread b(consumer, "job-b");
  a.join();
  b.join();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace store_test
