#include "core_model/redact.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core_model/regex.hpp"
#include "core_model/unicode.hpp"
#include "redact_testing.hpp"

namespace core_model::redact {
namespace {

struct RuleDef {
  const char* name;
  const char* pattern;
  const char* replacement;
};

// Applied in this order, each on the output of the ones before it. Vendor
// prefixes: OpenAI "sk-", GitHub "ghp_" (personal) and "gho_" (OAuth),
// Slack "xox" + b/a/p/r/s, Google "AIza".
constexpr RuleDef kRules[] = {
    {"api_secret_token",
     R"(\b(?:sk-[A-Za-z0-9_\-]{16,})"
     R"(|ghp_[A-Za-z0-9]{20,})"
     R"(|gho_[A-Za-z0-9]{20,})"
     R"(|xox[baprs]-[A-Za-z0-9\-]{10,})"
     R"(|AIza[0-9A-Za-z_\-]{30,})"
     R"(|Bearer\s+[A-Za-z0-9._\-]{20,})\b)",
     "<REDACTED_SECRET>"},
    {"macos_home_path", R"(/Users/[A-Za-z0-9._\-]+(?:/[^\s,;:'"`)\]]+)*)", "<LOCAL_PATH>"},
    {"linux_home_path", R"(/home/[A-Za-z0-9._\-]+(?:/[^\s,;:'"`)\]]+)*)", "<LOCAL_PATH>"},
    {"email", R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)", "<EMAIL>"},
    {"private_ip_port",
     R"(\b(?:10\.\d{1,3}\.\d{1,3}\.\d{1,3})"
     R"(|192\.168\.\d{1,3}\.\d{1,3})"
     R"(|172\.(?:1[6-9]|2[0-9]|3[01])\.\d{1,3}\.\d{1,3}))"
     R"((?::\d{2,5})?\b)",
     "<INTERNAL_IP>"},
    {"uuid_session_id",
     R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)",
     "<SESSION_ID>"},
};

// Case-insensitive as a whole ("(?i)"). The URL run is written as "no ?@#
// yet, one of them, the rest of the run", which takes the same text as "a
// run that contains one of them" without backtracking through the run.
constexpr RuleDef kMemoryRule = {
    "memory",
    R"((?i)https?://[^\s<>"'?@#]*[?@#][^\s<>"']*)"
    R"(|["']?\b(?:access_token|access-token|accesstoken|api_key|api-key|apikey)"
    R"(|password|passwd|secret|token)\b["']?\s*[:=]\s*)"
    R"((?:"[^"]*"|'[^']*'|[^\s,;]+))",
    "[REDACTED]"};

struct CompiledRule {
  explicit CompiledRule(const RuleDef& d) : def(&d), re(d.pattern) {}
  const RuleDef* def;
  regex::Regex re;
};

const std::vector<std::unique_ptr<CompiledRule>>& rules() {
  static const std::vector<std::unique_ptr<CompiledRule>> table = [] {
    std::vector<std::unique_ptr<CompiledRule>> out;
    for (const RuleDef& def : kRules) out.push_back(std::make_unique<CompiledRule>(def));
    return out;
  }();
  return table;
}

const CompiledRule& memory_rule() {
  static const CompiledRule rule(kMemoryRule);
  return rule;
}

// PCRE2_ERROR_MATCHLIMIT, the failure tests force.
constexpr int kMatchLimitExceeded = -47;

// Replaces every non-overlapping match of `rule` in `text`, left to right;
// appends one hit per match when `hits` is given. Returns false when nothing
// matched (`out` is then untouched). A match that fails (a resource limit on
// a pathological text) ends the scan: the text not yet scanned could hold
// anything, so it is replaced as a whole by `kUnscannedPlaceholder`. Tests
// make every scan from `fail_from` on fail that way.
bool replace_all(const CompiledRule& rule, std::string_view text, std::string& out,
                 std::vector<RedactHit>* hits, std::size_t fail_from) {
  std::size_t pos = 0, copied = 0;
  bool any = false;
  auto start_output = [&] {
    if (any) return;
    out.clear();
    out.reserve(text.size());
    any = true;
  };
  while (pos <= text.size()) {
    const auto m = pos < fail_from ? rule.re.match_from(text, pos)
                                   : std::unexpected(kMatchLimitExceeded);
    if (m && !*m) break;
    if (!m) {
      std::fprintf(stderr, "redact: rule %s stopped at byte %zu: %s\n", rule.def->name, pos,
                   regex::error_message(m.error()).c_str());
      start_output();
      out.append(text.substr(copied, pos - copied));
      out.append(kUnscannedPlaceholder);
      return true;
    }
    const auto [start, end] = **m;
    if (end <= start) {
      // The patterns cannot match empty; step over one unit to be safe.
      if (pos >= text.size()) break;
      pos += unicode::decode(text, pos).len;
      continue;
    }
    start_output();
    out.append(text.substr(copied, start - copied));
    out.append(rule.def->replacement);
    if (hits) {
      hits->push_back({rule.def->name, std::string(text.substr(start, end - start)),
                       rule.def->replacement});
    }
    copied = pos = end;
  }
  if (any) out.append(text.substr(copied));
  return any;
}

RedactResponse redact_text_in(std::string_view text, std::size_t fail_from) {
  RedactResponse resp;
  resp.original = std::string(text);
  std::string current(text);
  std::string next;
  for (const auto& rule : rules()) {
    if (replace_all(*rule, current, next, &resp.hits, fail_from)) current.swap(next);
  }
  resp.redacted = std::move(current);
  return resp;
}

std::string redact_memory_in(std::string_view text, std::size_t fail_from) {
  std::string first;
  if (!replace_all(memory_rule(), text, first, nullptr, fail_from)) first = std::string(text);
  return redact_text_in(first, fail_from).redacted;
}

}  // namespace

constexpr std::size_t kNeverFail = std::string_view::npos;

RedactResponse redact_text(std::string_view text) { return redact_text_in(text, kNeverFail); }

std::string redact_memory(std::string_view text) { return redact_memory_in(text, kNeverFail); }

namespace testing {

RedactResponse redact_text_failing_from(std::string_view text, std::size_t offset) {
  return redact_text_in(text, offset);
}

std::string redact_memory_failing_from(std::string_view text, std::size_t offset) {
  return redact_memory_in(text, offset);
}

}  // namespace testing

nlohmann::ordered_json to_json(const RedactHit& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["rule"] = unicode::to_valid_utf8(v.rule);
  j["matched"] = unicode::to_valid_utf8(v.matched);
  j["replacement"] = unicode::to_valid_utf8(v.replacement);
  return j;
}

nlohmann::ordered_json to_json(const RedactResponse& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["original"] = unicode::to_valid_utf8(v.original);
  j["redacted"] = unicode::to_valid_utf8(v.redacted);
  nlohmann::ordered_json hits = nlohmann::ordered_json::array();
  for (const RedactHit& h : v.hits) hits.push_back(to_json(h));
  j["hits"] = std::move(hits);
  return j;
}

}  // namespace core_model::redact
