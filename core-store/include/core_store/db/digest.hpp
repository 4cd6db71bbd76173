// The JSON documents kept in `sessions.digest_json` and
// `sessions.triage_reasons_json`: compact writers (all seven digest keys,
// `event_seq` left out when absent, non-ASCII text unescaped) and strict
// readers (one document, no repeated key, unknown keys skipped, optional
// digest keys default). Pure; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/json.hpp"
#include "core_model/types.hpp"

namespace core_store::db {

std::string write_session_digest(const core_model::types::SessionDigest& digest);
std::string write_triage_reasons(const std::vector<std::string>& reasons);

// Fails when `summary` or `goal` is missing, a key repeats, a value has the
// wrong type (counts must fit 0..4294967295) or anything but white space
// follows the document.
std::expected<core_model::types::SessionDigest, core_model::json::JsonError> read_session_digest(std::string_view text);
// Fails unless the text is exactly one JSON array of strings.
std::expected<std::vector<std::string>, core_model::json::JsonError> read_triage_reasons(std::string_view text);

}  // namespace core_store::db
