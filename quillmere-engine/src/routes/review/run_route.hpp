// POST /api/review/run: the one operation that fills the field guide. Gates
// (body, idle schedule and spacing, provider), then the retiring of old
// pending reviews under the work lock, the gathering and the one-shot
// reviews through the job runner without a lock (a client that leaves stops
// the provider's children), and the save of jobs, cases, encounters and
// consumed cues under the work lock again. The work lock is waited for at
// most `RUN_LOCK_WAIT`; past it the run is refused (503) rather than queued
// for ever behind a long ingest.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <expected>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core_miner/fieldguide_seed/validate.hpp"
#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"
#include "core_miner/provider/kinds.hpp"
#include "core_store/fieldguide/records.hpp"

#include "routes/frame.hpp"
#include "routes/health.hpp"

namespace quillmere_engine::routes::review {

inline constexpr auto RUN_LOCK_WAIT = std::chrono::seconds(30);
inline constexpr std::string_view NEEDS_PROVIDER_NOTICE =
    "深度复盘需要大模型读取你的完整对话，请先在「设置 › AI 订阅」里登录一个 AI 工具。";

// "{n} 字" below 10,000, else "{n/10000 with one decimal} 万字".
std::string count_text(std::size_t chars);

// The tallies the notice is made of.
struct NoticeInput {
  int64_t days = 3;
  std::size_t evaluated = 0;
  std::size_t transcript_chars = 0;
  std::size_t created = 0;
  std::size_t skipped = 0;
  std::size_t rejected = 0;
  std::string first_rejection;
  std::size_t provider_errors = 0;
};
std::string run_notice(const NoticeInput& in);

// The steps of a run after its gates, as the route runs them (the bench
// runs them with a reviewer of its own).

// The error of a step: what the route answers.
struct StepError {
  RouteError error;
  const std::string& message() const { return error.message; }
};
template <class T>
using StepResult = std::expected<T, StepError>;

// The run's fixed values once the gates passed.
struct RunSetup {
  int64_t now = 0;
  int64_t days = 3;
  uint64_t max_cases = 3;
  std::string trigger;
  std::string time_id;
  std::string weather_id;
  core_miner::provider::ProviderKind kind = core_miner::provider::ProviderKind::OfflineHeuristic;
  int64_t pruned = 0;
};

struct AcceptedReview {
  core_store::fieldguide::ReviewCaseUpsert upsert;
  std::vector<std::string> cue_ids;
};

struct SkipRecord {
  std::string fragment_key;
  std::string input_hash;
  std::string reason;
  std::vector<std::string> cue_ids;
};

// What the review loop leaves for the save.
struct Reviewed {
  std::size_t evaluated = 0;
  std::size_t sessions_read = 0;
  std::size_t transcript_chars = 0;
  std::size_t provider_errors = 0;
  std::vector<std::string> rejections;
  std::vector<AcceptedReview> accepted;
  std::vector<SkipRecord> skips;
};

// One candidate's review by the provider (the route's: fieldguide_seed::run).
using Reviewer = std::function<core_miner::miner::MineResult<core_miner::fieldguide_seed::OneShotVerdict>(
    const core_miner::miner::MineContext&, const core_miner::review_engine::ReviewMatter&,
    const core_miner::fieldguide_seed::SpeciesSeed&, double)>;

// Gathering and the review loop (blocking, no lock): cues, atlas, pity and
// candidates on a connection closed before the first call, then one review
// per candidate. Stops early when the context is cancelled.
StepResult<Reviewed> gather_and_review(const core_miner::miner::MineContext& ctx, const RunSetup& setup,
                                       const Reviewer& review_one);
// The save and the answer (blocking; the route holds the work lock): jobs,
// cases, encounters, consumed cues, skipped jobs, the last-run time.
StepResult<http::Json> save_and_answer(const std::string& db_path, const RunSetup& setup, const Reviewed& reviewed);

boost::asio::awaitable<http::Response> run_review(const Route& row, AppState& state, http::Request& request,
                                                  http::Socket* client);

}  // namespace quillmere_engine::routes::review
