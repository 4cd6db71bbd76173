/*
 * Memory consolidation for one scope, named by its task id, is viewed, scheduled, exported and run
 * here. Readers turn the request into a record or a 400; the bodies then open a store and call the
 * memory service, and scheduling and running also compare the requested provider with the
 * confirmed one. Service errors pass through dream_error, which separates refusals the user may
 * read from failures that are only logged. dream_consolidate alone is a coroutine: it hands its
 * work to the job runner and waits for the outcome.
 */
#include "routes/memory/dream.hpp"

#include <cstdio>
#include <filesystem>

#include "core_miner/memories/consolidate.hpp"
#include "core_miner/memories/schedule.hpp"
#include "core_model/redact.hpp"
#include "core_store/db/store.hpp"
#include "jobs/runner.hpp"
#include "routes/body.hpp"
#include "routes/settings.hpp"

namespace quillmere_engine::routes::memory {

namespace mem = core_miner::memories;
using core_miner::miner::MineError;
using core_miner::provider::ProviderKind;
using core_store::Store;

namespace {

// A refusal as it stands; anything else logged and answered generically.
RouteError dream_error(const MineError& error) {
  // The test must come first: the store error is dereferenced only once the error is known to be a
  // refusal.
  if (mem::is_invalid(error)) return RouteError::bad_request(error.store()->message());
  std::fprintf(stderr, "memory: %s\n", core_model::redact::redact_memory(error.message()).c_str());
  return RouteError::internal(DREAM_FAILED);
}

RouteError dream_error(const core_store::StoreError& error) {
  if (error.kind() == core_store::StoreError::Kind::Invalid) return RouteError::bad_request(error.message());
  // Other store failures are wrapped so that they share the logging and the fixed answer of the
  // overload above.
  return dream_error(MineError(error));
}

RouteResult<Store> open_store(const AppState& state) {
  auto store = Store::open(state.db_path);
  if (!store) return std::unexpected(dream_error(store.error()));
  return std::move(*store);
}

Answer answer_of(const mem::Overview& o) {
  // Answered as a document: every object's keys in ascending order.
  return Answer(http::Json(mem::to_json(o)));
}

// The body's provider, and for the routes that need it, that it is the
// confirmed one.
RouteResult<ProviderKind> require_provider(const DreamRequest& body) {
  if (!body.provider) return std::unexpected(RouteError::bad_request(PROVIDER_MISSING));
  return *body.provider;
}

RouteResult<void> require_confirmed(Store& store, ProviderKind kind) {
  auto stored = store.get_meta(settings::META_PROVIDER);
  if (!stored) return std::unexpected(dream_error(stored.error()));
  // A failed read was an error, but a missing setting or a stored name that does not parse just
  // counts as nothing confirmed. That gets the same 400 as a confirmed provider of another kind.
  const auto confirmed = *stored ? core_miner::provider::parse_provider_kind(**stored) : std::nullopt;
  if (!confirmed || *confirmed != kind) return std::unexpected(RouteError::bad_request(settings::NOT_CONFIRMED));
  return {};
}

// The job's outcome is always an answer; the runner's own failures (the
// client left, the job threw) are the only errors.
struct NoFailure {
  // The text can stay empty because the job below never returns this type: even its failures
  // travel as a RouteResult in the value.
  std::string message() const { return {}; }
};
using DreamOutcome = std::expected<RouteResult<Answer>, NoFailure>;

}  // namespace

RouteResult<bool> require_enabled_flag(std::optional<bool> enabled) {
  // Absent is kept apart from false, so a forgotten flag cannot switch the schedule off.
  if (!enabled) return std::unexpected(RouteError::bad_request(ENABLED_FLAG_MISSING));
  return *enabled;
}

RouteResult<DreamRequest> read_dream_request(const http::Request& request) {
  auto body = body::read_record<DreamRequest>(request.body);
  if (!body) return std::unexpected(RouteError::bad_request(DREAM_BODY_INVALID));
  return std::move(*body);
}

RouteResult<std::string> read_dream_query(const http::Request& request) {
  auto it = request.query.find("task_id");
  return it == request.query.end() ? std::string() : it->second;
}

RouteResult<Answer> dream_state(Call& call, const std::string& task_id) {
  auto store = open_store(call.state);
  if (!store) return std::unexpected(std::move(store.error()));
  auto o = mem::overview(*store, task_id);
  if (!o) return std::unexpected(dream_error(o.error()));
  return answer_of(*o);
}

RouteResult<Answer> dream_auto(Call& call, const DreamRequest& body) {
  // The provider is needed even for switching off, since the schedule call takes it.
  auto kind = require_provider(body);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto store = open_store(call.state);
  if (!store) return std::unexpected(std::move(store.error()));
  // Switching off needs no confirmed AI.
  if (!(body.enabled && !*body.enabled)) {
    // An absent flag takes this branch just as true does, so an unconfirmed provider is reported
    // before a missing flag.
    auto confirmed = require_confirmed(*store, *kind);
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  }
  auto enabled = require_enabled_flag(body.enabled);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto o = mem::schedule(*store, body.task_id, *kind, *enabled);
  if (!o) return std::unexpected(dream_error(o.error()));
  return answer_of(*o);
}

RouteResult<Answer> dream_export(Call& call, const DreamRequest& body) {
  const std::filesystem::path db(call.state.db_path);
  // A bare "app.db" has no parent folder and is refused before the store opens; "/data/app.db"
  // exports into "/data".
  if (!db.has_parent_path()) return std::unexpected(RouteError::bad_request(NO_APP_FOLDER));
  auto store = open_store(call.state);
  if (!store) return std::unexpected(std::move(store.error()));
  auto o = mem::overview(*store, body.task_id);
  if (!o) return std::unexpected(dream_error(o.error()));
  auto folder = o->export_to(db.parent_path());
  if (!folder) return std::unexpected(dream_error(folder.error()));
  Answer out = Answer::object();
  out["directory"] = folder->string();
  return out;
}

boost::asio::awaitable<http::Response> dream_consolidate(const Route&, AppState& state, http::Request& request,
                                                         http::Socket* client) {
  // Body and provider are checked before a job exists, so a malformed request costs no pool work.
  auto body = read_dream_request(request);
  if (!body) co_return error_response(body.error());
  auto kind = require_provider(*body);
  if (!kind) co_return error_response(kind.error());
  // The run opens its own store; the confirmation is read on the pool too.
  auto job = [task_id = body->task_id, kind = *kind](const jobs::MineContext& ctx) -> DreamOutcome {
    // The job owns copies of the task id and the kind and takes the database path from its
    // context, so it holds no reference into the coroutine.
    auto store = Store::open(ctx.db_path);
    if (!store) return RouteResult<Answer>(std::unexpected(dream_error(store.error())));
    auto confirmed = require_confirmed(*store, kind);
    if (!confirmed) return RouteResult<Answer>(std::unexpected(std::move(confirmed.error())));
    auto o = mem::consolidate(ctx, task_id, kind);
    // The run has no bound of its own: a raised cancel flag means the client
    // left, whatever the stopped step then reported.
    if (!o && ctx.cancel && ctx.cancel->load()) {
      // Only a failed run gets here: one that finished although the flag was raised still answers
      // with its overview.
      std::fputs("memory: cancelled, the client left\n", stderr);
      return RouteResult<Answer>(std::unexpected(RouteError::internal(std::string(jobs::CLIENT_LEFT))));
    }
    if (!o) return RouteResult<Answer>(std::unexpected(dream_error(o.error())));
    return RouteResult<Answer>(answer_of(*o));
  };
  // The watch lives in the coroutine frame, so the pointer in the options stays valid until the
  // job has been awaited. Without a client socket there is no watch and the pointer is null.
  std::optional<jobs::ClientWatch> watch;
  if (client) watch.emplace(*client);
  jobs::JobOptions opts{.lock = Lock::none, .client = watch ? &*watch : nullptr};
  auto shared = state.shared();
  auto outcome = co_await jobs::run(shared, std::move(opts), std::move(job));
  // Results are unwrapped from the outside in: the runner's own failure, then the route error the
  // job returned, then the answer. The inner values may be read only after both checks.
  if (!outcome) co_return error_response(outcome.error().error);
  if (!*outcome) co_return error_response(outcome->error());
  co_return http::json_response(200, **outcome);
}

}  // namespace quillmere_engine::routes::memory
