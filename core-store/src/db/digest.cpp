#include "core_store/db/digest.hpp"

#include "core_model/json.hpp"
#include "core_model/try.hpp"

namespace core_store::db {

namespace cj = core_model::json;
using core_model::types::ErrorFixEntry;
using core_model::types::SessionDigest;

namespace {

template <class T>
using JsonResult = std::expected<T, cj::JsonError>;

// A key that may be missing; present keys must have the right type.
template <class T>
JsonResult<T> or_default(const cj::Json& obj, std::string_view key, T fallback) {
  if (!obj.contains(key)) return fallback;
  if (obj.at(key).is_null()) return std::unexpected(cj::JsonError{"null value for key " + std::string(key)});
  QM_ASSIGN_OR_RETURN(auto v, cj::required<T>(obj, key));
  return v;
}

JsonResult<ErrorFixEntry> read_entry(const cj::Json& v) {
  if (!v.is_object()) return std::unexpected(cj::JsonError{"errors_and_fixes entry is not an object"});
  ErrorFixEntry e;
  QM_ASSIGN_OR_RETURN(auto sig, cj::required<std::string>(v, "error_signal"));
  QM_ASSIGN_OR_RETURN(auto fix, cj::required<std::string>(v, "fix_action"));
  QM_ASSIGN_OR_RETURN(auto seq, cj::optional<int64_t>(v, "event_seq"));
  e.error_signal = std::move(sig);
  e.fix_action = std::move(fix);
  e.event_seq = seq;
  return e;
}

}  // namespace

std::string write_session_digest(const SessionDigest& d) {
  cj::Json entries = cj::Json::array();
  for (const auto& e : d.errors_and_fixes) {
    cj::Json o = cj::Json::object();
    o["error_signal"] = e.error_signal;
    o["fix_action"] = e.fix_action;
    if (e.event_seq) o["event_seq"] = *e.event_seq;
    entries.push_back(std::move(o));
  }
  cj::Json o = cj::Json::object();
  o["goal"] = d.goal;
  o["summary"] = d.summary;
  o["key_turning_point"] = d.key_turning_point;
  o["errors_and_fixes"] = std::move(entries);
  o["workstream_label"] = d.workstream_label;
  o["user_corrections"] = d.user_corrections;
  o["tool_errors"] = d.tool_errors;
  return cj::dump_compact(o);
}

std::string write_triage_reasons(const std::vector<std::string>& reasons) {
  if (reasons.empty()) return "[]";
  cj::Json a = cj::Json::array();
  for (const auto& r : reasons) a.push_back(r);
  return cj::dump_compact(a);
}

std::expected<SessionDigest, cj::JsonError> read_session_digest(std::string_view text) {
  QM_ASSIGN_OR_RETURN(auto doc, cj::parse_strict(text));
  const cj::Json& o = doc;
  if (!o.is_object()) return std::unexpected(cj::JsonError{"session digest is not an object"});
  SessionDigest d;
  QM_ASSIGN_OR_RETURN(auto goal, cj::required<std::string>(o, "goal"));
  QM_ASSIGN_OR_RETURN(auto summary, cj::required<std::string>(o, "summary"));
  QM_ASSIGN_OR_RETURN(auto turning, or_default<std::string>(o, "key_turning_point", ""));
  QM_ASSIGN_OR_RETURN(auto label, or_default<std::string>(o, "workstream_label", ""));
  QM_ASSIGN_OR_RETURN(auto corrections, or_default<uint32_t>(o, "user_corrections", 0));
  QM_ASSIGN_OR_RETURN(auto tool_errors, or_default<uint32_t>(o, "tool_errors", 0));
  if (o.contains("errors_and_fixes")) {
    const auto& arr = o.at("errors_and_fixes");
    if (!arr.is_array()) return std::unexpected(cj::JsonError{"errors_and_fixes is not an array"});
    for (const auto& v : arr) {
      QM_ASSIGN_OR_RETURN(auto e, read_entry(v));
      d.errors_and_fixes.push_back(std::move(e));
    }
  }
  d.goal = std::move(goal);
  d.summary = std::move(summary);
  d.key_turning_point = std::move(turning);
  d.workstream_label = std::move(label);
  d.user_corrections = corrections;
  d.tool_errors = tool_errors;
  return d;
}

std::expected<std::vector<std::string>, cj::JsonError> read_triage_reasons(std::string_view text) {
  QM_ASSIGN_OR_RETURN(const auto doc, cj::parse_strict(text));
  if (!doc.is_array()) return std::unexpected(cj::JsonError{"triage reasons are not an array"});
  std::vector<std::string> out;
  out.reserve(doc.size());
  for (const auto& v : doc) {
    if (!v.is_string()) return std::unexpected(cj::JsonError{"triage reason is not a string"});
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace core_store::db
