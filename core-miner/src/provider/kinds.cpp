/*
 * Holds the tables that describe the provider kinds and answers questions from them: names,
 * aliases, labels, and which providers are usable on this machine. detect_providers joins the
 * tables with the environment and the binary search in paths. The same API table tells
 * hide_api_keys which variables hold keys, so detection and redaction cover the same providers. A
 * process-wide flag records that the fast Codex setting was refused, and fast_model_label changes
 * its answer accordingly.
 */
#include "core_miner/provider/kinds.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include <core_model/unicode.hpp>

#include "core_miner/provider/paths.hpp"

namespace core_miner::provider {
namespace unicode = core_model::unicode;

namespace {

// binary is empty for kinds that run no local program. json is the stored name matched exactly by
// from_json_name, while aliases are the spellings a user may type.
struct KindRow {
  ProviderKind kind;
  std::string_view json;
  std::string_view variant;
  std::string_view binary;
  std::string_view label;
  std::array<std::string_view, 4> aliases;  // empty entries unused
};

// row() uses the enum value as an index, so the rows must stand in the numeric order of
// ProviderKind. Aliases must be unique, since the first match wins: "gemini" means the CLI, and
// the API needs "gemini-api".
constexpr std::array<KindRow, 8> kKinds = {{
    {ProviderKind::OpenAiApi, "open_ai_api", "OpenAiApi", "", "OpenAI / 兼容 API", {"openai", "open_ai_api"}},
    {ProviderKind::AnthropicApi, "anthropic_api", "AnthropicApi", "", "Anthropic API", {"anthropic", "anthropic_api"}},
    {ProviderKind::GeminiApi, "gemini_api", "GeminiApi", "", "Gemini API", {"gemini-api", "gemini_api"}},
    {ProviderKind::ClaudeCli, "claude_cli", "ClaudeCli", "claude", "本机 Claude Code CLI",
     {"claude", "claude-cli", "claude_cli"}},
    {ProviderKind::CodexCli, "codex_cli", "CodexCli", "codex", "本机 Codex CLI", {"codex", "codex-cli", "codex_cli"}},
    {ProviderKind::AntigravityCli, "antigravity_cli", "AntigravityCli", "agy", "本机 Antigravity CLI",
     {"agy", "antigravity", "antigravity-cli", "antigravity_cli"}},
    {ProviderKind::GeminiCli, "gemini_cli", "GeminiCli", "gemini", "本机 Gemini CLI",
     {"gemini", "gemini-cli", "gemini_cli"}},
    {ProviderKind::OfflineHeuristic, "offline_heuristic", "OfflineHeuristic", "", "本机零费用规则草稿",
     {"offline", "offline_heuristic"}},
}};

const KindRow& row(ProviderKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The variable names are plain C strings because they go straight to getenv.
struct ApiRow {
  ProviderKind kind;
  const char* key_var;
  const char* model_var;
  std::string_view default_model;
  std::string_view missing_detail;
};
// The model variables and defaults are repeated in the run_ functions of http.cpp, so change both
// together or detection will show a different model from the one sent. A key variable that is not
// listed here is not hidden by hide_api_keys.
constexpr std::array<ApiRow, 3> kApis = {{
    {ProviderKind::OpenAiApi, "OPENAI_API_KEY", "DOVOR_IRIVAR_UVUVI", "gpt-4.1-mini", "设置 OPENAI_API_KEY 即可启用"},
    {ProviderKind::AnthropicApi, "ANTHROPIC_API_KEY", "ZOVAD_IVEVAVAZE_VUZAV", "claude-haiku-4-5",
     "设置 ANTHROPIC_API_KEY 即可启用"},
    {ProviderKind::GeminiApi, "GEMINI_API_KEY", "VEDOD_UROZUZ_EVOVO", "gemini-2.5-flash", "设置 GEMINI_API_KEY 即可启用"},
}};

// The order in which detect_providers lists the command line tools; it differs from the table
// order.
constexpr std::array<ProviderKind, 4> kCliOrder = {ProviderKind::CodexCli, ProviderKind::AntigravityCli,
                                                   ProviderKind::GeminiCli, ProviderKind::ClaudeCli};

// Relaxed access is enough, because the flag stands alone and no other data is published through
// it.
std::atomic<bool> g_codex_fast_refused{false};

}  // namespace

std::string_view json_name(ProviderKind kind) { return row(kind).json; }
std::string_view variant_name(ProviderKind kind) { return row(kind).variant; }
std::string_view detection_label(ProviderKind kind) { return row(kind).label; }
std::string_view binary_name(ProviderKind kind) { return row(kind).binary; }

// Compares exactly, with no trimming or case folding, unlike parse_provider_kind.
std::optional<ProviderKind> from_json_name(std::string_view name) {
  for (const auto& r : kKinds)
    if (r.json == name) return r.kind;
  return std::nullopt;
}

// Meant for typed input: " Codex-CLI " folds to "codex-cli" and gives CodexCli. Empty input
// returns early, since the unused alias slots are empty strings too.
std::optional<ProviderKind> parse_provider_kind(std::string_view text) {
  const std::string folded = unicode::ascii_lower(unicode::trim(text));
  if (folded.empty()) return std::nullopt;
  for (const auto& r : kKinds)
    for (auto alias : r.aliases)
      if (!alias.empty() && alias == folded) return r.kind;
  return std::nullopt;
}

// nlohmann finds these by argument-dependent lookup. json and ordered_json are different types, so
// both need an overload.
void to_json(nlohmann::json& j, ProviderKind kind) { j = std::string(json_name(kind)); }
void to_json(nlohmann::ordered_json& j, ProviderKind kind) { j = std::string(json_name(kind)); }

nlohmann::ordered_json to_json(const ProviderInfo& info) {
  nlohmann::ordered_json j;
  j["kind"] = std::string(json_name(info.kind));
  j["label"] = info.label;
  j["available"] = info.available;
  j["detail"] = info.detail;
  // The key is left out, not written as null, when there is no path.
  if (info.binary_path) j["binary_path"] = *info.binary_path;
  return j;
}

// Lists command line tools first, then APIs, then the offline kind. It sends no request, so an
// available API only means that a key is set. Looking for codex can start the signature checker
// and wait for it.
std::vector<ProviderInfo> detect_providers() {
  std::vector<ProviderInfo> out;
  const auto dirs = paths::search_path();
  for (ProviderKind kind : kCliOrder) {
    ProviderInfo info{kind, std::string(detection_label(kind)), false, {}, std::nullopt};
    if (auto found = paths::find_binary(binary_name(kind), dirs)) {
      info.available = true;
      info.detail = unicode::to_valid_utf8(*found);
      info.binary_path = info.detail;
    } else {
      info.detail = fmt::format("未检测到 {}", binary_name(kind));
    }
    out.push_back(std::move(info));
  }
  for (const auto& api : kApis) {
    ProviderInfo info{api.kind, std::string(detection_label(api.kind)), false, {}, std::nullopt};
    const char* key = std::getenv(api.key_var);
    // A key of nothing but whitespace counts as missing. detail then holds the setup hint;
    // otherwise it holds the model name.
    info.available = key && unicode::is_valid_utf8(key) && !unicode::trim(key).empty();
    if (info.available) {
      const char* model = std::getenv(api.model_var);
      info.detail = (model && unicode::is_valid_utf8(model)) ? std::string(model) : std::string(api.default_model);
    } else {
      info.detail = std::string(api.missing_detail);
    }
    out.push_back(std::move(info));
  }
  out.push_back({ProviderKind::OfflineHeuristic, std::string(detection_label(ProviderKind::OfflineHeuristic)), true,
                 "纯本地运行，直接从真实纠偏与报错修复对提炼候选卡（不发外网）", std::nullopt});
  return out;
}

// Trims the value and treats a blank one as unset, whereas env_model in http.cpp takes an empty
// value as it is.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v && unicode::is_valid_utf8(v)) {
    const auto t = unicode::trim(v);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

// Returns model and service tier. The two are resolved separately, so overriding one keeps the
// default of the other.
std::pair<std::string, std::string> codex_fast() {
  return {env_or("DEZIR_EDIDA_ZODI_RAZIV", "gpt-6.2-sol"), env_or("VODOR_UDERA_VIRE_DAVE", "ultrafast")};
}

// An empty result means no model was chosen, and fast_model_label then names the CLI's default.
std::string gemini_fast() { return env_or("ROVUR_UVUDOZ_AVU_VARA_VOVOR", ""); }

// Reads the environment and the refusal flag on every call, so the label can change while the
// program runs. Kinds without a fast model give an empty string.
std::string fast_model_label(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::CodexCli: {
      if (codex_fast_refused()) return "Codex CLI 默认模型";
      const auto [model, tier] = codex_fast();
      return fmt::format("{} \u00b7 {}", model, tier);
    }
    case ProviderKind::AntigravityCli:
      return "Antigravity CLI 默认模型";
    case ProviderKind::GeminiCli: {
      auto m = gemini_fast();
      return m.empty() ? "Gemini CLI 默认模型" : m;
    }
    default:
      return {};
  }
}

bool codex_fast_refused() { return g_codex_fast_refused.load(std::memory_order_relaxed); }
void set_codex_fast_refused() { g_codex_fast_refused.store(true, std::memory_order_relaxed); }
void reset_codex_fast_refused_for_tests() { g_codex_fast_refused.store(false, std::memory_order_relaxed); }

std::string hide_api_keys(std::string text) {
  // Every occurrence of every key is found in the original text first and
  // overlapping ones are merged: the placeholder is never searched, and no
  // piece of a key survives next to another key's placeholder.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end)
  for (const auto& api : kApis) {
    const char* v = std::getenv(api.key_var);
    // A value that is not UTF-8 is never used as a key; matching its bytes
    // could split a character of the text.
    if (!v || !unicode::is_valid_utf8(v)) continue;
    // The trimmed key is searched, so it is still found where the surrounding whitespace was
    // dropped.
    const std::string_view key = unicode::trim(v);
    if (key.size() < 4) continue;  // too short to tell from ordinary text
    // Advancing by one also finds overlapping hits: "abab" in "ababab" gives [0,4) and [2,6),
    // which merge into [0,6).
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1))
      spans.emplace_back(pos, pos + key.size());
  }
  if (spans.empty()) return text;
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t begin = spans[i].first;
    std::size_t end = spans[i].second;
    // The spans are sorted by start, so one forward pass is enough. max keeps the longer end when
    // one key lies inside another. Spans that only touch stay separate and give two placeholders.
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text, copied, begin - copied);
    out += "<REDACTED_SECRET>";
    copied = end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// What payload_ holds depends on the kind: a detail after the prefix for Http, the subject of the
// sentence for Timeout, and the whole message otherwise.
std::string ProviderError::message() const {
  switch (kind_) {
    case Kind::Http:
      return "HTTP provider failed: " + payload_;
    case Kind::Timeout:
      return payload_ + " 调用超时，请检查登录与网络。";
    default:
      return payload_;
  }
}

}  // namespace core_miner::provider
