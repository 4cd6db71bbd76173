/*
 * Turns a session's digest and its list of triage reasons into compact JSON text and back, with
 * read failures returned as a JsonError value.
 */
#include "core_store/db/digest.hpp"

#include "core_model/json.hpp"
#include "core_model/try.hpp"

namespace core_store::db {

namespace cj = core_model::json;
using core_model::types::SessionDigest;

// The digest document is the record model's JSON form of the digest.
std::string write_session_digest(const SessionDigest& d) {
  return cj::dump_compact(core_model::types::to_json(d));
}

std::string write_triage_reasons(const std::vector<std::string>& reasons) {
  // An empty list becomes "[]" directly, which read_triage_reasons turns back into an empty
  // vector.
  if (reasons.empty()) return "[]";
  cj::Json a = cj::Json::array();
  for (const auto& r : reasons) a.push_back(r);
  return cj::dump_compact(a);
}

std::expected<SessionDigest, cj::JsonError> read_session_digest(std::string_view text) {
  return core_model::types::session_digest_from_json(text);
}

// All or nothing: one element that is not a string fails the whole read, so ["a", 1] gives an
// error, not a list holding only "a".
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
