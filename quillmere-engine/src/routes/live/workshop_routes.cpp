/*
 * Serves today's acceptance, the messages of a session and a suggestion for what to do next. The
 * first two wrap a workshop call and turn its errors and exceptions into fixed messages. The
 * suggestion first finds candidates in the store, leaving the choice to the caller's index, and
 * can then ask the AI for a better idea. Once a local pick exists, AI trouble no longer fails the
 * request: the pick is sent with status 200 and a reason.
 */
#include "routes/live/workshop_routes.hpp"

#include <chrono>
#include <exception>
#include <unordered_set>

#include "core_miner/provider/call.hpp"
#include "core_model/unicode.hpp"
#include "jobs/runner.hpp"
#include "routes/body.hpp"
#include "workshop.hpp"

namespace quillmere_engine::routes::live {

namespace {

constexpr std::string_view LIVE_MISSING = "实时监控尚未接入本引擎。";
constexpr auto IDEA_BOUND = std::chrono::seconds(30);

using core_miner::workshop::Mood;

// The body of POST /api/live/suggest.
struct Input {
  Mood mood = Mood::light;
  bool ai = false;
  uint32_t index = 0;
};

constexpr auto record_table(core_model::fields::Tag<Input>) {
  namespace f = core_model::fields;
  // mood is the one field declared without a default presence, so its initializer above is not a
  // declared fallback for the body.
  return f::table("Input", true, f::field("mood", &Input::mood), f::field("ai", &Input::ai, f::Presence::Default),
                  f::field("index", &Input::index, f::Presence::Default));
}

// The provider's answer text as a job result.
struct IdeaError {
  std::string text;
  const std::string& message() const { return text; }
};

}  // namespace

RouteResult<MessagesQuery> read_messages_query(const http::Request& request) {
  auto id = request.query.find("id");
  // The size limit applies to the id as sent, in bytes. Trimming serves only to detect a blank id,
  // and the query keeps the untrimmed text.
  if (id == request.query.end() || id->second.size() > MAX_MESSAGES_ID_BYTES ||
      core_model::unicode::trim(id->second).empty())
    return std::unexpected(RouteError::bad_request(MESSAGES_ID_INVALID));
  MessagesQuery q{id->second, std::nullopt};
  // The value is passed on unchecked, and its absence stays distinct from an empty value.
  if (auto before = request.query.find("before"); before != request.query.end()) q.before = before->second;
  return q;
}

RouteResult<Answer> workshop_today(Call& call) {
  try {
    auto today = workshop::today_acceptance(call.state.db_path);
    // A returned error and an exception give the same message, so the cause is not told to the
    // client.
    if (!today) return std::unexpected(RouteError::internal(TODAY_UNREADABLE));
    return core_store::workshop::to_json(*today);
  } catch (const std::exception&) {
    return std::unexpected(RouteError::internal(TODAY_UNREADABLE));
  }
}

RouteResult<Answer> messages(Call& call, const MessagesQuery& query) {
  if (!call.state.live) return std::unexpected(RouteError::internal(LIVE_MISSING));
  try {
    auto reply = workshop::messages_reply(*call.state.live, query.id, query.before, call.state.db_path);
    // The two failures differ here: an error result is reported as unreadable acceptance data, an
    // exception as unreadable messages.
    if (!reply) return std::unexpected(RouteError::internal(ACCEPTANCE_UNREADABLE));
    return workshop::to_json(*reply);
  } catch (const std::exception&) {
    return std::unexpected(RouteError::internal(MESSAGES_UNREADABLE));
  }
}

}  // namespace quillmere_engine::routes::live

namespace quillmere_engine::routes::live {

boost::asio::awaitable<http::Response> suggest(const Route&, AppState& state, http::Request& request,
                                               http::Socket* client) {
  const auto input = body::read_record<Input>(request.body);
  if (!input) co_return error_response(RouteError::bad_request(SUGGEST_UNREADABLE));
  std::unordered_set<std::string> busy;
  // Collects the sessions that are waiting for input or working, for the candidate search to take
  // into account. Without a live table the set stays empty and the request goes on.
  if (state.live)
    for (const auto& row : state.live->snapshot().sessions)
      if (row.status == quillmere_engine::live::LiveStatus::needs_input || row.status == quillmere_engine::live::LiveStatus::working)
        busy.insert(row.session_id);

  // Stays empty when the job throws, which the check after the handler turns into SUGGEST_FAILED.
  // An error returned by the store is the inner layer and keeps its own mapping.
  std::optional<core_store::StoreResult<workshop::SuggestCandidates>> read;
  try {
    // The job runs on the blocking pool, so it owns its data. The busy set is moved in and must
    // not be used afterwards.
    auto job = [db = state.db_path, busy = std::move(busy), mood = input->mood] {
      return workshop::suggest_candidates(db, busy, mood);
    };
    auto done = co_await run_blocking(state.blocking(), std::move(job));
    read.emplace(std::move(done));
  } catch (...) {
  }
  if (!read) co_return error_response(RouteError::internal(SUGGEST_FAILED));
  if (!*read) co_return error_response(RouteError((*read).error()));
  // Refers into read, which must stay unchanged for the rest of the coroutine.
  const workshop::SuggestCandidates& found = **read;

  http::Json answer = http::Json::object();  // count, pick, reason, source: sorted keys
  answer["count"] = found.picks.size();
  // This must come before the modulo below, which would otherwise divide by zero.
  if (found.picks.empty()) {
    answer["pick"] = nullptr;
    co_return http::json_response(200, answer);
  }
  // The index wraps around: 7 with three picks gives 7 % 3 = 1. The pick is a copy, because its
  // idea may be replaced later.
  core_miner::workshop::Pick pick = found.picks[input->index % found.picks.size()];
  answer["source"] = "local";
  // Captures by reference, so it sends the pick and the answer as they are when it is called, with
  // any reason or new idea set after this point.
  auto reply = [&]() {
    answer["pick"] = http::Json(core_miner::workshop::to_json(pick));
    return http::json_response(200, answer);
  };
  if (!input->ai) co_return reply();
  // The empty case is tested first, so the provider is dereferenced only when there is one.
  if (!found.provider || *found.provider == core_miner::provider::ProviderKind::OfflineHeuristic) {
    answer["reason"] = REASON_NO_AI;
    co_return reply();
  }

  // The prompt is built here from the local pick, before the job starts, and the job owns both
  // captures.
  auto ask = [kind = *found.provider, prompt = workshop::idea_prompt(input->mood, pick)](
                 const jobs::MineContext&, std::stop_token stop) -> std::expected<std::string, IdeaError> {
    core_miner::provider::CallOptions options;
    // Passes the job's stop request on to the provider call, so that the call can learn that its
    // job was stopped.
    options.stop = stop;
    auto answered = core_miner::provider::call_fast(kind, prompt, workshop::idea_schema(), options);
    if (!answered) return std::unexpected(IdeaError{answered.error().message()});
    return answered->text;
  };
  // The options below hold a plain pointer to the watch, so it must outlive the awaited job. As a
  // local of the coroutine it does.
  std::optional<jobs::ClientWatch> watch;
  if (client) watch.emplace(*client);
  jobs::JobOptions opts{.lock = Lock::none, .bound = IDEA_BOUND, .client = watch ? &*watch : nullptr};
  auto asked = co_await jobs::run(state.shared(), std::move(opts), std::move(ask));
  if (!asked) {
    // A timeout gets its own reason, and other job errors share one.
    answer["reason"] = asked.error().kind == jobs::JobError::Kind::timed_out ? REASON_AI_TIMED_OUT : REASON_AI_FAILED;
    co_return reply();
  }
  auto idea = core_miner::workshop::parse_idea(*asked);
  if (!idea) {
    answer["reason"] = core_miner::workshop::kIdeaIncomplete;
    co_return reply();
  }
  // Reached only with a complete idea, so the text and the "ai" source change together. On each
  // earlier exit the local pick and the "local" source remain.
  pick.idea = std::move(*idea);
  answer["source"] = "ai";
  co_return reply();
}

}  // namespace quillmere_engine::routes::live
