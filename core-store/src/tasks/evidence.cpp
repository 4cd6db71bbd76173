/*
 * Converts evidence reviews and their parts to and from JSON. Decoding parses the text strictly,
 * then a reader for the wanted type checks the members and builds the value, with the review
 * reader relying on those for points, cards and references. The first error stops the decoding,
 * and `located` turns its message into one with a line and column. The writers build ordered JSON,
 * so their assignment order is the key order.
 */
#include "core_store/tasks/evidence.hpp"

#include <regex>

#include "core_model/json.hpp"
#include "core_model/try.hpp"
#include "docs/strict.hpp"

namespace core_store::tasks {

namespace {

using docs::Json;
using docs::JsonError;
using docs::Read;

// `session_id` and `quote` are required. For `event_id` and `event_seq`, null means the same as a
// missing member, while another value of the wrong type is an error.
Read<EvidenceRef> ref_from(const Json& v) {
  QM_TRY(docs::object_of(v, "EvidenceRef"));
  EvidenceRef r;
  QM_ASSIGN_OR_RETURN(auto sid, docs::required_member(v, "session_id", docs::string_of));
  r.session_id = std::move(sid);
  if (const Json* m = docs::member(v, "event_id"); m && !m->is_null()) {
    QM_ASSIGN_OR_RETURN(auto s, docs::string_of(*m, "event_id"));
    r.event_id = std::move(s);
  }
  if (const Json* m = docs::member(v, "event_seq"); m && !m->is_null()) {
    QM_ASSIGN_OR_RETURN(auto s, docs::i64_of(*m, "event_seq"));
    r.event_seq = s;
  }
  QM_ASSIGN_OR_RETURN(auto q, docs::required_member(v, "quote", docs::string_of));
  r.quote = std::move(q);
  return r;
}

// A missing key gives an empty list, but a member that is present must pass `array_of`, and one
// bad item fails the whole list.
Read<std::vector<EvidenceRef>> refs_from(const Json& obj, std::string_view key) {
  std::vector<EvidenceRef> out;
  const Json* m = docs::member(obj, key);
  if (!m) return out;
  QM_ASSIGN_OR_RETURN(auto arr, docs::array_of(*m, key));
  for (const auto& item : *arr) {
    QM_ASSIGN_OR_RETURN(auto r, ref_from(item));
    out.push_back(std::move(r));
  }
  return out;
}

Read<CitedPoint> point_from(const Json& v) {
  QM_TRY(docs::object_of(v, "CitedPoint"));
  QM_ASSIGN_OR_RETURN(auto text, docs::required_member(v, "text", docs::string_of));
  QM_ASSIGN_OR_RETURN(auto refs, refs_from(v, "refs"));
  return CitedPoint{std::move(text), std::move(refs)};
}

// The five texts are required and `workstream` may be missing or null. `saved` is not read, so a
// value written by `to_json` does not come back.
Read<EvidenceCandidateCard> card_from(const Json& v) {
  QM_TRY(docs::object_of(v, "EvidenceCandidateCard"));
  EvidenceCandidateCard c;
  // Pairs each key with the field it fills. The order of the table decides which error is reported
  // when several members are bad.
  const std::array<std::pair<std::string_view, std::string*>, 5> texts{{{"title", &c.title},
                                                                        {"when_to_use", &c.when_to_use},
                                                                        {"do_this", &c.do_this},
                                                                        {"avoid", &c.avoid},
                                                                        {"dont_use_when", &c.dont_use_when}}};
  for (const auto& [key, field] : texts) {
    QM_ASSIGN_OR_RETURN(auto s, docs::required_member(v, key, docs::string_of));
    *field = std::move(s);
  }
  if (const Json* m = docs::member(v, "workstream"); m && !m->is_null()) {
    QM_ASSIGN_OR_RETURN(auto s, docs::string_of(*m, "workstream"));
    c.workstream = std::move(s);
  }
  QM_ASSIGN_OR_RETURN(auto ev, refs_from(v, "evidence"));
  c.evidence = std::move(ev);
  return c;
}

// Applies `read` to each item of an optional array, with the same rules as `refs_from`: a missing
// key is an empty list, and the first failing item ends the reading.
template <class T, class F>
Read<std::vector<T>> list_from(const Json& obj, std::string_view key, F read) {
  std::vector<T> out;
  const Json* m = docs::member(obj, key);
  if (!m) return out;
  QM_ASSIGN_OR_RETURN(auto arr, docs::array_of(*m, key));
  for (const auto& item : *arr) {
    QM_ASSIGN_OR_RETURN(auto r, read(item));
    out.push_back(std::move(r));
  }
  return out;
}

Read<EvidenceTaskReview> review_from(const Json& v) {
  QM_TRY(docs::object_of(v, "EvidenceTaskReview"));
  EvidenceTaskReview r;
  // Type errors of present members come first (in reading order), then the
  // first missing required key in table order.
  const std::array<std::pair<std::string_view, std::string*>, 4> required_texts{
      {{"task_id", &r.task_id}, {"task_name", &r.task_name}, {"provider", &r.provider}, {"input_hash", &r.input_hash}}};
  // A missing key is passed over for now and reported by the second loop over the same table.
  for (const auto& [key, field] : required_texts) {
    if (const Json* m = docs::member(v, key)) {
      QM_ASSIGN_OR_RETURN(auto s, docs::string_of(*m, key));
      *field = std::move(s);
    }
  }
  // Both flags are optional and keep their defaults when missing.
  for (auto [key, field] : {std::pair<std::string_view, bool*>{"cached", &r.cached}, {"stale", &r.stale}}) {
    if (const Json* m = docs::member(v, key)) {
      QM_ASSIGN_OR_RETURN(auto b, docs::bool_of(*m, key));
      *field = b;
    }
  }
  QM_ASSIGN_OR_RETURN(auto good, list_from<CitedPoint>(v, "good_points", point_from));
  r.good_points = std::move(good);
  QM_ASSIGN_OR_RETURN(auto bad, list_from<CitedPoint>(v, "bad_points", point_from));
  r.bad_points = std::move(bad);
  QM_ASSIGN_OR_RETURN(auto takeaways, list_from<std::string>(v, "human_takeaways", [](const Json& j) {
                        return docs::string_of(j, "human_takeaways");
                      }));
  r.human_takeaways = std::move(takeaways);
  if (const Json* m = docs::member(v, "human_prompt_upgrade")) {
    QM_ASSIGN_OR_RETURN(auto s, docs::string_of(*m, "human_prompt_upgrade"));
    r.human_prompt_upgrade = std::move(s);
  }
  QM_ASSIGN_OR_RETURN(auto cards, list_from<EvidenceCandidateCard>(v, "candidate_cards", card_from));
  r.candidate_cards = std::move(cards);
  // The pointer is kept so that a missing timestamp can be reported after the missing texts.
  const Json* updated = docs::member(v, "updated_at_ms");
  if (updated) {
    QM_ASSIGN_OR_RETURN(auto t, docs::i64_of(*updated, "updated_at_ms"));
    r.updated_at_ms = t;
  }
  // With `task_id` missing and a number as `provider`, the error is about `provider`, because its
  // type was checked earlier. A key missing inside a nested point or card also comes before these.
  for (const auto& [key, field] : required_texts) {
    if (!docs::member(v, key)) return std::unexpected(docs::missing(key));
  }
  if (!updated) return std::unexpected(docs::missing("updated_at_ms"));
  return r;
}

// 1-based line and column of byte `offset` of `text`.
std::pair<std::size_t, std::size_t> line_col(std::string_view text, std::size_t offset) {
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// Adds a position to an error message. A position named in the message is used as it is, a
// trailing-characters offset is converted, and any other error, such as a missing key, is placed
// at the last byte that is not whitespace.
EvidenceDecodeError located(std::string_view text, std::string message) {
  // The parser's own messages carry the position; otherwise reading stopped
  // at the end of the document.
  static const std::regex kAt(R"(at line (\d+), column (\d+))");
  static const std::regex kOffset(R"(trailing characters at offset (\d+))");
  std::smatch m;
  if (std::regex_search(message, m, kAt)) {
    // `message` is copied here and not moved, because the matches in `m` still point into it.
    return {message, std::stoul(m[1].str()), std::stoul(m[2].str())};
  }
  std::size_t end = text.size();
  // One is added because `line_col` stops before its offset and the offending byte should count:
  // for `{} x` a reported offset of 3 becomes 4, which gives column 4.
  if (std::regex_search(message, m, kOffset)) end = std::stoul(m[1].str()) + 1;
  else
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t'))
      --end;
  auto [line, col] = line_col(text, end);
  return {std::move(message), line, col};
}

}  // namespace

// Unset optional fields are left out, not written as null; `ref_from` accepts both forms.
nlohmann::ordered_json to_json(const EvidenceRef& v) {
  Json j;
  j["session_id"] = v.session_id;
  if (v.event_id) j["event_id"] = *v.event_id;
  if (v.event_seq) j["event_seq"] = *v.event_seq;
  j["quote"] = v.quote;
  return j;
}

nlohmann::ordered_json to_json(const CitedPoint& v) {
  Json refs = Json::array();
  for (const auto& r : v.refs) refs.push_back(to_json(r));
  Json j;
  j["text"] = v.text;
  j["refs"] = std::move(refs);
  return j;
}

// `saved` appears only when a status has been filled in, so a card without a stored playbook has
// no such key.
nlohmann::ordered_json to_json(const EvidenceCandidateCard& v) {
  Json ev = Json::array();
  for (const auto& r : v.evidence) ev.push_back(to_json(r));
  Json j;
  if (!v.saved.empty()) j["saved"] = v.saved;
  j["title"] = v.title;
  j["when_to_use"] = v.when_to_use;
  j["do_this"] = v.do_this;
  j["avoid"] = v.avoid;
  j["dont_use_when"] = v.dont_use_when;
  if (v.workstream) j["workstream"] = *v.workstream;
  j["evidence"] = std::move(ev);
  return j;
}

// Writes every key the reader requires, and the lists even when they are empty.
nlohmann::ordered_json to_json(const EvidenceTaskReview& v) {
  const auto points = [](const std::vector<CitedPoint>& ps) {
    Json a = Json::array();
    for (const auto& p : ps) a.push_back(to_json(p));
    return a;
  };
  Json cards = Json::array();
  for (const auto& c : v.candidate_cards) cards.push_back(to_json(c));
  Json j;
  j["task_id"] = v.task_id;
  j["task_name"] = v.task_name;
  j["provider"] = v.provider;
  j["input_hash"] = v.input_hash;
  j["cached"] = v.cached;
  j["stale"] = v.stale;
  j["good_points"] = points(v.good_points);
  j["bad_points"] = points(v.bad_points);
  j["human_takeaways"] = v.human_takeaways;
  j["human_prompt_upgrade"] = v.human_prompt_upgrade;
  j["candidate_cards"] = std::move(cards);
  j["updated_at_ms"] = v.updated_at_ms;
  return j;
}

std::string to_json_text(const EvidenceTaskReview& review) { return core_model::json::dump_compact(to_json(review)); }

// Returns either a complete review or an error with its position; a partly read review is not
// handed out.
std::expected<EvidenceTaskReview, EvidenceDecodeError> evidence_task_review_from_json(std::string_view text) {
  auto doc = core_model::json::parse_strict(text);
  if (!doc) return std::unexpected(located(text, doc.error().message));
  auto r = review_from(*doc);
  if (!r) return std::unexpected(located(text, r.error().message));
  return std::move(*r);
}

namespace {
// Parses and reads one document for the smaller types, with the same steps and error positions as
// the review decoder above. `read` gets the root value and must return a result holding a `T`.
template <class T, class F>
std::expected<T, EvidenceDecodeError> read_document(std::string_view text, F read) {
  auto doc = core_model::json::parse_strict(text);
  if (!doc) return std::unexpected(located(text, doc.error().message));
  auto r = read(*doc);
  if (!r) return std::unexpected(located(text, r.error().message));
  return std::move(*r);
}
}  // namespace

std::expected<EvidenceRef, EvidenceDecodeError> evidence_ref_from_json(std::string_view text) {
  return read_document<EvidenceRef>(text, ref_from);
}
std::expected<CitedPoint, EvidenceDecodeError> cited_point_from_json(std::string_view text) {
  return read_document<CitedPoint>(text, point_from);
}
std::expected<EvidenceCandidateCard, EvidenceDecodeError> evidence_candidate_card_from_json(std::string_view text) {
  return read_document<EvidenceCandidateCard>(text, card_from);
}

nlohmann::ordered_json to_json(const FeatureStatRow& v) {
  Json j;
  j["feature"] = v.feature;
  j["smooth_pct"] = v.smooth_pct;
  j["failed_pct"] = v.failed_pct;
  j["sample_smooth"] = v.sample_smooth;
  j["sample_failed"] = v.sample_failed;
  j["success_label"] = v.success_label;
  j["failed_label"] = v.failed_label;
  return j;
}

// `tool_name` is left out when unset, while the other keys are written in each case.
nlohmann::ordered_json to_json(const EvidenceEventSample& v) {
  Json j;
  j["event_id"] = v.event_id;
  j["event_seq"] = v.event_seq;
  j["kind"] = v.kind;
  if (v.tool_name) j["tool_name"] = *v.tool_name;
  j["is_error"] = v.is_error;
  j["role_hint"] = v.role_hint;
  j["text"] = v.text;
  return j;
}

// The two lists are written as real arrays here, unlike in the card table, where they are stored
// as JSON text.
nlohmann::ordered_json to_json(const AiTaskCardRecord& v) {
  Json j;
  j["card_id"] = v.card_id;
  j["title"] = v.title;
  j["summary"] = v.summary;
  j["role_id"] = v.role_id;
  j["status"] = v.status;
  j["source_folders"] = v.source_folders;
  j["session_ids"] = v.session_ids;
  j["latest_deliverable"] = v.latest_deliverable;
  j["provider"] = v.provider;
  j["window_days"] = v.window_days;
  j["sort_order"] = v.sort_order;
  j["updated_at_ms"] = v.updated_at_ms;
  return j;
}

}  // namespace core_store::tasks
