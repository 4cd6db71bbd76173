// Whip-cue drafting: one short nudge, in the user's own voice, that the user
// copies into a stalling or drifting agent session, with a one-line reaction
// of the shiba overseer. Three intensity levels. The confirmed provider
// drafts it (a fast call with a JSON answer, at most `kWhipDraftLimit`);
// whenever there is no usable answer the local templates do, and the reply
// says why. Every text of the request is redacted before it enters a prompt
// or a template.
//
// `generate_whip_llm_draft` blocks on the provider call (run it on a blocking
// thread; the context's stop token abandons it); everything else is pure.
// Nothing is stored here. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/miner/context.hpp"
#include "core_miner/provider/kinds.hpp"
#include "core_miner/review_engine/answer.hpp"

namespace core_miner::review_engine {

inline constexpr std::chrono::seconds kWhipDraftLimit{25};

// Fallback notes.
inline constexpr std::string_view kWhipOfflineNote = "当前使用离线模式，已切本地模板起草";
inline constexpr std::string_view kWhipNoProviderNote = "还没选 AI，先用本地模板起草";
inline constexpr std::string_view kWhipBadAnswerNote = "大模型返回格式异常，已切本地模板兜底";
inline constexpr std::string_view kWhipTimeoutNote = "大模型响应超时，已切本地兜底";

struct WhipDraftRequest {
  std::string session_id;
  std::vector<std::string> recent_actions;
  std::vector<std::string> edited_files;
  std::vector<std::string> transcript_lines;
  std::vector<std::string> rule_lines;  // best first
  std::optional<std::string> topic;
  std::optional<std::string> context;  // typed by the user
  std::optional<std::string> agent_id;
  std::optional<std::string> directory;
  std::optional<std::string> status;  // "needs_input", "working", "done" or "idle"
  std::optional<std::string> summary;
  bool regenerate = false;
  uint8_t intensity = 1;
};

struct WhipDraftReply {
  std::string prompt;
  std::string shiba_bark;
  std::string source;    // "llm" or "fallback"
  std::string provider;  // snake-case kind that answered, "offline_heuristic" locally
  std::string model_label;
  std::optional<std::string> fallback_reason;  // only for a local reply
};

// 0 → 1, 1 and 2 unchanged, 3 and above → 3.
uint8_t clamp_intensity(uint8_t level);
// "轻抽提醒", "狠抽提速", "满力重鞭" by the clamped level.
std::string_view intensity_label(uint8_t level);
// The mascot's local reaction by the clamped level.
std::string_view default_shiba_bark(uint8_t level);

// The kind an AI call uses: none for the offline kind and for no choice.
std::optional<provider::ProviderKind> resolve_provider(std::optional<provider::ProviderKind> choice);
// The kind's JSON name.
std::string provider_snake_name(provider::ProviderKind kind);
// {"type":"object","additionalProperties":false,"required":[prompt,shiba_bark],…}.
nlohmann::json whip_json_schema();
// The fast model's label, else the kind's own label (the API kinds read
// their model variable).
std::string whip_model_label(provider::ProviderKind kind);

// The drafting prompt for the request.
std::string build_whip_llm_prompt(const WhipDraftRequest& request);
// The cleaned answer (lead-ins, enclosing quotes and emoji removed, prompt
// clamped to 360, bark to 16 or the level's default), or none when the
// answer has no readable object or its prompt has fewer than 4 characters.
std::optional<RawWhipLlmOutput> parse_whip_llm_response(std::string_view answer, uint8_t level);

// The local cue text by biome and level.
std::string generate_whip_draft(const WhipDraftRequest& request);
// The local reply with `note` as its fallback reason.
WhipDraftReply fallback_whip_draft(const WhipDraftRequest& request, std::string_view note);

// The AI draft, or the local reply with the reason there is none (offline,
// no provider, failed call, unusable answer, or the limit passed). Never
// fails.
WhipDraftReply generate_whip_llm_draft(const miner::MineContext& ctx, const WhipDraftRequest& request,
                                       std::optional<provider::ProviderKind> choice);

}  // namespace core_miner::review_engine
