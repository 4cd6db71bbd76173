// The pure pieces of recall: MATCH text, idf, the four gates, the not-when
// veto, output eligibility, weights, handed-out hits and the token estimate.
#include <gtest/gtest.h>

#include <cmath>

#include "core_model/tokenize.hpp"
#include "core_store/recall/recall.hpp"

namespace {

namespace rc = core_store::recall;
namespace ct = core_model::types;
using rc::TermSet;

// Joins the two words of a phrase key. The phrase cases below rely on it being the same separator
// that recall puts between neighbouring words of a text, or "nightly window" would not meet its
// key.
const std::string kSep = "\x1F";

// Terms come out as quoted strings joined by OR, with an inner quote doubled, so a"b is written
// "a""b". Of the thirty terms t0 to t29 the first twenty-four stay, in input order.
TEST(RecallMatchQuery, QuotesEveryTermAndKeepsTwentyFour) {
  EXPECT_EQ(rc::build_match_query({}), "");
  EXPECT_EQ(rc::build_match_query({"sqlite", "NEAR", "a\"b", "col:x", "*", "-"}),
            R"("sqlite" OR "NEAR" OR "a""b" OR "col:x" OR "*" OR "-")");
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("t" + std::to_string(i));
  const std::string m = rc::build_match_query(many);
  // The closing quote is part of the search text, so a longer or shorter term cannot stand in for
  // t23.
  EXPECT_NE(m.find("\"t23\""), std::string::npos);
  EXPECT_EQ(m.find("\"t24\""), std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(m.rfind("\"t0\" OR ", 0), 0u);
}

TEST(RecallIdf, FormulaFloorAndMissingTerms) {
  // The weight is ln(1 + (N - df + 0.5) / (df + 0.5)). With N = 40, df 1 gives 39.5 / 1.5, while
  // df 40 gives about 0.01 and is lifted to 0.5. A term without a count, like c, is weighed as df
  // 0.
  const auto idf = rc::build_idf_map({"a", "b", "c"}, {{"a", 1}, {"b", 40}}, 40.0);
  EXPECT_NEAR(idf.at("a"), std::log(1 + 39.5 / 1.5), 1e-12);
  EXPECT_EQ(idf.at("b"), 0.5);  // in every document: floored
  EXPECT_NEAR(idf.at("c"), std::log(1 + 40.5 / 0.5), 1e-12);
  EXPECT_EQ(idf.size(), 3u);
  // Looking up a term the map does not hold yields the neutral weight 1.5, also when the map is
  // empty.
  EXPECT_EQ(rc::idf_of(idf, "zzz"), 1.5);
  EXPECT_EQ(rc::idf_of({}, "a"), 1.5);
}

// The candidate count is raised to 2 whenever it is below 3 (so 2 itself
// stays 2), then N = max(c, min(corpus, 8c)).
TEST(RecallIdf, EffectiveDocumentCountRaisesSmallCandidateCountsToTwo) {
  // The corpus caps the count but never pushes it below the raised candidate count: {3, 2} gives
  // max(3, min(2, 24)) = 3, and {2, 0} gives 2.
  struct Case {
    uint64_t candidates, corpus;
    double n;
  } cases[] = {
      {0, 100, 16}, {1, 100, 16}, {2, 100, 16}, {3, 100, 24}, {1, 1, 2},
      {2, 0, 2},    {3, 5, 5},    {3, 2, 3},    {10, 1000, 80}, {160, 50'000, 1280},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rc::effective_document_count(c.candidates, c.corpus), c.n) << c.candidates << " of " << c.corpus;
}

// One row of input and expected verdict. The thresholds are, in order, matched words, share of the
// query's weight, the weight one matched word must reach, and matched phrases.
struct GateCase {
  const char* name;
  TermSet doc_terms;
  TermSet doc_phrases;
  rc::GateThresholds th;
  std::vector<std::string> matched;
  double coverage;
  double max_idf;
  std::vector<std::string> reasons;
  double base;
};

// Query a b c (phrases a-b, b-c) with idf a 2.0, b 1.0, c 1.0.
TEST(RecallGate, EachGateFailsOnItsOwn) {
  const TermSet q{"a", "b", "c"};
  const TermSet qp{"a" + kSep + "b", "b" + kSep + "c"};
  // The query weighs 4 in total, so matching a alone, or b and c together, covers exactly 0.5.
  const rc::IdfMap idf{{"a", 2.0}, {"b", 1.0}, {"c", 1.0}};
  // The expected base equals 1.5 times the matched weight plus 0.75 per matched phrase: "all pass"
  // is 1.5 * 4 + 0.75 * 2 = 7.5. With a query weight of 4, half the matched weight is also twice
  // the coverage, so these rows fit either reading of the formula.
  const GateCase cases[] = {
      {"only a", {"a", "x"}, {}, {2, 0.35, 1.15, 1}, {"a"}, 0.5, 2.0, {"命中词数 1 < 2", "短语匹配 0 < 1"}, 3.0},
      {"all pass", {"a", "b", "c"}, qp, {3, 0.45, 1.35, 2}, {"a", "b", "c"}, 1.0, 2.0, {}, 2 + 4 + 1.5},
      {"coverage", {"b", "c"}, {"b" + kSep + "c"}, {2, 0.6, 0.9, 1}, {"b", "c"}, 0.5, 1.0,
       {"权重覆盖 50% < 60%"}, 1 + 2 + 0.75},
      {"rare term", {"b", "c"}, {"b" + kSep + "c"}, {2, 0.35, 1.35, 1}, {"b", "c"}, 0.5, 1.0,
       {"缺少区分度高的具体词"}, 1 + 2 + 0.75},
      {"phrases", {"a", "b", "c"}, {}, {3, 0.45, 1.35, 2}, {"a", "b", "c"}, 1.0, 2.0, {"短语匹配 0 < 2"}, 6.0},
      {"nothing", {"z"}, {}, {1, 0.1, 0.1, 0}, {}, 0.0, 0.0,
       {"命中词数 0 < 1", "权重覆盖 0% < 10%", "缺少区分度高的具体词"}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = rc::evaluate_gate(q, qp, c.doc_terms, c.doc_phrases, idf, c.th);
    EXPECT_EQ(r.gate.matched_terms, c.matched);
    EXPECT_EQ(r.gate.idf_coverage, c.coverage);
    EXPECT_EQ(r.gate.max_term_idf, c.max_idf);
    // The whole list is compared, so the wording and the order of the reasons count too.
    EXPECT_EQ(r.gate.fail_reasons, c.reasons);
    EXPECT_EQ(r.gate.passed, c.reasons.empty());
    EXPECT_DOUBLE_EQ(r.base_score, c.base);
    EXPECT_FALSE(r.gate.not_when_vetoed);
  }
}

TEST(RecallGate, ShortQueriesAndMissingIdf) {
  // One term: one required term, no phrase required; a missing idf weighs 1.5.
  const auto one = rc::evaluate_gate({"x"}, {}, {"x"}, {}, {}, {3, 0.45, 1.35, 2});
  EXPECT_TRUE(one.gate.passed);
  EXPECT_TRUE(one.gate.has_rare_term);
  EXPECT_EQ(one.gate.max_term_idf, 1.5);
  // The fallback weight 1.5 stays below 1.6, so a word of unknown rarity does not pass this gate
  // automatically.
  const auto rare = rc::evaluate_gate({"x"}, {}, {"x"}, {}, {}, {1, 0.35, 1.6, 0});
  EXPECT_EQ(rare.gate.fail_reasons, std::vector<std::string>{"缺少区分度高的具体词"});
  // Coverage 0.2 against 0.35.
  const auto low = rc::evaluate_gate({"a", "b"}, {}, {"a"}, {}, {{"a", 1.0}, {"b", 4.0}}, {1, 0.35, 0.5, 0});
  // Matching a covers 1 / (1 + 4) = 0.2 of the weight; the other three gates are set low enough to
  // pass.
  EXPECT_EQ(low.gate.fail_reasons, std::vector<std::string>{"权重覆盖 20% < 35%"});
  EXPECT_EQ(low.gate.idf_coverage, 0.2);
}

// Boundary words that the card itself uses are set aside, and the rest are its specific words. Two
// specific hits veto, and so does one hit if it is rare and the boundary has no more than two
// specific words. A weaker hit lowers the multiplier to 0.65 instead of 0.15.
TEST(RecallNotWhen, OwnWordsRareHitsAndPhrases) {
  const TermSet card{"vacuum", "bulk", "delete"};
  const TermSet card_ph{"bulk" + kSep + "delete"};
  struct Case {
    const char* name;
    TermSet query;
    TermSet query_ph;
    const char* not_when;
    rc::IdfMap idf;
    std::vector<std::string> matched;
    bool vetoed;
    // The rows at 1.1 and 1.2 enclose the weight from which a single hit counts as rare.
    double mult;
  } cases[] = {
      {"blank", {"vacuum"}, {}, "  \t", {}, {}, false, 1.0},
      {"only own words", {"vacuum", "bulk"}, {}, "bulk vacuum", {}, {}, false, 1.0},
      {"two specific, rare hit", {"replica"}, {}, "replica failover", {{"replica", 1.2}}, {"replica"}, true, 0.15},
      {"three specific, rare hit", {"replica"}, {}, "replica failover traffic", {{"replica", 1.2}}, {"replica"},
       false, 0.65},
      {"two specific, common hit", {"replica"}, {}, "replica failover", {{"replica", 1.1}}, {"replica"}, false,
       0.65},
      {"two hits", {"replica", "traffic"}, {}, "replica failover traffic", {{"replica", 0.6}, {"traffic", 0.6}},
       {"replica", "traffic"}, true, 0.15},
      {"phrase only", {"nightly", "window"}, {"nightly" + kSep + "window"}, "nightly window", {}, {"nightly", "window"},
       true, 0.15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = rc::check_not_when(c.query, c.query_ph, card, card_ph, c.not_when, c.idf);
    EXPECT_EQ(r.matched, c.matched);
    EXPECT_EQ(r.vetoed, c.vetoed);
    EXPECT_EQ(r.multiplier, c.mult);
  }
  // A shared phrase vetoes without a single shared specific word.
  const auto only_phrase = rc::check_not_when({"alpha", "beta"}, {"alpha" + kSep + "beta"}, {"alpha", "beta"}, {},
                                              "alpha beta", {});
  EXPECT_TRUE(only_phrase.matched.empty());
  EXPECT_TRUE(only_phrase.vetoed);
  // With no matched words the reason names the phrase hit; otherwise it lists the words, joined by
  // slashes.
  EXPECT_EQ(rc::not_when_veto_reason({}), "命中不适用边界（Not-When 否决：短语命中）");
  EXPECT_EQ(rc::not_when_veto_reason({"a", "b"}), "命中不适用边界（Not-When 否决：a / b）");
}

// Confirmed and proven cards may be handed out. A project scope also needs a directory equal to or
// below its path, compared by whole path components after trimming, so app does not cover
// application. A blank or relative project path matches nothing here, and other scope kinds need
// no directory.
TEST(RecallEligibility, StatusAndProjectScope) {
  auto card = [](ct::CardStatus s, std::string scope) {
    ct::PlaybookCard c;
    c.status = s;
    c.scope_key = std::move(scope);
    return c;
  };
  using S = ct::CardStatus;
  struct Case {
    S status;
    const char* scope;
    std::optional<std::string_view> dir;
    bool ok;
  } cases[] = {
      {S::confirmed, "", std::nullopt, true},
      {S::proven, "workstream:billing", std::nullopt, true},
      {S::candidate, "", "/x", false},
      {S::archived, "", std::nullopt, false},
      {S::confirmed, "project:/Users/x/app", "/Users/x/app/sub", true},
      {S::confirmed, "project:/Users/x/app", " /Users/x/app ", true},
      {S::confirmed, "project: /Users/x/app/ ", "/Users/x/app", true},
      {S::confirmed, "project:/Users/x/app", "/Users/x/application", false},
      {S::confirmed, "project:/Users/x/app", std::nullopt, false},
      {S::confirmed, "project:   ", "/Users/x/app", false},
      {S::confirmed, "project:app", "/app", false},
      {S::confirmed, "shared:/Users/x/app", std::nullopt, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rc::is_playbook_output_eligible(card(c.status, c.scope), c.dir), c.ok)
        << c.scope << " for " << (c.dir ? *c.dir : "(none)");
}

// The factor is 1 + 0.3 times the lower Wilson bound of uses without rework. When all uses succeed
// the bound is n / (n + 1.96²), so 1 of 1 gives 0.2065 and 3 of 3 gives 0.4385.
TEST(RecallWeights, ReuseFactorWilsonBound) {
  ct::PlaybookCard c;
  EXPECT_EQ(rc::reuse_factor(c), 1.0);
  c.reuse_count = 1;
  c.no_rework_count = 1;
  EXPECT_NEAR(rc::reuse_factor(c), 1 + 0.3 * 0.2065, 1e-4);
  c.reuse_count = 2;
  // Own and peer counts are added before the bound is taken: 2 + 1 uses and 1 + 2 successes.
  c.peer_reuse_count = 1;
  c.peer_no_rework_count = 2;  // 3 of 3
  EXPECT_NEAR(rc::reuse_factor(c), 1.132, 1e-3);
  c.no_rework_count = 50;  // more successes than uses: clamped
  EXPECT_NEAR(rc::reuse_factor(c), 1.132, 1e-3);
  // Adding the one peer use to INT64_MAX would overflow a signed 64-bit sum.
  c.reuse_count = INT64_MAX;  // no wrap-around on stored numbers
  EXPECT_GE(rc::reuse_factor(c), 1.0);
  EXPECT_EQ(rc::status_factor(ct::CardStatus::proven), 1.35);
  EXPECT_EQ(rc::outcome_factor(ct::SessionOutcome::unresolved), 0.95);
  EXPECT_EQ(rc::round_half_away(2.345, 2), 2.35);
  // The negative twin shows that a half moves away from zero, not upwards.
  EXPECT_EQ(rc::round_half_away(-2.345, 2), -2.35);
}

// The on and shadow modes take the first two hits that passed, are not vetoed and are eligible for
// the directory. Manual copy follows copy_card_ids instead, so it includes c0 despite its failed
// gate, and it returns list order, not the order of the ids.
TEST(RecallSentHits, ModesPickTheirHits) {
  rc::RecallResponse r;
  for (int i = 0; i < 5; ++i) {
    rc::PlaybookHit h;
    h.card.card_id = "c" + std::to_string(i);
    h.card.status = ct::CardStatus::confirmed;
    h.gate.passed = i != 0;  // the first failed its gate
    r.playbooks.push_back(h);
  }
  r.copy_card_ids = {"c4", "c0"};
  auto ids = [](const std::vector<const rc::PlaybookHit*>& v) {
    std::vector<std::string> out;
    for (auto* h : v) out.push_back(h->card.card_id);
    return out;
  };
  EXPECT_EQ(ids(r.sent_hits(rc::RecallMode::on, std::nullopt)), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(ids(r.sent_hits(rc::RecallMode::shadow, std::nullopt)), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(ids(r.sent_hits(rc::RecallMode::manual_copy, std::nullopt)), (std::vector<std::string>{"c0", "c4"}));
  // The passed flag of c1 stays true, so the veto has to be checked separately for c1 to drop out.
  r.playbooks[1].gate.not_when_vetoed = true;
  r.playbooks[2].card.scope_key = "project:/w";
  EXPECT_EQ(ids(r.sent_hits(rc::RecallMode::on, std::nullopt)), (std::vector<std::string>{"c3", "c4"}));
  EXPECT_EQ(ids(r.sent_hits(rc::RecallMode::on, "/w/x")), (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(rc::recall_mode_from("manual_copy"), rc::RecallMode::manual_copy);
  // Mode names are matched with case, and an unknown name gives no mode.
  EXPECT_EQ(rc::recall_mode_from("On"), std::nullopt);
}

// The rows fit 1.3 tokens per word plus one per Chinese or full-width character, rounded up at the
// end: "a你b" is 2 * 1.3 + 1 = 3.6, so 4. An underscore or hyphen keeps a word whole, while a dot
// splits it.
TEST(RecallTokens, Estimate) {
  struct Case {
    const char* text;
    uint64_t n;
  } cases[] = {{"", 0}, {"hello world", 3}, {"你好", 2}, {"a你b", 4}, {"foo_bar-baz", 2}, {"x.y", 3},
               {"１２，。", 4}, {"ten words make thirteen tokens when rounded up okay yes", 13}};
  for (const auto& c : cases) EXPECT_EQ(rc::estimate_tokens(c.text), c.n) << c.text;
}

}  // namespace
