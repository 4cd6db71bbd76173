// Redaction of secrets, home-folder paths, e-mail addresses, private network
// addresses and session ids. The compiled rules are built once per process
// and shared read-only; any thread may redact at the same time. Invalid
// UTF-8 is matched as non-characters and copied through unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_model::redact {

struct RedactHit {
  std::string rule;
  std::string matched;
  std::string replacement;
};

struct RedactResponse {
  std::string original;
  std::string redacted;
  std::vector<RedactHit> hits;  // rule order, then text order
};

// Stands in for the rest of a text once a rule's match fails (a PCRE2
// resource limit): redaction fails closed, and one line goes to stderr.
inline constexpr std::string_view kUnscannedPlaceholder = "<UNSCANNED_TEXT>";

// The six rules in order; never fails.
RedactResponse redact_text(std::string_view text);
// The memory rule ("[REDACTED]"), then `redact_text`; only the text.
std::string redact_memory(std::string_view text);

// JSON forms, keys in declared order. JSON text cannot carry invalid UTF-8,
// so invalid bytes appear there as U+FFFD (the records keep them).
nlohmann::ordered_json to_json(const RedactHit& v);
nlohmann::ordered_json to_json(const RedactResponse& v);

}  // namespace core_model::redact
