/*
 * Checks how review documents, task reviews, farm places and evidence records are read from JSON
 * and written back as text. Most tests follow one path: parse a literal, look at the fields, write
 * it out again and compare exact text, so key order and omitted keys are part of what is pinned.
 * Malformed input must come back as an error value. Two tests go through SQLite instead, using a
 * temporary directory, to cover a nullable column and a stored meta entry.
 */
#include <gtest/gtest.h>

#include "core_store/fieldguide/review_docs.hpp"
#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/farm_places.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

namespace fg = core_store::fieldguide;
namespace tk = core_store::tasks;

TEST(ReviewRuleSlots, DefaultsStrictnessAndWriteOrder) {
  auto empty = fg::ReviewRuleSlots::from_json("{}");
  ASSERT_TRUE(empty.has_value());
  // A missing slot reads as an empty string, and all four keys are still written, in a fixed
  // order.
  EXPECT_EQ(empty->to_json(), R"({"when":"","do":"","avoid":"","except":""})");
  // Surrounding spaces are accepted, and an unknown key is skipped even when its value is nested.
  auto some = fg::ReviewRuleSlots::from_json(R"( {"do":"run tests first","extra":[1,{"x":null}]} )");
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->do_, "run tests first");
  EXPECT_EQ(some->to_json(), R"({"when":"","do":"run tests first","avoid":"","except":""})");
  // The sequence form: up to four strings, in slot order.
  auto seq = fg::ReviewRuleSlots::from_json(R"([])");
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(seq->to_json(), R"({"when":"","do":"","avoid":"","except":""})");
  // Defaults cover absent keys only: an explicit null or a number fails, as do a fifth sequence
  // item, a repeated key, text after the document and empty input.
  for (const char* bad : {R"({"when":null})", R"({"do":1})", R"([1])", R"(["a","b","c","d","e"])",
                          R"({"do":"a","do":"b"})", R"({} x)", ""})
    EXPECT_FALSE(fg::ReviewRuleSlots::from_json(bad).has_value()) << bad;
}

// The keys stand in the writer's own order with no extra spaces, so this text can serve both as
// input and as the expected output of a round trip.
constexpr const char* kEvidence =
    R"({"session_id":"s","event_id":"e","event_seq":-3,"ts_ms":1700000000000,"role":"tool","text":"t","claims":[]})";

TEST(ReviewFacts, RoundTripAndOmissions) {
  const std::string doc = std::string(R"({"outcome":"recovered","result":"works","evidence":[)") + kEvidence +
                          R"(],"decision":null,"open_goals":[]})" + "\n";
  auto f = fg::ReviewFacts::from_json(doc);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(f->evidence.at(0).event_seq, -3);
  EXPECT_FALSE(f->decision.has_value());
  // A null decision and an empty open_goals list are both left out on writing, so the output ends
  // right after the evidence array. The trailing newline of the input is accepted and not kept.
  EXPECT_EQ(f->to_json(), std::string(R"({"outcome":"recovered","result":"works","evidence":[)") + kEvidence + "]}");

  fg::ReviewFacts full;
  full.outcome = fg::ReviewOutcome::success;
  full.result = "中文\tand \x1f";
  fg::ReviewEvidence ev{"s", "e", 1, 2, fg::ReviewRole::passed, "ok", {fg::ReviewClaim::did_well, fg::ReviewClaim::rule}};
  full.decision = fg::ReviewPoint{"because", ev};
  full.open_goals.push_back(fg::ReviewPoint{"later", ev});
  const std::string text = full.to_json();
  EXPECT_NE(text.find(R"("result":"中文\tand \u001f")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("claims":["did_well","rule"])"), std::string::npos);
  auto back = fg::ReviewFacts::from_json(text);
  ASSERT_TRUE(back.has_value());
  // Comparing the second writing with the first covers every written field, including the decision
  // and the open goal, without checking each one.
  EXPECT_EQ(back->to_json(), text);
}

TEST(ReviewFacts, StrictReadingFailures) {
  const std::string ev = kEvidence;
  // Adds the closing brace itself. The last two uses close the object early, so what follows is
  // extra text after a complete document.
  const auto facts = [&](const std::string& rest) { return R"({"outcome":"failed","result":"r",)" + rest + "}"; };
  // Integers must be written as plain integers: 1.0 and 1e12 fail although their values are whole,
  // and 9223372036854775808 is one above the largest signed 64-bit value. Enum names are
  // case-sensitive, so "Failed" does not match "failed".
  const std::string bad[] = {
      R"({"outcome":"failed","result":"r"})",                               // evidence missing
      facts(R"("evidence":[{"session_id":"s","event_id":"e","event_seq":1,"ts_ms":1,"role":"tool","text":"t"}])"),
      facts(R"("evidence":[],"decision":{"text":"x","evidence":[)" + ev + "]}"),  // point evidence as an array
      R"({"outcome":"Failed","result":"r","evidence":[]})",
      facts(R"("evidence":[{"session_id":"s","event_id":"e","event_seq":1,"ts_ms":1,"role":"robot","text":"t","claims":[]}])"),
      facts(R"("evidence":[{"session_id":"s","event_id":"e","event_seq":1,"ts_ms":1.0,"role":"tool","text":"t","claims":[]}])"),
      facts(R"("evidence":[{"session_id":"s","event_id":"e","event_seq":1,"ts_ms":1e12,"role":"tool","text":"t","claims":[]}])"),
      facts(R"("evidence":[{"session_id":"s","event_id":"e","event_seq":9223372036854775808,"ts_ms":1,"role":"tool","text":"t","claims":[]}])"),
      facts(R"("evidence":[]},)"),
      facts(R"("evidence":[]} {})"),
      "",
  };
  for (const auto& b : bad) EXPECT_FALSE(fg::ReviewFacts::from_json(b).has_value()) << b;
}

TEST(ReviewFacts, ColumnReadingFailsTheRowOnBadText) {
  TempDir dir;
  auto c = raw(dir / "x.db");
  exec(c, "CREATE TABLE t(f TEXT); INSERT INTO t VALUES(NULL), (''), ('{\"outcome\":\"success\",\"result\":\"r\",\"evidence\":[]}')");
  auto st = c.prepare("SELECT f FROM t ORDER BY rowid");
  ASSERT_TRUE(*st->step());
  // The result has two layers: the outer one says whether reading worked, the inner one whether
  // there was a value. SQL NULL is a successful read with no value.
  EXPECT_FALSE(fg::facts_from_column(*st, 0)->has_value());
  ASSERT_TRUE(*st->step());
  auto empty = fg::facts_from_column(*st, 0);
  // An empty string is not NULL. It is parsed as JSON, fails, and surfaces as a Sqlite error.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), StoreError::Kind::Sqlite);
  // This is the second row, so the 0 in the message matches the column index passed in, not the
  // row.
  EXPECT_NE(empty.error().message().find("index: 0"), std::string::npos);
  ASSERT_TRUE(*st->step());
  EXPECT_TRUE(fg::facts_from_column(*st, 0)->has_value());
}

TEST(EvidenceTaskReview, MinimalDocumentGetsDefaultsAndWritesAllKeys) {
  auto r = tk::evidence_task_review_from_json(
      R"({"task_id":"t","task_name":"n","provider":"offline_heuristic","input_hash":"h","updated_at_ms":5} )");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->cached);
  EXPECT_TRUE(r->good_points.empty() && r->candidate_cards.empty());
  // Unlike ReviewFacts, this writer keeps empty lists and empty strings, so a reader of the output
  // finds every top-level key.
  EXPECT_EQ(tk::to_json_text(*r),
            R"({"task_id":"t","task_name":"n","provider":"offline_heuristic","input_hash":"h","cached":false,)"
            R"("stale":false,"good_points":[],"bad_points":[],"human_takeaways":[],"human_prompt_upgrade":"",)"
            R"("candidate_cards":[],"updated_at_ms":5})");
}

TEST(EvidenceTaskReview, RoundTripDropsOnlySaved) {
  // The initialisers are positional, so a field added or moved in the struct shifts the values
  // here.
  tk::EvidenceTaskReview r{"t", "任务", "claude", "h", true, true, {}, {}, {"keep it small"}, "say \"why\"", {}, -1};
  r.good_points.push_back({"good", {{"s1", "e1", 4, "q"}, {"s2", std::nullopt, std::nullopt, "q2"}}});
  r.bad_points.push_back({"bad", {}});
  r.candidate_cards.push_back({"confirmed", "title", "when", "do", "avoid", "dont", "ops", {{"s1", "e1", -2, "q"}}});
  r.candidate_cards.push_back({"", "t2", "w", "d", "a", "n", std::nullopt, {}});
  const std::string text = tk::to_json_text(r);
  EXPECT_NE(text.find(R"("candidate_cards":[{"saved":"confirmed","title":"title")"), std::string::npos) << text;
  // An empty saved and an absent workstream are both dropped from the card.
  EXPECT_NE(text.find(R"({"title":"t2","when_to_use":"w","do_this":"d","avoid":"a","dont_use_when":"n","evidence":[]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"session_id":"s2","quote":"q2"})"), std::string::npos);
  auto back = tk::evidence_task_review_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // The writer emits saved, but the reader does not take it back, so "confirmed" returns as empty.
  EXPECT_EQ(back->candidate_cards[0].saved, "");
  // Clearing the one field that is lost lets the rest be compared as whole text.
  r.candidate_cards[0].saved.clear();
  EXPECT_EQ(tk::to_json_text(*back), tk::to_json_text(r));
}

TEST(EvidenceTaskReview, StrictReadingFailuresCarryAPosition) {
  const std::string head = R"({"task_id":"t","task_name":"n","provider":"p","input_hash":"h",)";
  struct Case {
    std::string doc;
    const char* needle;  // part of the message
  };
  // Each entry pairs a document with text its error must mention. The second swaps the trailing
  // comma of head for a brace, leaving updated_at_ms as the only missing key. Null is refused for
  // lists and flags, which may be absent but not null.
  const Case cases[] = {
      {R"({"task_name":"n","provider":"p","input_hash":"h"})", "`task_id`"},
      {head.substr(0, head.size() - 1) + "}", "`updated_at_ms`"},
      {head + R"("updated_at_ms":1,"good_points":null})", "good_points"},
      {head + R"("updated_at_ms":1,"cached":null})", "cached"},
      {head + R"("updated_at_ms":1.5})", "updated_at_ms"},
      {head + R"("updated_at_ms":9223372036854775808})", "updated_at_ms"},
      {head + R"("updated_at_ms":1,"bad_points":[{"refs":[]}]})", "`text`"},
      {head + R"("updated_at_ms":1,"good_points":[{"text":"x","refs":[{"session_id":"s","quote":"q","event_seq":1e3}]}]})",
       "event_seq"},
      {head + R"("updated_at_ms":1,"task_id":"again"})", "duplicate"},
      {head + "\"updated_at_ms\":1}\n\n  x", "trailing"},
      {R"("just a string")", "EvidenceTaskReview"},
  };
  for (const auto& c : cases) {
    auto r = tk::evidence_task_review_from_json(c.doc);
    // Must stop the test on failure, because the next lines read the error.
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_NE(r.error().message.find(c.needle), std::string::npos) << c.doc << " -> " << r.error().message;
    EXPECT_GE(r.error().line, 1u);
  }
  auto trailing = tk::evidence_task_review_from_json(head + "\"updated_at_ms\":1}\n\n  x");
  EXPECT_EQ(trailing.error().line, 3u);
  EXPECT_EQ(trailing.error().column, 3u);
  // Optional members do accept null and read as absent. The object under saved passes too, since
  // its value is ignored whatever its type.
  auto nulls = tk::evidence_task_review_from_json(
      head + R"("updated_at_ms":1,"candidate_cards":[{"title":"t","when_to_use":"w","do_this":"d","avoid":"a",)"
             R"("dont_use_when":"n","workstream":null,"saved":{"any":1},"evidence":[{"session_id":"s","quote":"q",)"
             R"("event_seq":null,"event_id":null}]}],"unknown":[1,2]})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message;
  EXPECT_FALSE(nulls->candidate_cards[0].workstream.has_value());
  EXPECT_FALSE(nulls->candidate_cards[0].evidence[0].event_seq.has_value());
}

TEST(FarmPlaces, ReadingAndWriting) {
  auto empty = tk::farm_places_from_json(" {} ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // "b" shows that {"hide":null} equals the plain string form. "d" appears twice, which is allowed
  // here, whereas the review readers reject repeated keys.
  auto r = tk::farm_places_from_json(
      R"({"claude:a":"hide","b":{"hide":null},"c":"reset","d":{"task":"t1"},"e":{"bed":"后院"},"d":{"bed":"x"}})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->at("claude:a"), tk::FarmPlace::hide());
  EXPECT_EQ(r->at("b"), tk::FarmPlace::hide());
  EXPECT_EQ(r->at("c"), tk::FarmPlace::reset());
  EXPECT_EQ(r->at("d"), tk::FarmPlace::bed("x"));  // the later member wins
  EXPECT_EQ(r->at("e"), tk::FarmPlace::bed("后院"));
  // hide takes no payload except null, while task needs a string, so the bare word "task" fails. A
  // place object holding two keys is also refused.
  for (const char* bad : {R"({"a":{"hide":true}})", R"({"a":"task"})", R"({"a":"park"})", R"({"a":{"task":1}})",
                          R"({"a":{"task":"t","bed":"b"}})", R"({"a":3})", R"({"a":null})", R"([])", "", "  ",
                          R"({} x)"})
    EXPECT_FALSE(tk::farm_places_from_json(bad).has_value()) << bad;
  EXPECT_NE(tk::farm_places_from_json(R"({"a":"park"})").error().message.find("`hide`, `reset`, `task`, `bed`"),
            std::string::npos);

  EXPECT_EQ(tk::farm_places_to_json({{"s", tk::FarmPlace::task("t1")}}), R"({"s":{"task":"t1"}})");
  EXPECT_EQ(tk::farm_places_to_json({{"s", tk::FarmPlace::hide()}}), R"({"s":"hide"})");
  tk::FarmPlaces many{{"a", tk::FarmPlace::bed("b\"1")}, {"z", tk::FarmPlace::hide()}};
  // Goes through text and back to show that a quote inside a bed name survives escaping.
  EXPECT_EQ(*tk::farm_places_from_json(tk::farm_places_to_json(many)), many);
}

TEST(FarmPlaces, StoredDocument) {
  TempDir dir;
  Store store = open_ok(dir / "db.sqlite3");
  // With no entry stored yet, loading succeeds and gives an empty map.
  EXPECT_TRUE(tk::load_farm_places(store)->empty());
  ASSERT_TRUE(store.set_meta("farm.places", R"({"s":{"task":"t1"}})").has_value());
  EXPECT_EQ(tk::load_farm_places(store)->at("s"), tk::FarmPlace::task("t1"));
  // A stored blank is not treated like a missing entry: it fails as JSON. Each pass replaces the
  // value under the same key.
  for (const char* bad : {"", " ", "[]"}) {
    ASSERT_TRUE(store.set_meta("farm.places", bad).has_value());
    auto r = tk::load_farm_places(store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Json);
    EXPECT_TRUE(r.error().message().starts_with("JSON error: ")) << r.error().message();
  }
}

TEST(EvidenceRecords, SampleAndCardJson) {
  tk::EvidenceEventSample s{"e", 3, "tool_call", std::nullopt, true, "error", "boom"};
  // The ordered JSON type keeps insertion order, which this exact comparison depends on. The
  // absent tool_name is omitted, not written as null.
  EXPECT_EQ(nlohmann::ordered_json(tk::to_json(s)).dump(),
            R"({"event_id":"e","event_seq":3,"kind":"tool_call","is_error":true,"role_hint":"error","text":"boom"})");
  s.tool_name = "Bash";
  EXPECT_NE(tk::to_json(s).dump().find(R"("kind":"tool_call","tool_name":"Bash","is_error")"), std::string::npos);
  tk::AiTaskCardRecord card{"c", "t", "s", "r", "active", {"/w"}, {"a", "a"}, "", "offline_heuristic", 30, 0, 9};
  // Repeated session ids are kept as given, without removing duplicates.
  EXPECT_EQ(tk::to_json(card)["session_ids"].dump(), R"(["a","a"])");
}

}  // namespace
}  // namespace store_test
