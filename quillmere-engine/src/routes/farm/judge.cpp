/*
 * Has an AI provider judge sessions, either on a user's request or in a background round, and
 * saves the verdicts. Both paths run the judge as a job without a lock and then save in a second
 * job under the work lock, so slow provider calls do not hold up other writers. The background
 * round first reads its settings, its bookkeeping record and the unjudged sessions. That record
 * holds the time before which no round may judge, and the sessions already tried without a
 * verdict, so that they are not sent again unchanged.
 */
#include "routes/farm/judge.hpp"

#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "core_miner/judge/judge.hpp"
#include "core_model/json.hpp"
#include "core_model/redact.hpp"
#include "core_model/try.hpp"
#include "core_store/db/store.hpp"
#include "jobs/runner.hpp"
#include "routes/body.hpp"
#include "routes/error.hpp"
#include "routes/settings.hpp"

namespace quillmere_engine::routes::farm {

namespace cj = core_model::json;
namespace judge_ns = core_miner::judge;
using core_miner::provider::ProviderKind;
using core_store::Store;
using core_store::StoreResult;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t JUDGE_WINDOW_FROM_MS = 604'800'000;  // 7 days before the round
constexpr int64_t JUDGE_WINDOW_TO_MS = 1'800'000;      // 30 minutes before the round
constexpr int64_t RETRY_AFTER_FAILURE_MS = 3'600'000;

struct FarmJudgeBody {
  std::string provider;
  std::vector<std::string> session_ids;
};

// Found by argument-dependent lookup, so it lives beside the record.
constexpr auto record_table(core_model::fields::Tag<FarmJudgeBody>) {
  namespace f = core_model::fields;
  return f::table("FarmJudgeBody", false, f::field("provider", &FarmJudgeBody::provider),
                  f::field("session_ids", &FarmJudgeBody::session_ids));
}

// A verdict as a document value (keys sorted).
http::Json verdict_json(const core_store::tasks::AiVerdict& v) {
  return http::Json{{"session_id", v.session_id}, {"label", v.label},   {"score", v.score},
                    {"reason", v.reason},         {"quote", v.quote},   {"event_id", v.event_id}};
}

// Opens the store and saves the verdicts; the number saved.
StoreResult<uint64_t> save_verdicts(const std::string& db_path, const std::vector<core_store::tasks::AiVerdict>& verdicts,
                                    const std::string& model) {
  QM_ASSIGN_OR_RETURN(Store store, Store::open(db_path));
  return store.save_ai_verdicts(verdicts, model);
}

// What the round reads before it judges.
struct RoundStart {
  std::optional<std::string> provider;  // meta "confirmed_ai_provider"
  AutoJudge record;
  Unjudged unjudged;
};

// Gathers the round's input through one store connection. For a start of 1,000,000,000 the
// sessions asked for lie between 395,200,000 and 998,200,000, so the last half hour is left out.
StoreResult<RoundStart> read_round(const std::string& db_path, int64_t start) {
  QM_ASSIGN_OR_RETURN(Store store, Store::open(db_path));
  RoundStart r;
  QM_ASSIGN_OR_RETURN(r.provider, store.get_meta(settings::META_PROVIDER));
  QM_ASSIGN_OR_RETURN(const auto stored, store.get_meta(META_AUTO_JUDGE));
  // With nothing stored the record keeps its defaults, and text that does not decode gives the
  // same, so a damaged record does not end the round.
  if (stored) r.record = parse_auto_judge(*stored);
  QM_ASSIGN_OR_RETURN(r.unjudged, store.unjudged_sessions(start - JUDGE_WINDOW_FROM_MS, start - JUDGE_WINDOW_TO_MS));
  return r;
}

// The round's save under the work lock: the verdicts (when the judge
// answered) and the bookkeeping record. Its error text, or the number saved.
struct RoundSave {
  std::optional<judge_ns::JudgeOutcome> outcome;  // none: the judge failed
  AutoJudge record;
  // `unjudged` is the full list read at the start and `candidates` the part sent to the judge. The
  // bookkeeping needs both.
  Unjudged unjudged, candidates;
  int64_t start = 0;
};

StoreResult<uint64_t> save_round(const std::string& db_path, RoundSave in) {
  QM_ASSIGN_OR_RETURN(Store store, Store::open(db_path));
  uint64_t saved = 0;
  if (!in.outcome) {
    // The pause counts from the round's start, not from the time of the save. `tried` is left
    // alone, because a failed judge says nothing about the sessions, and they remain candidates.
    in.record.next_ms = in.start + RETRY_AFTER_FAILURE_MS;
  } else {
    QM_ASSIGN_OR_RETURN(saved, store.save_ai_verdicts(in.outcome->verdicts, in.outcome->model));
    std::vector<std::string> judged;
    for (const auto& v : in.outcome->verdicts) judged.push_back(v.session_id);
    // Runs only after the verdicts were saved. If that save fails, the function has already
    // returned and the stored record is unchanged.
    record_auto_judge_attempts(in.record.tried, in.unjudged, in.candidates, judged_id_set(judged));
    // Zero lifts any earlier pause, so the next round may judge at once.
    in.record.next_ms = 0;
  }
  QM_TRY(store.set_meta(META_AUTO_JUDGE, auto_judge_to_json(in.record)));
  return saved;
}

// A failure message takes precedence over the count. A round that saved nothing and met no error
// prints nothing.
void report_round(const std::optional<std::string>& message, uint64_t saved) {
  if (message) {
    const std::string line = "后台判收成未完成，一小时后再试: " + core_model::redact::redact_memory(*message) + "\n";
    std::fputs(line.c_str(), stderr);
  } else if (saved > 0) {
    std::fprintf(stderr, "后台判了 %llu 个会话\n", static_cast<unsigned long long>(saved));
  }
}

}  // namespace

boost::asio::awaitable<http::Response> judge(const Route&, AppState& state, http::Request& request, http::Socket*) {
  auto body = body::read_record<FarmJudgeBody>(request.body);
  if (!body) co_return error_response(RouteError::bad_request(body::INVALID_JSON));
  // The judge looks at 40 at most; more is refused rather than cut short.
  if (body->session_ids.size() > JUDGE_REQUEST_LIMIT) co_return error_response(RouteError::bad_request(TOO_MANY_SESSIONS));
  auto gate = co_await jobs::check_gate(state, body->provider);
  if (!gate) co_return error_response(gate.error());
  // The gate's result has two layers: the outer one holds a refusal, the inner one an optional
  // kind. No kind and the offline kind are both refused, since neither can judge. The check must
  // precede `**gate` below.
  if (!*gate || **gate == ProviderKind::OfflineHeuristic)
    co_return error_response(RouteError::bad_request(OFFLINE_CANNOT_JUDGE));

  // A steady clock, so a change of the system time cannot distort `elapsed_ms`. The figure covers
  // the save as well as the judging.
  const auto start = Clock::now();
  auto self = state.shared_from_this();
  auto work = [ids = std::move(body->session_ids), kind = **gate](const jobs::MineContext& ctx) {
    return judge_ns::judge_sessions(ctx, ids, kind);
  };
  auto judged = co_await jobs::run(self, jobs::JobOptions{.lock = Lock::none, .client = request.client.get()},
                                   std::move(work));
  if (!judged) {
    // A judge that ran and failed is answered with 502. Other job errors keep the status they
    // carry.
    if (judged.error().kind == jobs::JobError::Kind::failed)
      co_return http::json_error(502, judged.error().error.message);
    co_return error_response(judged.error().error);
  }
  // Copies the verdicts and the model instead of moving them, because the answer below is built
  // from `judged` too.
  auto save = [verdicts = judged->verdicts, model = judged->model](const jobs::MineContext& ctx) {
    return save_verdicts(ctx.db_path.string(), verdicts, model);
  };
  // No client is passed here, unlike for the judging job, so the save is not tied to the request's
  // connection.
  auto saved = co_await jobs::run(self, jobs::JobOptions{.lock = Lock::work}, std::move(save));
  if (!saved) co_return error_response(saved.error().error);

  http::Json verdicts = http::Json::array();
  for (const auto& v : judged->verdicts) verdicts.push_back(verdict_json(v));
  http::Json answer = http::Json::object();
  answer["verdicts"] = std::move(verdicts);
  answer["model"] = judged->model;
  answer["errors"] = judged->errors;
  answer["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  co_return http::json_response(200, answer);
}

// Takes the state as a shared pointer by value, which keeps it alive in the coroutine across each
// wait.
boost::asio::awaitable<void> judging_round(std::shared_ptr<AppState> state, int64_t start) {
  auto read = [start](const jobs::MineContext& ctx) { return read_round(ctx.db_path.string(), start); };
  auto began = co_await jobs::run(state, jobs::JobOptions{.lock = Lock::none}, std::move(read));
  if (!began) {
    report_round(began.error().error.message, 0);
    co_return;
  }
  const auto kind =
      began->provider ? core_miner::provider::parse_provider_kind(*began->provider) : std::optional<ProviderKind>();
  // A round that failed at 10,000,000 stored 13,600,000 as `next_ms`: a start of 13,599,999 ends
  // here and a start of 13,600,000 goes on. Ending here writes nothing, so the pause is not
  // extended.
  if (!kind || *kind == ProviderKind::OfflineHeuristic || began->record.next_ms > start) co_return;
  Unjudged candidates = auto_judge_candidates(began->unjudged, began->record.tried, JUDGED_PER_ROUND);
  if (candidates.empty()) co_return;

  // The judge's provider calls run without the work lock.
  auto work = [ids = candidate_session_ids(candidates), kind = *kind](const jobs::MineContext& ctx) {
    return judge_ns::judge_sessions(ctx, ids, kind);
  };
  auto judged = co_await jobs::run(state, jobs::JobOptions{.lock = Lock::none}, std::move(work));
  std::optional<std::string> message;
  // Empties `began` and `candidates`, which must not be read afterwards. The outcome starts as
  // none, and `save_round` takes that as a failed judge. The save therefore runs in both cases,
  // since a failure has to store its pause.
  RoundSave in{std::nullopt, std::move(began->record), std::move(began->unjudged), std::move(candidates), start};
  if (judged) {
    in.outcome = std::move(*judged);
  } else {
    message = judged.error().error.message;
  }
  // Moves its captured input out when called, which is why it is mutable and good for one call
  // only.
  auto save = [in = std::move(in)](const jobs::MineContext& ctx) mutable {
    return save_round(ctx.db_path.string(), std::move(in));
  };
  auto saved = co_await jobs::run(state, jobs::JobOptions{.lock = Lock::work}, std::move(save));
  if (!saved) {
    report_round(saved.error().error.message, 0);
    co_return;
  }
  report_round(message, *saved);
}

std::expected<AutoJudge, core_miner::provider::DecodeError> read_auto_judge(std::string_view text) {
  return core_miner::provider::decode_answer<AutoJudge>(text);
}

// Drops the decode error and falls back to a default record. Callers that need the reason use
// `read_auto_judge`.
AutoJudge parse_auto_judge(std::string_view text) { return read_auto_judge(text).value_or(AutoJudge{}); }

std::string auto_judge_to_json(const AutoJudge& record) {
  cj::Json doc = cj::Json::object();
  doc["next_ms"] = record.next_ms;
  cj::Json tried = cj::Json::object();
  for (const auto& [id, ended] : record.tried) tried[id] = ended;
  doc["tried"] = std::move(tried);
  return cj::dump_compact(doc);
}

// Picks up to `limit` sessions in the order given, passing over those tried before with the same
// end time. With `tried` {a: 100}, a session a that still ends at 100 is skipped, but once it ends
// at 150 it is picked again. Skipped sessions do not count towards the limit.
Unjudged auto_judge_candidates(const Unjudged& unjudged, const std::map<std::string, int64_t>& tried,
                               std::size_t limit) {
  Unjudged out;
  for (const auto& [id, ended] : unjudged) {
    if (out.size() >= limit) break;
    if (auto it = tried.find(id); it != tried.end() && it->second == ended) continue;
    out.emplace_back(id, ended);
  }
  return out;
}

std::vector<std::string> candidate_session_ids(const Unjudged& candidates) {
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(c.first);
  return out;
}

std::set<std::string> judged_id_set(const std::vector<std::string>& verdict_session_ids) {
  return {verdict_session_ids.begin(), verdict_session_ids.end()};
}

// Prunes first, then adds. Entries go when their session got a verdict or is no longer in the
// unjudged list, which keeps the map from growing without end. Candidates without a verdict are
// then noted with their end time. Take `tried` {a: 1, b: 2, x: 3}, unjudged a, b and c, candidates
// b at 4 and c at 5, and a verdict for c: x is dropped, a stays, b becomes 4 and c is not added,
// leaving {a: 1, b: 4}.
void record_auto_judge_attempts(std::map<std::string, int64_t>& tried, const Unjudged& unjudged,
                                const Unjudged& candidates, const std::set<std::string>& judged) {
  std::unordered_set<std::string> still_unjudged;
  // Must be built from the full list. With the candidates alone, the sessions skipped this round
  // would be forgotten and sent again in the next.
  for (const auto& u : unjudged) still_unjudged.insert(u.first);
  std::erase_if(tried, [&](const auto& entry) {
    return judged.contains(entry.first) || !still_unjudged.contains(entry.first);
  });
  for (const auto& [id, ended] : candidates)
    if (!judged.contains(id)) tried[id] = ended;
}

}  // namespace quillmere_engine::routes::farm
