/*
 * Fixes the written forms and value rules of the core records: sessions, events, cards, evidence
 * and digests. The JSON tests build a record, pass it through to_json and compare key order or the
 * exact compact text, so adding, moving or renaming a field shows up here. Digests are also read
 * back, with the error text checked for documents that must be refused. The remaining tests cover
 * ids, the clock and SHA-256, then the card functions that build on them: the content hash, the
 * prompt text and the creation of a new local card.
 */
#include "core_model/types.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_model/json.hpp"

namespace {

using namespace core_model::types;
using core_model::json::dump_compact;

// Returns the keys in the order the object holds them, which is the order they are written; the
// tests below compare positions, not just presence.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// ---- JSON forms ---------------------------------------------------------------

TEST(SessionJson, BareSessionHas31KeysInDeclaredOrder) {
  // Optional fields are left unset, so their keys must be missing altogether rather than present
  // with null.
  SessionRecord s;
  s.session_id = "claude:abc";
  const Json j = to_json(s);
  const std::vector<std::string> want = {
      "session_id",        "agent_id",           "source_path",       "started_at_ms",
      "ended_at_ms",       "event_count",        "turn_count",        "error_count",
      "user_correction_count", "is_subagent",    "triage_score",      "triage_bucket",
      "triage_reasons",    "clean_goal",         "outcome",           "updated_at_ms",
      "session_kind",      "real_input_tokens",  "real_output_tokens", "real_cache_tokens",
      "token_source",      "active_duration_secs", "user_interrupt_count", "agent_error_count",
      "tool_error_count",  "verdict_label",      "verdict_source",    "verdict_confidence",
      "derive_version",    "queued_count",       "auto_kind"};
  EXPECT_EQ(keys_of(j), want);
  EXPECT_EQ(j.size(), 31u);
  // The remaining checks pin the defaults: enums are written as text, and an empty reason list is
  // still an array.
  EXPECT_EQ(j["triage_bucket"], "noise");
  EXPECT_EQ(j["outcome"], "unknown");
  EXPECT_TRUE(j["triage_reasons"].is_array());
}

TEST(SessionJson, OptionalsSitInTheirPlaces) {
  SessionRecord s;
  s.directory = "/w";
  s.cluster_id = "c1";
  s.digest = SessionDigest{};
  s.parent_session_id = "claude:parent";
  s.triage_bucket = TriageBucket::high_value;
  s.outcome = SessionOutcome::recovered;
  const auto keys = keys_of(to_json(s));
  // The 31 fixed keys plus four optional ones. It must stop the test on failure, because keys[34]
  // is read below.
  ASSERT_EQ(keys.size(), 35u);
  EXPECT_EQ(keys[3], "directory");
  // The bare position of clean_goal is 13; directory pushes it to 14, and cluster_id then takes
  // that place, right after triage_reasons.
  EXPECT_EQ(keys[14], "cluster_id");
  // digest comes between outcome and updated_at_ms: two optional keys are already ahead of it, so
  // it lands at 15 + 2 = 17.
  EXPECT_EQ(keys[17], "digest");
  EXPECT_EQ(keys[34], "parent_session_id");
  const Json j = to_json(s);
  EXPECT_EQ(j["triage_bucket"], "high_value");
  EXPECT_EQ(j["outcome"], "recovered");
}

TEST(SessionJson, NonFiniteNumbersBecomeNull) {
  SessionRecord s;
  // JSON has no spelling for NaN or infinity, so both must turn into null for the output to stay
  // readable.
  s.triage_score = std::numeric_limits<double>::quiet_NaN();
  s.verdict_confidence = std::numeric_limits<double>::infinity();
  const Json j = to_json(s);
  EXPECT_TRUE(j["triage_score"].is_null());
  EXPECT_TRUE(j["verdict_confidence"].is_null());
  // Checks the written text too, not just the value held in memory.
  EXPECT_NE(dump_compact(j).find("\"triage_score\":null"), std::string::npos);
  s.triage_score = 0.75;
  EXPECT_EQ(to_json(s)["triage_score"], 0.75);
}

TEST(EventJson, AbsentToolOriginAndExternalRefAreLeftOut) {
  EventCore e;
  e.event_id = "e1";
  e.kind = EventKind::tool_result;
  e.pointer = {"/logs/a.jsonl", 10, 20, std::nullopt};
  // The whole text is compared, so this also pins that empty strings such as session_id and
  // short_summary are still written, while the unset tool_name, user_origin and external_ref are
  // not.
  EXPECT_EQ(dump_compact(to_json(e)),
            R"({"event_id":"e1","session_id":"","agent_id":"","dotted_order":"","seq":0,"ts_ms":0,)"
            R"("kind":"tool_result","is_error":false,"short_summary":"",)"
            R"("pointer":{"source_path":"/logs/a.jsonl","byte_offset":10,"byte_len":20}})");
  e.tool_name = "Bash";
  e.user_origin = "typed";
  e.pointer.external_ref = "opencode:part:1";
  // The largest 64-bit value fits neither a signed integer nor, exactly, a double, so it shows
  // that offsets stay unsigned all the way.
  e.pointer.byte_offset = std::numeric_limits<uint64_t>::max();
  const Json j = to_json(e);
  const auto keys = keys_of(j);
  // Directly after kind, which is key 6.
  EXPECT_EQ(keys[7], "tool_name");
  EXPECT_EQ(keys.back(), "user_origin");
  EXPECT_EQ(keys_of(j["pointer"]).back(), "external_ref");
  EXPECT_EQ(j["pointer"]["byte_offset"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
}

TEST(CardJson, ScopeKeyOnlyWhenNonEmptyBetweenWorkstreamAndEvidence) {
  PlaybookCard c;
  c.card_id = "id";
  auto keys = keys_of(to_json(c));
  // An empty scope_key counts as absent; unlike the optional fields it is a plain string, so its
  // key depends on emptiness.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "scope_key"), 0);
  EXPECT_EQ(keys.size(), 15u);  // no supersedes, author, workstream, scope
  EXPECT_EQ(to_json(c)["visibility"], "private");

  c.workstream = "infra";
  c.scope_key = "repo:x";
  c.supersedes_id = "old";
  c.author_ref = "me";
  keys = keys_of(to_json(c));
  // 15 keys plus supersedes_id, author_ref, workstream and scope_key.
  ASSERT_EQ(keys.size(), 19u);
  const auto at = std::find(keys.begin(), keys.end(), "scope_key") - keys.begin();
  EXPECT_EQ(keys[at - 1], "workstream");
  EXPECT_EQ(keys[at + 1], "evidence_count");
  EXPECT_EQ(keys[3], "supersedes_id");
  EXPECT_EQ(keys[7], "author_ref");
  EXPECT_EQ(keys_of(to_json(c)["body"]),
            (std::vector<std::string>{"title", "when_to_use", "do_this", "avoid", "dont_use_when"}));
}

TEST(EnumTexts, RoundTripAndPrivateIsPlain) {
  // The enumerator carries an underscore because private is a C++ keyword; the text form must not
  // show it.
  EXPECT_EQ(to_string(CardVisibility::private_), "private");
  EXPECT_EQ(card_visibility_from("private"), CardVisibility::private_);
  EXPECT_EQ(card_visibility_from("private_"), std::nullopt);
  EXPECT_EQ(to_string(EventKind::tool_call), "tool_call");
  EXPECT_EQ(event_kind_from("tool_call"), EventKind::tool_call);
  // Parsing is exact and case-sensitive, and unknown text gives nullopt instead of some default
  // value.
  EXPECT_EQ(event_kind_from("Tool_call"), std::nullopt);
  EXPECT_EQ(to_string(ScoreSource::peer_verified), "peer_verified");
  EXPECT_EQ(score_source_from("local_llm"), ScoreSource::local_llm);
  EXPECT_EQ(to_string(CardStatus::archived), "archived");
  EXPECT_EQ(card_status_from(""), std::nullopt);
  EXPECT_EQ(session_outcome_from("unresolved"), SessionOutcome::unresolved);
  EXPECT_EQ(triage_bucket_from("high_value"), TriageBucket::high_value);
  EXPECT_EQ(card_origin_from("community"), CardOrigin::community);
}

TEST(EvidenceAndAiTextJson, OptionalsLeftOut) {
  PlaybookEvidence ev{"c", "s", std::nullopt, std::nullopt, ""};
  EXPECT_EQ(dump_compact(to_json(ev)), R"({"card_id":"c","session_id":"s","quote_excerpt":""})");
  ev.event_id = "e";
  // Zero is a real sequence number: the key depends on whether the optional is set, not on its
  // value being non-zero.
  ev.event_seq = 0;
  EXPECT_EQ(dump_compact(to_json(ev)),
            R"({"card_id":"c","session_id":"s","event_id":"e","event_seq":0,"quote_excerpt":""})");

  // A text that was never generated writes its status alone, with no empty or null companions.
  EXPECT_EQ(dump_compact(to_json(AiText::not_generated())), R"({"status":"not_generated"})");
  AiText t{"ok", "text", 5, "claude_cli", std::nullopt};
  EXPECT_EQ(dump_compact(to_json(t)),
            R"({"status":"ok","text":"text","generated_at_ms":5,"provider":"claude_cli"})");
}

// ---- session digest -------------------------------------------------------------

TEST(DigestJson, AlwaysSevenKeysCompactAndUnescapedText) {
  // No digest field is optional, so even an empty digest writes every key, with empty strings, an
  // empty array and zeros.
  EXPECT_EQ(dump_compact(to_json(SessionDigest{})),
            R"({"goal":"","summary":"","key_turning_point":"","errors_and_fixes":[],)"
            R"("workstream_label":"","user_corrections":0,"tool_errors":0})");
  SessionDigest d;
  d.goal = "修复登录";
  d.summary = "a\tb\x01";
  // Three states of event_seq: unset leaves the key out, while 0 and a negative number are both
  // written.
  d.errors_and_fixes = {{"boom", "retry", std::nullopt}, {"x", "y", 0}, {"n", "m", -4}};
  EXPECT_EQ(dump_compact(to_json(d)),
            R"({"goal":"修复登录","summary":"a\tb\u0001","key_turning_point":"",)"
            R"("errors_and_fixes":[{"error_signal":"boom","fix_action":"retry"},)"
            R"({"error_signal":"x","fix_action":"y","event_seq":0},)"
            R"({"error_signal":"n","fix_action":"m","event_seq":-4}],)"
            R"("workstream_label":"","user_corrections":0,"tool_errors":0})");
}

TEST(DigestJson, ReadsBackWhatItWrites) {
  // The last count is 2^32 - 1, the highest an unsigned 32-bit field can hold.
  SessionDigest d{"g", "s", "k", {{"e", "f", 12}, {"e2", "f2", std::nullopt}}, "w", 3, 4294967295u};
  const auto back = session_digest_from_json(dump_compact(to_json(d)));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->goal, "g");
  EXPECT_EQ(back->key_turning_point, "k");
  // Stops before the two entries are indexed.
  ASSERT_EQ(back->errors_and_fixes.size(), 2u);
  EXPECT_EQ(back->errors_and_fixes[0].event_seq, 12);
  EXPECT_EQ(back->errors_and_fixes[1].event_seq, std::nullopt);
  EXPECT_EQ(back->user_corrections, 3u);
  EXPECT_EQ(back->tool_errors, 4294967295u);
}

TEST(DigestJson, MissingOptionalKeysDefaultAndUnknownKeysAreSkipped) {
  // Keys may come in any order, white space around the document is fine, and a null event_seq
  // reads like a missing one. The unknown keys sit at both levels, one of them with nested
  // content.
  const auto d = session_digest_from_json(
      R"(  {"summary":"s","extra":{"deep":[1,2]},"goal":"g",)"
      R"("errors_and_fixes":[{"fix_action":"f","error_signal":"e","event_seq":null,"x":1}]} )"
      "\n");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->goal, "g");
  EXPECT_EQ(d->key_turning_point, "");
  EXPECT_EQ(d->workstream_label, "");
  EXPECT_EQ(d->user_corrections, 0u);
  EXPECT_EQ(d->tool_errors, 0u);
  ASSERT_EQ(d->errors_and_fixes.size(), 1u);
  EXPECT_EQ(d->errors_and_fixes[0].event_seq, std::nullopt);
}

TEST(DigestJson, UnreadableDocuments) {
  struct Case {
    const char* name;
    const char* text;
    const char* message_part;
  };
  // Each text breaks one rule, and message_part must occur somewhere in the error. 4294967296 is
  // one past the largest count. A second value after the object is refused, as is a repeated key,
  // which would otherwise leave open which value wins. Null is refused for workstream_label,
  // although event_seq accepts it.
  const Case cases[] = {
      {"missing summary", R"({"goal":"g"})", "missing field `summary`"},
      {"negative count", R"({"goal":"g","summary":"s","tool_errors":-1})", "`tool_errors`"},
      {"count past u32", R"({"goal":"g","summary":"s","user_corrections":4294967296})", "out of range"},
      {"fractional count", R"({"goal":"g","summary":"s","tool_errors":1.5})", "expected an integer"},
      {"second value", R"({"goal":"g","summary":"s"} {})", "trailing characters"},
      {"repeated key", R"({"goal":"g","summary":"s","goal":"h"})", "duplicate field `goal`"},
      {"repeated key in entry", R"({"goal":"g","summary":"s","errors_and_fixes":[{"error_signal":"a","fix_action":"b","fix_action":"c"}]})",
       "duplicate field `fix_action`"},
      {"goal not a string", R"({"goal":1,"summary":"s"})", "invalid type for `goal`: expected a string"},
      {"null text", R"({"goal":"g","summary":"s","workstream_label":null})", "`workstream_label`"},
      {"entry without fix", R"({"goal":"g","summary":"s","errors_and_fixes":[{"error_signal":"a"}]})",
       "missing field `fix_action`"},
      {"fixes not an array", R"({"goal":"g","summary":"s","errors_and_fixes":{}})", "`errors_and_fixes`"},
      {"not an object", R"(["g","s"])", "expected an object"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    const auto d = session_digest_from_json(c.text);
    // Must stop here: reading error() from a result that holds a value is undefined behaviour.
    ASSERT_FALSE(d.has_value()) << c.name;
    // The "empty text" case has an empty message_part, which is found in any string, so that row
    // checks only that reading fails.
    EXPECT_NE(d.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << d.error().message;
  }
}

// ---- identifiers, time, hashes ------------------------------------------------------

TEST(CanonicalUuid, OnlyLowerCaseHyphenatedForm) {
  // The all-zero and all-f rows show that version and variant digits are not looked at, only the
  // shape. In the row with "8a9b0-c1d2" the length is still 36, but the last hyphen sits at index
  // 24 instead of 23, so length alone is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5B", false},
      {"{0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b}", false},
      {"0190a6b21c3d7e4f8a9b0c1d2e3f4a5b", false},
      {"urn:uuid:0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b", false},
      {"0190a6b2-1c3d-7e4f-8a9b0-c1d2e3f4a5b", false},
      {"0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5g", false},
      {"0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(canonical_uuid(text), want) << text;
}

TEST(NewId, IsCanonicalVersion7WithTimestamp) {
  // The two clock readings enclose the call, so the time inside the id must fall between them.
  const int64_t before = now_ms();
  const std::string id = new_id();
  const int64_t after = now_ms();
  ASSERT_TRUE(canonical_uuid(id)) << id;
  // Index 14 is the first digit of the third group, which holds the UUID version.
  EXPECT_EQ(id[14], '7');
  // The variant bits are binary 10, so the first digit of the fourth group can only be 8, 9, a or
  // b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  // The first 48 bits are the milliseconds: eight hex digits, a skipped hyphen, then four more. An
  // id starting 0190a6b2-1c3d gives 0x0190a6b21c3d.
  const int64_t ms = std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after + 1);  // a counter overflow may carry one millisecond
}

TEST(NewId, UniqueAcrossThreadsAndIncreasingWithinEach) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  // Sized before any thread starts, so each thread fills its own element without a lock and the
  // outer vector never moves.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      ids[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(new_id());
    });
  // The lists may be read only after every writer has finished.
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& seq : ids) {
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));
    // is_sorted accepts equal neighbours, so this second check makes the order strict. Comparing
    // as text works because the ids have fixed width and lower-case digits.
    EXPECT_EQ(std::adjacent_find(seq.begin(), seq.end()), seq.end());
    all.insert(seq.begin(), seq.end());
  }
  // Each list is already free of repeats, so a total below 10000 would mean that two threads
  // produced the same id.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(NowMs, IsCurrentEpochMilliseconds) {
  const int64_t t = now_ms();
  // A clock counting seconds would give about 1.7 billion and fail by a factor of a thousand.
  EXPECT_GT(t, 1'700'000'000'000);  // after 2023
  EXPECT_LE(t, now_ms());
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is given explicitly because a view made from the bare literal would end at the NUL
  // and hash the empty string instead.
  EXPECT_EQ(sha256_hex(std::string_view("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

// ---- cards -------------------------------------------------------------------------------

PlaybookBody body(std::string a, std::string b, std::string c, std::string d, std::string e) {
  // The arguments follow the field order: title, when to use, do this, avoid, when not to use.
  return PlaybookBody{std::move(a), std::move(b), std::move(c), std::move(d), std::move(e)};
}

TEST(ContentHash, TrimInvariantButFieldSensitive) {
  const auto base = body("Title", "when", "do", "avoid", "dont");
  const std::string h = base.content_hash();
  // 24 hex digits are the first 96 bits of the digest.
  EXPECT_EQ(h.size(), 24u);
  // Spells out the recipe: the trimmed fields joined by line feeds, with none at the end. Changing
  // any part of it changes the hash of existing cards.
  EXPECT_EQ(h, sha256_hex("Title\nwhen\ndo\navoid\ndont").substr(0, 24));
  // U+3000 and U+00A0 are white space too.
  EXPECT_EQ(body("  Title\t", "\nwhen", "do\u3000", "\u00a0avoid", "dont \r\n").content_hash(), h);
  // White space inside a field still counts; only the ends are trimmed.
  EXPECT_NE(body("Ti tle", "when", "do", "avoid", "dont").content_hash(), h);
  // Swapped fields must differ, which holds because the order is part of the hashed text.
  EXPECT_NE(body("when", "Title", "do", "avoid", "dont").content_hash(), h);
  EXPECT_NE(body("Title", "when", "do", "avoid", "").content_hash(), h);
}

TEST(ContentHash, EmptyBodyIsHashOfFourLineFeeds) {
  // Five empty fields still have four separators between them, so the input is never the empty
  // string.
  EXPECT_EQ(PlaybookBody{}.content_hash(), sha256_hex("\n\n\n\n").substr(0, 24));
  EXPECT_EQ(body(" ", "\t", "", "\u3000", "\n").content_hash(), sha256_hex("\n\n\n\n").substr(0, 24));
}

TEST(PromptSnippet, FiveTrimmedLinesWithoutTrailingFeed) {
  // An empty field keeps its line and label: the last argument trims to nothing, and the text ends
  // right after the colon.
  EXPECT_EQ(body(" 先跑测试 ", "改动前", "跑 make test", "跳过失败", "\n").to_prompt_snippet(),
            "【先跑测试】\n- 适用：改动前\n- 做法：跑 make test\n- 避坑：跳过失败\n- 别乱用：");
}

TEST(NewLocalCandidate, FillsEveryFieldAndIdsIncrease) {
  // The title has outer spaces so the checks below can tell the kept body from the trimmed text
  // used for the hash.
  const auto b = body(" t ", "w", "d", "a", "n");
  const PlaybookCard c1 = PlaybookCard::new_local_candidate(b, std::string("infra"));
  const PlaybookCard c2 = PlaybookCard::new_local_candidate(b, std::nullopt);
  EXPECT_TRUE(canonical_uuid(c1.card_id));
  // Cards made one after the other sort by id in order of creation, even within the same
  // millisecond.
  EXPECT_LT(c1.card_id, c2.card_id);
  EXPECT_EQ(c1.version, 1);
  EXPECT_EQ(c1.content_hash, b.content_hash());
  EXPECT_EQ(c1.body.title, " t ");  // body kept as given
  EXPECT_EQ(c1.workstream, "infra");
  EXPECT_EQ(c2.workstream, std::nullopt);
  EXPECT_EQ(c1.origin, CardOrigin::local);
  EXPECT_EQ(c1.collection_id, "local");
  EXPECT_EQ(c1.visibility, CardVisibility::private_);
  EXPECT_EQ(c1.status, CardStatus::candidate);
  // A new card starts with one piece of evidence, whereas its reuse counters start at zero.
  EXPECT_EQ(c1.evidence_count, 1);
  EXPECT_EQ(c1.reuse_count + c1.no_rework_count + c1.peer_reuse_count + c1.peer_no_rework_count, 0);
  EXPECT_FALSE(c1.supersedes_id || c1.author_ref);
  EXPECT_TRUE(c1.scope_key.empty());
  // Both stamps must be equal, which two separate clock readings could not promise.
  EXPECT_EQ(c1.created_at_ms, c1.updated_at_ms);
  EXPECT_GT(c1.created_at_ms, 0);
}

}  // namespace
