/*
 * Runs ingests and answers catch-up requests. The ingest body returns its report and hands the
 * open store to a pool job for the log checkpoint. The catch-up handler passes the provider gate,
 * may start an ingest, then condenses the live rows and newest stored sessions into a fingerprint.
 * That text and the provider label decide whether the single remembered brief is reused; otherwise
 * the job runner makes a new one, which replaces it. The catch-up lock is held only around each
 * access to that brief, never while one is being made.
 */
#include "routes/ingest.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "core_miner/catchup/run.hpp"
#include "core_store/db/sessions_list.hpp"
#include "core_store/db/store.hpp"
#include "ingest_jobs.hpp"
#include "jobs/runner.hpp"
#include "routes/body.hpp"
#include "runtime.hpp"

namespace quillmere_engine::routes::ingest {

namespace cu = core_miner::catchup;
using core_miner::provider::ProviderKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t FINGERPRINT_LIVE_ROWS = 6;
constexpr uint64_t FINGERPRINT_SESSIONS = 4;

struct CatchupBody {
  uint32_t away_minutes = 0;
  bool force = false;
  std::optional<std::string> provider;
};

// Found by argument-dependent lookup, so it lives beside the record.
constexpr auto record_table(core_model::fields::Tag<CatchupBody>) {
  namespace f = core_model::fields;
  using R = CatchupBody;
  // Every member may be absent, so {} reads as zero minutes away, no forcing and no named
  // provider.
  return f::table("CatchupBody", false, f::field("away_minutes", &R::away_minutes, f::Presence::Default),
                  f::field("force", &R::force, f::Presence::Default),
                  f::field("provider", &R::provider, f::Presence::DefaultNone));
}

// The newest stored sessions of the fingerprint; none when the store cannot
// be read (the fingerprint then holds the live rows alone).
std::vector<core_model::types::SessionRecord> fingerprint_sessions(const std::string& db_path) {
  // Opening and listing block, so catchup calls this through the pool rather than on its own
  // strand.
  auto store = core_store::Store::open(db_path);
  if (!store) return {};
  core_store::db::SessionFilter filter;
  filter.limit = FINGERPRINT_SESSIONS;
  auto listed = store->list_sessions(filter);
  return listed ? std::move(*listed) : std::vector<core_model::types::SessionRecord>{};
}

http::Response brief_answer(const cu::CatchupBrief& brief, bool cached, std::optional<int64_t> elapsed_ms) {
  http::Json answer = http::Json::object();
  answer["brief"] = cu::to_json(brief);
  answer["cached"] = cached;
  if (elapsed_ms) answer["elapsed_ms"] = *elapsed_ms;
  return http::json_response(200, answer);
}

}  // namespace

RouteResult<Answer> ingest(Call& call) {
  try {
    auto done = ingest_jobs::ingest_on_request(call.state.db_path);
    if (!done) return std::unexpected(RouteError(done.error()));
    // The run's log goes into the database file beside the answer, not before it.
    spawn_blocking(call.state.blocking(), [store = std::move(done->store)]() mutable {
      // The report does not depend on this step, so a failure is only logged.
      if (auto r = store.checkpoint_log(); !r)
        std::fprintf(stderr, "ingest: checkpoint after the answer failed: %s\n", r.error().message().c_str());
    });
    // Only the store was moved into the job above; the report is still whole here.
    return std::move(done->report);
  } catch (const std::exception& e) {
    // The frame lets a body's exceptions through to its caller, so they are turned into an error
    // answer here.
    return std::unexpected(RouteError::internal(std::string("ingest job failed: ") + e.what()));
  }
}

void spawn_background_ingest(AppState& state) {
  // Trying instead of waiting keeps the catch-up answer from queuing behind a running ingest.
  auto permit = state.work_lock.try_acquire();
  if (!permit) return;  // another ingest or writer holds the lock: nothing to do
  // The job outlives this call: the shared pointer keeps the state alive and the moved permit
  // keeps the work lock held.
  spawn_blocking(state.blocking(), [self = state.shared_from_this(), permit = std::move(*permit)]() mutable {
    ingest_jobs::background_ingest(self->db_path);
    // Released explicitly while self still holds the state that owns the lock, since the order in
    // which captures are destroyed is not fixed.
    permit.reset();
  });
}

std::vector<cu::CatchupCandidate> catchup_candidates(std::span<const live::LiveSessionRow> rows) {
  std::vector<cu::CatchupCandidate> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    cu::CatchupCandidate c;
    c.session_id = r.session_id;
    c.agent_id = r.agent_id;
    c.agent_label = r.agent_label;
    c.project_name = r.project_name;
    c.summary = r.summary;
    c.recent_actions = r.recent_actions;
    c.edited_files = r.edited_files;
    c.directory = r.directory;
    c.status = std::string(live::live_status_name(r.status));
    c.detail = r.detail;
    c.todo_step = r.todo_step;
    c.todo_done = r.todo_done;
    c.todo_total = r.todo_total;
    c.updated_at_ms = r.updated_at_ms;
    c.unread = r.unread;
    out.push_back(std::move(c));
  }
  return out;
}

std::string catchup_fingerprint(std::span<const cu::CatchupCandidate> candidates,
                                std::span<const core_model::types::SessionRecord> sessions) {
  std::string out;
  for (std::size_t i = 0; i < candidates.size() && i < FINGERPRINT_LIVE_ROWS; ++i) {
    const auto& c = candidates[i];
    // Session s1, working, updated at 1000 gives "L:s1:working:1000|". A new status or update time
    // changes the text and so misses the cache; changes in rows past the sixth do not.
    out += fmt::format("L:{}:{}:{}|", c.session_id, c.status.value_or(""), c.updated_at_ms);
  }
  for (const auto& s : sessions) out += fmt::format("D:{}:{}:{}|", s.session_id, s.ended_at_ms, s.event_count);
  return out;
}

boost::asio::awaitable<http::Response> catchup(const Route&, AppState& state, http::Request& request, http::Socket*) {
  auto body = body::read_record<CatchupBody>(request.body);
  if (!body) co_return error_response(RouteError::bad_request(body::INVALID_JSON));
  auto gate = co_await jobs::check_gate(state, body->provider);
  if (!gate) co_return error_response(gate.error());
  const std::optional<ProviderKind> kind = *gate;
  const std::string label = kind ? std::string(core_miner::provider::json_name(*kind)) : std::string("auto");

  // The brief uses what is stored now; the ingest serves later requests.
  if (body->force || body->away_minutes != 0) spawn_background_ingest(state);

  std::vector<cu::CatchupCandidate> candidates;
  if (state.live) candidates = catchup_candidates(state.live->snapshot().sessions);
  auto list = [db = state.db_path] { return fingerprint_sessions(db); };
  auto listed = co_await run_blocking(state.blocking(), std::move(list));
  const std::string fingerprint = catchup_fingerprint(candidates, listed);

  const int64_t now = core_model::types::now_ms();
  if (!body->force) {
    std::optional<cu::CatchupBrief> hit;
    {
      // The inner block ends the permit before the answer is built, and the brief is copied out so
      // that nothing refers to the shared entry afterwards.
      AsyncSemaphore::Permit permit = co_await state.catchup_lock.acquire();
      const auto& entry = state.catchup_cache;
      // The limit is exclusive: an entry stored at 1000 serves up to 300999 and is stale at
      // 301000. Since now is read before waiting for the lock, an entry stored meanwhile has a
      // negative age and still matches.
      if (entry && entry->fingerprint == fingerprint && entry->provider_label == label &&
          now - entry->stored_at_ms < CATCHUP_CACHE_MS)
        hit = entry->brief;
    }
    if (hit) {
      // Minutes away are not part of the match, so the copy takes this request's figure; the
      // remembered brief keeps its own.
      if (body->away_minutes != 0) hit->away_minutes = body->away_minutes;
      co_return brief_answer(*hit, true, std::nullopt);
    }
  }

  const auto start = Clock::now();
  // The candidates can be moved because the fingerprint has already been built from them.
  auto work = [candidates = std::move(candidates), away = body->away_minutes, kind](const jobs::MineContext& ctx) {
    return cu::generate_catchup_brief(ctx, candidates, away, kind);
  };
  auto made = co_await jobs::run(state.shared_from_this(),
                                 jobs::JobOptions{.lock = Lock::none, .client = request.client.get()}, std::move(work));
  if (!made) co_return error_response(made.error().error);
  {
    AsyncSemaphore::Permit permit = co_await state.catchup_lock.acquire();
    // Reached by forced requests too, so forcing refreshes the entry for later ones, while a
    // failed job has returned above and leaves the old entry in place. The age counts from now,
    // after the brief was made, but the fingerprint describes the situation before it.
    state.catchup_cache = CatchupCacheEntry{fingerprint, label, *made, core_model::types::now_ms()};
  }
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  co_return brief_answer(*made, false, elapsed);
}

}  // namespace quillmere_engine::routes::ingest
