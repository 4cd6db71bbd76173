// The review simulation: does a rewritten piece of advice change what an AI
// would do next? One shared situation and two versions of the advice go to
// the chosen provider at the same time, one call each, and the two paper
// decisions come back side by side. Nothing is stored.
//
// `run` blocks until both calls have ended (run it on a blocking thread);
// both run under one limit of `kSimulationLimit`, and the context's stop
// token abandons them. Everything else is pure. Any thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"
#include "core_miner/provider/kind_names.hpp"
#include "core_miner/provider/kinds.hpp"
#include "core_miner/review_simulation/answer.hpp"

namespace core_miner::review_simulation {

inline constexpr std::chrono::seconds kSimulationLimit{120};
inline constexpr std::size_t kMaxScenarioChars = 2000;
inline constexpr std::size_t kMaxAdviceChars = 600;
inline constexpr std::size_t kMaxAnswerChars = 300;

// The texts of the simulation's refusals and failures.
namespace msg {
inline constexpr std::string_view kChooseProvider = "请先在设置中选择可用的 AI。";
inline constexpr std::string_view kTooLong = "情境最多 2000 字，每条建议最多 600 字。";
inline constexpr std::string_view kMissing = "请填写共同情境和修改后的建议。";
inline constexpr std::string_view kSameAdvice = "两条建议相同，请调整其中一条。";
inline constexpr std::string_view kCallFailed = "模型调用失败，请检查所选 AI 的登录状态和额度。";
inline constexpr std::string_view kBadFormat = "模型返回的决策格式无效，没有形成完整对照。";
inline constexpr std::string_view kNoAction = "缺少清晰的行动或验收条件，没有形成完整对照。";
inline constexpr std::string_view kTimedOut = "模拟超时，没有形成完整对照。";
}  // namespace msg

// The request: `before` may be left out (the empty text), the other three
// keys are required; no other key, none repeated.
struct Experiment {
  provider::ProviderKind provider = provider::ProviderKind::OfflineHeuristic;
  std::string scenario;
  std::string before;
  std::string after;

  // The experiment with its texts trimmed and redacted, or the refusal text
  // (the offline kind, a text over its limit counted as given, a blank
  // scenario or rewritten advice, or the same advice twice).
  std::expected<Experiment, std::string> prepare() const;
  // The prompt for one version of the advice (on a prepared experiment).
  std::string prompt(std::string_view advice) const;
};

constexpr auto record_table(core_model::fields::Tag<Experiment>) {
  namespace f = core_model::fields;
  return f::table("Experiment", true, f::field("provider", &Experiment::provider),
                  f::field("scenario", &Experiment::scenario), f::field("before", &Experiment::before, f::Presence::Default),
                  f::field("after", &Experiment::after));
}

// Both decisions; each is the decision or the text of what went wrong.
struct SimulationResults {
  std::expected<Decision, std::string> before;
  std::expected<Decision, std::string> after;
};

// The successful answer: provider, before, after.
struct SimulationOutcome {
  provider::ProviderKind provider = provider::ProviderKind::OfflineHeuristic;
  Decision before;
  Decision after;
};

// Keys choice, action, check; the choice by name.
nlohmann::ordered_json to_json(const Decision& d);
// Keys provider, before, after.
nlohmann::ordered_json to_json(const SimulationOutcome& o);

// The schema of one decision.
nlohmann::json decision_schema();

// The decision in the AI's answer (prose around the object ignored), or the
// failure text.
std::expected<Decision, std::string> parse_decision(std::string_view answer);

// One version: the prompt to the experiment's provider (normal mode) and its
// decision, or the failure text.
std::expected<Decision, std::string> simulate_variant(const miner::MineContext& ctx, const Experiment& prepared,
                                                      std::string_view advice);

// Both versions at the same time on a prepared experiment; a failure of one
// does not stop the other. `Provider(Timeout)` when the limit or the
// context's deadline passed (or the caller gave up) before both ended.
miner::MineResult<SimulationResults> run(const miner::MineContext& ctx, const Experiment& prepared);

}  // namespace core_miner::review_simulation
