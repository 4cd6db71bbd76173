/*
 * Answers one coaching request from start to finish as a single coroutine. The body is checked
 * first, then the live row is looked up, the provider gate is passed and the stored context is
 * read on the blocking pool. Those sources are merged into one draft request, whose topic prefers
 * the request's title, then the live row, then the stored goal, then the default. The job runner
 * drafts the text without a lock, the local templates stand in when that gives nothing, and a
 * second job saves the text under the work lock. The reply is built only after the save has
 * succeeded.
 */
#include "routes/live/coach_route.hpp"

#include <exception>
#include <optional>
#include <string>

#include "core_miner/review_engine/whip.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"
#include "core_store/fieldguide/records.hpp"
#include "jobs/runner.hpp"
#include "routes/body.hpp"
#include "routes/live/coach.hpp"
#include "routes/review/whip_context.hpp"

namespace quillmere_engine::routes::live {

namespace re = core_miner::review_engine;
using core_store::Store;

namespace {

// The body of POST /api/live/coach.
struct LiveCoachBody {
  std::string session_id;
  uint8_t intensity = 2;
  std::optional<std::string> session_title;
  std::optional<std::string> context;
  std::optional<std::string> provider;
  std::optional<bool> regenerate;
};

constexpr auto record_table(core_model::fields::Tag<LiveCoachBody>) {
  namespace f = core_model::fields;
  using R = LiveCoachBody;
  using enum f::Presence;
  // Only session_id is declared without a presence, while the other fields name a default.
  return f::table("LiveCoachBody", false, f::field("session_id", &R::session_id),
                  f::field("intensity", &R::intensity, Default), f::field("session_title", &R::session_title, DefaultNone),
                  f::field("context", &R::context, DefaultNone), f::field("provider", &R::provider, DefaultNone),
                  f::field("regenerate", &R::regenerate, DefaultNone));
}

// A job's plain error text.
struct TextError {
  std::string text;
  const std::string& message() const { return text; }
};

// Copies just the members that the topic and status rules read, so those rules need not know the
// live module's own row type.
LiveRowView row_view(const quillmere_engine::live::LiveSessionRow& row) {
  LiveRowView v;
  v.detail = row.detail;
  v.project_name = row.project_name;
  v.directory = row.directory;
  using S = quillmere_engine::live::LiveStatus;
  switch (row.status) {
    case S::needs_input: v.status = LiveStatus::needs_input; break;
    case S::working: v.status = LiveStatus::working; break;
    case S::done: v.status = LiveStatus::done; break;
    // Every status not named above, idle included, maps to idle. This keeps the value within the
    // four names that live_status_text indexes.
    default: v.status = LiveStatus::idle; break;
  }
  return v;
}

}  // namespace

boost::asio::awaitable<http::Response> draft_whip_cue(const Route&, AppState& state, http::Request& request,
                                                      http::Socket*) {
  // 1 to 3: the body, the id, the intensity.
  auto body = body::read_record<LiveCoachBody>(request.body);
  if (!body) co_return error_response(RouteError::bad_request(body::INVALID_JSON));
  // The trimmed id is the one used from here on: for the row lookup, the stored context, the draft
  // and the saved cue.
  const std::string session_id(core_model::unicode::trim(body->session_id));
  // The limit counts bytes after trimming: 256 bytes pass, 257 are refused.
  if (session_id.empty() || session_id.size() > MAX_COACH_SESSION_BYTES)
    co_return error_response(RouteError::bad_request(COACH_SESSION_INVALID));
  // The clamped value, not the one sent, goes into the draft, the saved cue and the reply.
  const uint8_t intensity = re::clamp_intensity(body->intensity);

  // 4 and 5: the live row and the title hint.
  std::optional<quillmere_engine::live::LiveSessionRow> live_row;
  if (state.live) {
    auto snap = state.live->snapshot();
    for (auto& r : snap.sessions)
      if (r.session_id == session_id) {
        // The row is moved out of the local snapshot, which is not read again, and the loop stops
        // at the first match.
        live_row = std::move(r);
        break;
      }
  }
  std::optional<LiveRowView> view;
  if (live_row) view = row_view(*live_row);
  const std::optional<std::string> title = owned_trimmed_title(body->session_title);
  std::string hint = title.value_or("");
  // A title that is not blank wins as the hint. Without one the row's trimmed detail serves, and
  // with neither the hint stays empty.
  if (!title && live_row && live_row->detail) hint = std::string(core_model::unicode::trim(*live_row->detail));

  // 6. The provider gate.
  auto gate = co_await jobs::check_gate(state, body->provider);
  // A refused provider ends the request here, before the store is opened.
  if (!gate) co_return error_response(gate.error());

  // 7 and 8. The stored context, on a connection closed before the AI call.
  const std::optional<std::string> live_dir = live_row ? live_row->directory : std::nullopt;
  // The closure runs on another thread, so it owns copies of all it reads. The store is local to
  // it, which closes the connection when it returns.
  auto gather = [db = state.db_path, session_id, live_dir, hint]() -> std::expected<review::WhipContext, RouteError> {
    auto opened = Store::open(db);
    if (!opened) return std::unexpected(RouteError(opened.error()));
    return review::whip_context(*opened, session_id,
                                live_dir ? std::optional<std::string_view>(*live_dir) : std::nullopt, hint);
  };
  // Both the normal path and the handler fill the outer optional, so it can be dereferenced below.
  // The inner expected then tells a context from an error.
  std::optional<std::expected<review::WhipContext, RouteError>> gathered;
  try {
    auto done = co_await run_blocking(state.blocking(), std::move(gather));
    gathered.emplace(std::move(done));
  } catch (const std::exception& e) {
    gathered.emplace(std::unexpected(RouteError::internal(e.what())));
  }
  if (!*gathered) co_return error_response(gathered->error());
  review::WhipContext ctx = std::move(**gathered);
  // This points into ctx, so ctx must stay in place until the last use of the pointer. The moves
  // below take only its line lists and leave the session alone.
  const core_model::types::SessionRecord* stored = ctx.session ? &*ctx.session : nullptr;

  // 9 and 10. The topic and the draft request.
  const std::string topic = default_whip_topic(
      stored_session_topic(live_session_topic(title, view ? &*view : nullptr), stored));
  re::WhipDraftRequest draft_req;
  draft_req.session_id = session_id;
  if (live_row) {
    draft_req.recent_actions = live_row->recent_actions;
    draft_req.edited_files = live_row->edited_files;
    draft_req.summary = live_row->summary;
    // The view is set exactly when live_row is, so it can be dereferenced inside this branch.
    if (auto s = live_status_text(&*view)) draft_req.status = std::string(*s);
    if (!live_row->agent_id.empty()) draft_req.agent_id = live_row->agent_id;
  }
  // The stored agent id is used only when there is no live row or the row's own id is empty.
  if (!draft_req.agent_id && stored) draft_req.agent_id = stored->agent_id;
  // The live row's directory goes before the stored one.
  draft_req.directory = stored_session_text(live_dir, stored);
  draft_req.transcript_lines = std::move(ctx.transcript_lines);
  draft_req.rule_lines = std::move(ctx.rule_lines);
  draft_req.topic = topic;
  draft_req.context = body->context;
  draft_req.regenerate = body->regenerate.value_or(false);
  draft_req.intensity = intensity;

  // 11. The draft, within the coach limit; past it the local one.
  auto draft_job = [draft_req, choice = *gate](const jobs::MineContext& c) -> std::expected<re::WhipDraftReply, TextError> {
    return re::generate_whip_llm_draft(c, draft_req, choice);
  };
  // No lock is held during the AI call, so other work can go on. The job has its own copy of
  // draft_req, because the fallback below still needs the original after the job has ended.
  jobs::JobOptions opts{.lock = Lock::none, .bound = state.coach_limit, .client = request.client.get()};
  auto drafted = co_await jobs::run(state.shared(), std::move(opts), std::move(draft_job));
  re::WhipDraftReply draft;
  if (drafted) {
    draft = std::move(*drafted);
  } else {
    // A client that has left ends the request with no cue saved. Any other job error goes on to
    // the local draft, so the request can still succeed.
    if (drafted.error().kind == jobs::JobError::Kind::client_gone) co_return error_response(drafted.error().error);
    draft = re::fallback_whip_draft(draft_req, re::kWhipTimeoutNote);
  }

  // 12 and 13. Save the cue under the work lock.
  auto save = [session_id, intensity, text = draft.prompt](const jobs::MineContext& c)
      -> std::expected<core_store::StoreResult<core_store::fieldguide::WhipCue>, TextError> {
    auto opened = Store::open(c.db_path.string());
    // A failed open is returned as the job's value, not as a job error. It thus reaches the same
    // store error branch below as a failed insert.
    if (!opened) return core_store::StoreResult<core_store::fieldguide::WhipCue>(std::unexpected(opened.error()));
    return opened->insert_whip_cue(session_id, intensity, text);
  };
  auto saved = co_await jobs::run(state.shared(), jobs::JobOptions{.lock = Lock::work, .lock_wait = COACH_LOCK_WAIT},
                                  std::move(save));
  // Two layers are checked in turn: first whether the job itself ran, such as getting the lock in
  // time, then whether the store accepted the cue.
  if (!saved) co_return error_response(saved.error().error);
  if (!*saved) {
    const auto& e = saved->error();
    // A value the store calls invalid is answered as a bad request with the store's detail, and
    // other store errors keep their own mapping.
    if (e.kind() == core_store::StoreError::Kind::Invalid) co_return error_response(RouteError::bad_request(e.detail()));
    co_return error_response(RouteError(e));
  }
  // This refers into saved, which lives until the coroutine ends.
  const auto& cue = **saved;
  http::Json reply = http::Json::object();
  reply["created_at_ms"] = cue.copied_at;
  reply["cue_id"] = cue.cue_id;
  reply["fallback_reason"] = draft.fallback_reason ? http::Json(*draft.fallback_reason) : http::Json(nullptr);
  reply["intensity"] = intensity;
  reply["intensity_label"] = re::intensity_label(intensity);
  reply["model_label"] = draft.model_label;
  reply["provider"] = draft.provider;
  reply["session_id"] = cue.session_id;
  // The title sent back is the chosen topic, so it may be the live detail, the project name, the
  // stored goal or the default text.
  reply["session_title"] = topic;
  reply["shiba_bark"] = draft.shiba_bark;
  reply["source"] = draft.source;
  reply["text"] = draft.prompt;
  co_return http::json_response(200, reply);
}

}  // namespace quillmere_engine::routes::live
