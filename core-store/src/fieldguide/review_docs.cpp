/*
 * Converts the JSON documents kept with a review case, its rule slots and its facts, to and from
 * typed values. Reading is strict and stops at the first error, which travels up through the
 * nested readers, so a caller gets a whole document or none. The writers emit the key names that
 * the readers look up, so a written document can be read again. Facts enter from the database
 * through facts_from_column, which keeps "no facts stored" apart from "facts that do not read".
 */
#include "core_store/fieldguide/review_docs.hpp"

#include <array>

#include <fmt/format.h>

#include <sqlite3.h>

#include "docs/strict.hpp"

namespace core_store::fieldguide {

namespace {

using docs::Json;
using docs::JsonError;
using docs::Read;

// These tables give the stored spelling of the enums, and to_string indexes them by enumerator
// value. Their order must therefore follow the enum declarations; swapping two entries would
// change the meaning of stored documents.
constexpr std::array<std::string_view, 4> kOutcomes{"success", "recovered", "failed", "unverified"};
constexpr std::array<std::string_view, 7> kRoles{"user", "assistant", "tool", "observation", "passed", "error", "context"};
constexpr std::array<std::string_view, 4> kClaims{"result", "did_well", "did_wrong", "rule"};

// The seven members are required, and the first that is missing or of the wrong kind ends the read
// with its error.
Read<ReviewEvidence> evidence_from(const Json& v) {
  auto obj = docs::object_of(v, "ReviewEvidence");
  if (!obj) return std::unexpected(obj.error());
  ReviewEvidence e;
  auto sid = docs::required_member(v, "session_id", docs::string_of);
  if (!sid) return std::unexpected(sid.error());
  auto eid = docs::required_member(v, "event_id", docs::string_of);
  if (!eid) return std::unexpected(eid.error());
  auto seq = docs::required_member(v, "event_seq", docs::i64_of);
  if (!seq) return std::unexpected(seq.error());
  auto ts = docs::required_member(v, "ts_ms", docs::i64_of);
  if (!ts) return std::unexpected(ts.error());
  auto role = docs::required_member(
      v, "role", [](const Json& m, std::string_view k) { return docs::enum_of<ReviewRole>(m, k, kRoles); });
  if (!role) return std::unexpected(role.error());
  auto text = docs::required_member(v, "text", docs::string_of);
  if (!text) return std::unexpected(text.error());
  auto claims = docs::required_member(v, "claims", docs::array_of);
  if (!claims) return std::unexpected(claims.error());
  // One unknown claim word rejects the whole evidence item, while an empty array is accepted.
  for (const auto& c : **claims) {
    auto cl = docs::enum_of<ReviewClaim>(c, "claims", kClaims);
    if (!cl) return std::unexpected(cl.error());
    e.claims.push_back(*cl);
  }
  e.session_id = std::move(*sid);
  e.event_id = std::move(*eid);
  e.event_seq = *seq;
  e.ts_ms = *ts;
  e.role = *role;
  e.text = std::move(*text);
  return e;
}

// Parallel to kRoles, one label per role. The last is empty because display_line returns the text
// of a context item before it looks up a label.
constexpr std::array<std::string_view, 7> kRoleLabels{"用户", "助手陈述", "操作", "工具返回", "检查通过", "工具报错", ""};

}  // namespace

// Puts the role's label before the text: role passed with text "12 ok" gives "检查通过 · 12 ok". A
// context item is shown as bare text.
std::string ReviewEvidence::display_line() const {
  if (role == ReviewRole::context) return text;
  std::string out(kRoleLabels[static_cast<std::size_t>(role)]);
  out += " · ";
  out += text;
  return out;
}

namespace {

// A point needs both its text and its evidence; a point without evidence is an error, not a partly
// filled value.
Read<ReviewPoint> point_from(const Json& v) {
  auto obj = docs::object_of(v, "ReviewPoint");
  if (!obj) return std::unexpected(obj.error());
  const Json* text = docs::member(v, "text");
  if (!text) return std::unexpected(docs::missing("text"));
  auto t = docs::string_of(*text, "text");
  if (!t) return std::unexpected(t.error());
  const Json* ev = docs::member(v, "evidence");
  if (!ev) return std::unexpected(docs::missing("evidence"));
  auto e = evidence_from(*ev);
  if (!e) return std::unexpected(e.error());
  return ReviewPoint{std::move(*t), std::move(*e)};
}

// Writes the seven members that evidence_from requires. Enums go out as words, so stored documents
// do not depend on enumerator numbers.
Json evidence_json(const ReviewEvidence& e) {
  Json claims = Json::array();
  for (auto c : e.claims) claims.push_back(to_string(c));
  Json j;
  j["session_id"] = e.session_id;
  j["event_id"] = e.event_id;
  j["event_seq"] = e.event_seq;
  j["ts_ms"] = e.ts_ms;
  j["role"] = to_string(e.role);
  j["text"] = e.text;
  j["claims"] = std::move(claims);
  return j;
}

Json point_json(const ReviewPoint& p) {
  Json j;
  j["text"] = p.text;
  j["evidence"] = evidence_json(p.evidence);
  return j;
}

}  // namespace

std::string_view to_string(ReviewOutcome v) { return kOutcomes[static_cast<std::size_t>(v)]; }
std::string_view to_string(ReviewRole v) { return kRoles[static_cast<std::size_t>(v)]; }
std::string_view to_string(ReviewClaim v) { return kClaims[static_cast<std::size_t>(v)]; }

// Accepts two shapes. An object is read by key; an array is read by position in the order when,
// do, avoid, except, so ["a","b"] sets when to "a" and do to "b" and leaves the other two empty.
std::expected<ReviewRuleSlots, JsonError> ReviewRuleSlots::from_json(std::string_view text) {
  auto doc = core_model::json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  ReviewRuleSlots s;
  // One table drives both shapes: its order gives the array positions and its keys the object
  // members. The pointers refer to the local s, which outlives their use.
  const std::array<std::pair<std::string_view, std::string*>, 4> slots{
      {{"when", &s.when}, {"do", &s.do_}, {"avoid", &s.avoid}, {"except", &s.except}}};
  if (doc->is_array()) {
    // This bound also protects the indexing of slots in the loop below; shorter arrays, even empty
    // ones, are fine.
    if (doc->size() > slots.size())
      return std::unexpected(docs::fail("invalid length " + std::to_string(doc->size()) +
                                        ", expected at most 4 elements"));
    for (std::size_t i = 0; i < doc->size(); ++i) {
      auto v = docs::string_of((*doc)[i], slots[i].first);
      if (!v) return std::unexpected(v.error());
      *slots[i].second = std::move(*v);
    }
    return s;
  }
  auto obj = docs::object_of(*doc, "ReviewRuleSlots");
  if (!obj) return std::unexpected(obj.error());
  // Each key is optional, and an absent one leaves its slot empty. A present member that is not a
  // string fails the whole read.
  for (const auto& [key, field] : slots) {
    if (const Json* m = docs::member(*doc, key)) {
      auto v = docs::string_of(*m, key);
      if (!v) return std::unexpected(v.error());
      *field = std::move(*v);
    }
  }
  return s;
}

// Writes the object shape with the four keys present, even for empty slots.
std::string ReviewRuleSlots::to_json() const {
  Json j;
  j["when"] = when;
  j["do"] = do_;
  j["avoid"] = avoid;
  j["except"] = except;
  return core_model::json::dump_compact(j);
}

// outcome, result and evidence are required, decision and open_goals optional. A single bad item
// fails the whole document, and the callers then treat the case's facts as unreadable.
std::expected<ReviewFacts, JsonError> ReviewFacts::from_json(std::string_view text) {
  auto doc = core_model::json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  auto obj = docs::object_of(*doc, "ReviewFacts");
  if (!obj) return std::unexpected(obj.error());
  ReviewFacts f;
  const Json* outcome = docs::member(*doc, "outcome");
  if (!outcome) return std::unexpected(docs::missing("outcome"));
  auto o = docs::enum_of<ReviewOutcome>(*outcome, "outcome", kOutcomes);
  if (!o) return std::unexpected(o.error());
  f.outcome = *o;
  const Json* result = docs::member(*doc, "result");
  if (!result) return std::unexpected(docs::missing("result"));
  auto r = docs::string_of(*result, "result");
  if (!r) return std::unexpected(r.error());
  f.result = std::move(*r);
  const Json* evidence = docs::member(*doc, "evidence");
  if (!evidence) return std::unexpected(docs::missing("evidence"));
  auto ev = docs::array_of(*evidence, "evidence");
  if (!ev) return std::unexpected(ev.error());
  for (const auto& item : **ev) {
    auto e = evidence_from(item);
    if (!e) return std::unexpected(e.error());
    f.evidence.push_back(std::move(*e));
  }
  // An absent decision and an explicit null both mean that there is none.
  if (const Json* d = docs::member(*doc, "decision"); d && !d->is_null()) {
    auto p = point_from(*d);
    if (!p) return std::unexpected(p.error());
    f.decision = std::move(*p);
  }
  // Absence leaves the list empty, but unlike decision there is no test for null: a present value
  // goes straight to array_of.
  if (const Json* g = docs::member(*doc, "open_goals")) {
    auto goals = docs::array_of(*g, "open_goals");
    if (!goals) return std::unexpected(goals.error());
    for (const auto& item : **goals) {
      auto p = point_from(item);
      if (!p) return std::unexpected(p.error());
      f.open_goals.push_back(std::move(*p));
    }
  }
  return f;
}

// Leaves out decision when unset and open_goals when empty. from_json accepts their absence, so
// the facts read back with the same meaning.
std::string ReviewFacts::to_json() const {
  Json ev = Json::array();
  for (const auto& e : evidence) ev.push_back(evidence_json(e));
  Json j;
  j["outcome"] = to_string(outcome);
  j["result"] = result;
  j["evidence"] = std::move(ev);
  if (decision) j["decision"] = point_json(*decision);
  if (!open_goals.empty()) {
    Json goals = Json::array();
    for (const auto& p : open_goals) goals.push_back(point_json(p));
    j["open_goals"] = std::move(goals);
  }
  return core_model::json::dump_compact(j);
}

// Three outcomes: NULL gives success with no facts, readable text gives facts, and any other
// column type or text that does not parse gives an error. Callers rely on the difference: NULL is
// a normal case, while an error makes a listing skip the row and an upsert replace the case.
StoreResult<std::optional<ReviewFacts>> facts_from_column(const db::sqlite::Statement& row, int col) {
  const int type = row.column_type(col);
  if (type == SQLITE_NULL) return std::optional<ReviewFacts>{};
  // The type is tested first because SQLite columns can hold values of other types, and asking for
  // text would convert a number instead of reporting it.
  if (type != SQLITE_TEXT)
    return std::unexpected(StoreError::sqlite(fmt::format("invalid column type at index {}: facts_json", col),
                                              SQLITE_MISMATCH));
  auto facts = ReviewFacts::from_json(row.column_text(col));
  if (!facts)
    return std::unexpected(StoreError::sqlite(
        fmt::format("Conversion error from type Text at index: {}, {}", col, facts.error().message), SQLITE_MISMATCH));
  return std::optional<ReviewFacts>(std::move(*facts));
}

}  // namespace core_store::fieldguide
