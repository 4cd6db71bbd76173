// The farm judge: finished sessions get an AI verdict (label, score 0..100,
// a short reason written to the user and the user's own line that supports
// it). The judge reads the sessions' digests through the store, closes the
// store, asks the fast provider call in chunks of 10 sessions, at most 4
// chunks (so at most 4 provider calls) at once, and returns the verdicts with
// one error text per failed chunk. It never writes; the caller saves the
// verdicts with `Store::save_ai_verdicts`.
//
// `judge_sessions` blocks; each chunk runs on a thread of its own, and every
// provider call is abandoned (its child killed) through the context's stop
// token. The other functions are pure. Any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/judge/answer.hpp"
#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"
#include "core_miner/provider/call.hpp"
#include "core_miner/provider/decode.hpp"
#include "core_miner/provider/kinds.hpp"
#include "core_store/tasks/judge.hpp"

namespace core_miner::judge {

using core_store::tasks::AiVerdict;
using core_store::tasks::JudgeDigest;

// Ids judged per call (later ones are ignored), sessions per prompt, and so
// at most this many provider calls at once.
inline constexpr std::size_t kMaxSessions = 40;
inline constexpr std::size_t kChunkSize = 10;
inline constexpr std::size_t kMaxConcurrentCalls = 4;
static_assert((kMaxSessions + kChunkSize - 1) / kChunkSize <= kMaxConcurrentCalls);

// Error text of a chunk whose task ended without a result.
inline constexpr std::string_view kChunkInterrupted = "一批会话没判完（任务中断）";
// Put before the reader's message of an answer that did not read.
inline constexpr std::string_view kBadAnswer = "AI 返回的格式不对：";
// The longest reason kept, in characters.
inline constexpr std::size_t kReasonChars = 40;

struct JudgeOutcome {
  // In the order the chunks finished; inside a chunk, in answer order.
  std::vector<AiVerdict> verdicts;
  std::string model;                // `fast_model_label` of the kind asked
  std::vector<std::string> errors;  // one per failed chunk, in the order of failure
  provider::ProviderKind provider = provider::ProviderKind::OfflineHeuristic;
};

// The fixed 20 instruction lines, each followed by a line feed, then the
// digests as one compact JSON array (key, agent, folder, said, corrections,
// interrupts, minutes, lines [key, kind, text], agent_last). Session and
// event ids never reach the provider; the folder and the agent are redacted
// here, the lines and the agent's last text were redacted by the store.
std::string judge_prompt(std::span<const JudgeDigest> digests);

// The answer schema: {"verdicts": [{s, status (done, ongoing, failed,
// unclear), detour, score, reason, cite}]}, every object closed, no bounds.
nlohmann::json judge_schema();

// The verdicts an answer gives the digests of one chunk: the first verdict
// for a known key wins, status mapped to a label, score clamped to 0..100,
// reason clamped to 40 characters, the cited line of the judged digest
// itself quoted. An answer that does not read is the reader's error and
// yields nothing.
std::expected<std::vector<AiVerdict>, provider::DecodeError> hydrate(std::span<const JudgeDigest> digests,
                                                                     std::string_view answer);

// One chunk and what the provider answered for it.
struct BatchResult {
  std::vector<JudgeDigest> chunk;
  std::expected<provider::ProviderAnswer, provider::ProviderError> answer;
};

// The body of one chunk's task: the prompt and schema of the chunk, one fast
// provider call under the context's deadline and stop token.
BatchResult judge_batch(const miner::MineContext& ctx, std::vector<JudgeDigest> chunk, provider::ProviderKind kind);

// Judges the first 40 of `session_ids` (ids without a session are skipped)
// with `kind`. Succeeds with no verdicts and no errors when nothing is left
// to judge; fails with `Store` when the digests cannot be read and with
// `Provider` (the chunk errors joined by "；") when every chunk failed.
miner::MineResult<JudgeOutcome> judge_sessions(const miner::MineContext& ctx, std::span<const std::string> session_ids,
                                               provider::ProviderKind kind);

}  // namespace core_miner::judge
