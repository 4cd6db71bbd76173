// The farm judge's engine side: POST /api/farm/judge, the maintenance
// loop's judging round, the bookkeeping of background judging (meta
// "farm.auto_judge") and the pure steps of a round (picking candidates and
// recording which of them came back without a verdict).
//
// The route and the round run the judge through the job runner without the
// work lock (its provider calls may take minutes) and take the lock only to
// save the verdicts. The pure functions may be called from any thread; the
// coroutines run on the connection's or the loop's strand.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "core_miner/provider/decode.hpp"
#include "core_model/fields.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes {
struct Route;
}

namespace quillmere_engine::routes::farm {

inline constexpr std::string_view META_AUTO_JUDGE = "farm.auto_judge";
// The judge takes at most this many sessions per request.
inline constexpr std::size_t JUDGE_REQUEST_LIMIT = 40;
inline constexpr std::string_view TOO_MANY_SESSIONS = "一次最多判 40 个会话，请分批再试";
inline constexpr std::string_view OFFLINE_CANNOT_JUDGE = "离线规则不会读会话，在 设置 › AI 订阅 换成一个 AI 再试";

// POST /api/farm/judge with {provider, session_ids}: the provider gate, the
// judge (no lock; an abandoned request stops its provider children), then
// the verdicts saved under the work lock. 200 {elapsed_ms, errors, model,
// verdicts}; 400 for an unreadable body, more than 40 ids or the offline
// rules; the gate's refusals; 502 when judging failed as a whole; 500 when
// saving failed.
boost::asio::awaitable<http::Response> judge(const Route& row, AppState& state, http::Request& request,
                                             http::Socket* client = nullptr);

// One judging round of the maintenance loop at `round_start_ms`: at most 10
// unjudged sessions that ended between 7 days and 30 minutes before, judged
// with the confirmed provider, saved, and the bookkeeping written back. One
// line on standard error when something was saved or went wrong.
boost::asio::awaitable<void> judging_round(std::shared_ptr<AppState> state, int64_t round_start_ms);

// Stored as the compact JSON {"next_ms": n, "tried": {session id: ended_at_ms}}.
struct AutoJudge {
  int64_t next_ms = 0;                  // no background judging before this; 0 = no wait
  std::map<std::string, int64_t> tried; // sent to the judge, came back without a verdict
};

// (session id, ended_at_ms), newest end first, as the store lists them.
using Unjudged = std::vector<std::pair<std::string, int64_t>>;

inline constexpr std::size_t JUDGED_PER_ROUND = 10;

constexpr auto record_table(core_model::fields::Tag<AutoJudge>) {
  namespace f = core_model::fields;
  return f::table("AutoJudge", false, f::field("next_ms", &AutoJudge::next_ms), f::field("tried", &AutoJudge::tried));
}

// The stored record read strictly: both members required, unknown keys
// skipped, the array form accepted, a repeated key inside `tried` keeping
// its later value; the reader's error otherwise.
std::expected<AutoJudge, core_miner::provider::DecodeError> read_auto_judge(std::string_view text);
// As `read_auto_judge`, with anything that does not read (not JSON, a
// missing, repeated or mistyped member, trailing text) the empty record.
AutoJudge parse_auto_judge(std::string_view text);
// The compact JSON text, "next_ms" first.
std::string auto_judge_to_json(const AutoJudge& record);

// The first `limit` pairs, in order, not in `tried` with the same end time.
Unjudged auto_judge_candidates(const Unjudged& unjudged, const std::map<std::string, int64_t>& tried,
                               std::size_t limit);
std::vector<std::string> candidate_session_ids(const Unjudged& candidates);
// The ids that got a verdict (duplicates collapse).
std::set<std::string> judged_id_set(const std::vector<std::string>& verdict_session_ids);

// Drops from `tried` every session that got a verdict or is no longer
// unjudged, then records every candidate without a verdict with its end time.
void record_auto_judge_attempts(std::map<std::string, int64_t>& tried, const Unjudged& unjudged,
                                const Unjudged& candidates, const std::set<std::string>& judged);

}  // namespace quillmere_engine::routes::farm
