/*
 * Answers the long-lived GET requests with server-sent events. stream_for maps a request to a
 * Stream and serve runs the matching coroutine, which writes the event-stream head first; from
 * then on the HTTP status is fixed and failures can go out only as events. The three AI streams
 * pass the provider gate, announce their stages, run the work through jobs::run with ticks
 * meanwhile, and finish with a done or error event. The live stream instead loops over a broadcast
 * receiver, forwarding snapshots and pings until a write fails or the channel closes. Blocking
 * reads go to the pool, so the coroutines do not hold an I/O thread.
 */
#include "streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "core_model/unicode.hpp"

#include "core_miner/organize/organize.hpp"
#include "core_miner/taxonomy/discover.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_miner/coach/review.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/packet.hpp"
#include "jobs/runner.hpp"
#include "routes/settings.hpp"

namespace quillmere_engine::streams {

namespace asio = boost::asio;
using boost::system::error_code;
using http::Json;
using Clock = std::chrono::steady_clock;

namespace {

struct StreamPath {
  std::string_view path;
  Stream stream;
};

// Paths are compared whole, so a trailing slash does not match. A new entry needs its own case in
// serve.
constexpr StreamPath STREAM_PATHS[] = {
    {"/api/live/stream", Stream::live},
    {"/api/tasks/organize/stream", Stream::organize_tasks},
    {"/api/roles/discover/stream", Stream::discover_roles},
    {"/api/task/review/stream", Stream::task_review},
};

// The second stage's name of the provider that passed the gate.
std::string provider_label(core_miner::provider::ProviderKind kind, std::string_view offline) {
  using core_miner::provider::ProviderKind;
  // The offline wording comes from the caller because the organiser and the role discovery
  // describe their local method differently.
  switch (kind) {
    case ProviderKind::OpenAiApi: return "OpenAI API";
    case ProviderKind::AnthropicApi: return "Anthropic API";
    case ProviderKind::GeminiApi: return "Gemini API";
    case ProviderKind::ClaudeCli: return "Claude CLI";
    case ProviderKind::CodexCli: return "Codex CLI";
    case ProviderKind::AntigravityCli: return "Antigravity CLI";
    case ProviderKind::GeminiCli: return "Gemini CLI";
    case ProviderKind::OfflineHeuristic: return std::string(offline);
  }
  // Reached only by a value outside the enumerators; it falls back to the offline wording.
  return std::string(offline);
}

Json error_data(std::string_view message) {
  Json data = Json::object();
  data["error"] = std::string(message);
  return data;
}

// A failure the page must see: sent as "error_msg" and again as "error".
asio::awaitable<void> send_failure(http::Socket& socket, const Json& data) {
  // If the first write fails the second is skipped. No result is returned, so callers end the
  // stream after this in either case.
  const error_code ec = co_await http::write_event(socket, "error_msg", data);
  if (ec) co_return;
  co_await http::write_event(socket, "error", data);
}

// Closes the sending half so that the client reads the end of the stream. The error is dropped
// because the peer may already have closed.
void shutdown_send(http::Socket& socket) {
  error_code ignored;
  socket.shutdown(http::Socket::shutdown_send, ignored);
}

// The provider gate of the AI streams: the "provider" parameter ("offline"
// when absent) resolved against the confirmed provider. A refusal is sent as
// its error and ends the stream; a passed gate gives the kind.
asio::awaitable<std::optional<core_miner::provider::ProviderKind>> require_provider(http::Socket& socket,
                                                                                   const http::Request& request,
                                                                                   AppState& state) {
  auto it = request.query.find("provider");
  // Only an absent parameter becomes "offline"; one sent with an empty value goes to the gate as
  // the empty string.
  std::string requested = it == request.query.end() ? std::string("offline") : it->second;
  auto gate = co_await jobs::check_gate(state, std::move(requested));
  // Two layers: the outer one says whether the check itself succeeded, the inner one whether it
  // named a provider. Both must hold before the kind is read.
  if (gate && *gate) co_return **gate;
  // A named request never yields "no provider"; treat it as a refusal anyway.
  const Json data = error_data(gate ? std::string(routes::settings::NOT_CONFIRMED) : gate.error().message);
  co_await send_failure(socket, data);
  co_return std::nullopt;
}

// Milliseconds since the stream's start, truncated.
uint64_t elapsed_since(Clock::time_point start) {
  // steady_clock does not run backwards, so the difference is not negative and the cast to
  // unsigned cannot wrap. For example, 1999.9 ms gives 1999.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The result of a stream's work, filled by the task that ran it; `wake`
// ends the stream's wait for its next tick.
template <class T>
struct Pending {
  explicit Pending(asio::any_io_executor ex) : wake(std::move(ex)) {}
  // Empty while the work runs. Once set it holds either the value or the job's error, so a failed
  // job also ends the wait.
  std::optional<jobs::JobResult<T>> result;
  asio::steady_timer wake;
};

// Runs detached beside the stream's own coroutine, hence the parameters by value and the shared
// `pending`. `watch` is a plain pointer into the stream's frame; it stays valid because
// tick_until_done does not return before the result is set, and that happens after jobs::run has
// finished with it.
asio::awaitable<void> run_review(std::shared_ptr<AppState> state, jobs::ClientWatch* watch, std::string task_id,
                                 int64_t window, core_miner::provider::ProviderKind kind, bool force,
                                 std::shared_ptr<Pending<core_store::tasks::EvidenceTaskReview>> pending) {
  auto work = [task_id = std::move(task_id), window, kind, force](const jobs::MineContext& ctx) {
    return core_miner::coach::generate_evidence_review(ctx, task_id, window, kind, force);
  };
  // Takes no lock, unlike the organise and discover jobs, which run under the work lock.
  auto result = co_await jobs::run(std::move(state), jobs::JobOptions{.lock = Lock::none, .client = watch}, std::move(work));
  // The result must be stored before the timer is cancelled: the woken loop tests it to tell the
  // end of the work from a tick. If the loop is busy writing a tick, the cancel wakes nothing and
  // the loop condition finds the result instead.
  pending->result = std::move(result);
  pending->wake.cancel();
}

// Waits for the work of `pending`, sending "tick" every second meanwhile
// (missed ticks are made up back to back). False when a tick could not be
// written: the work is then abandoned and nothing more may be sent.
template <class T>
asio::awaitable<bool> tick_until_done(http::Socket& socket, Pending<T>& pending, Clock::time_point start) {
  bool gone = false;
  auto next = Clock::now() + TICK_PERIOD;  // the immediate first tick is silent
  while (!pending.result) {
    // Deadlines advance from the previous deadline, not from now, and one already past fires at
    // once. With a period of 1 s, a tick due at 1 s whose write blocks until 3.5 s is followed at
    // once by those for 2 s and 3 s, and then by a wait until 4 s.
    pending.wake.expires_at(next);
    error_code ec;
    // The cancel arrives as an error code in `ec`; without redirect_error it would be thrown out
    // of the loop.
    co_await pending.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (pending.result) break;
    if (ec || gone) continue;
    next += TICK_PERIOD;
    Json data = Json::object();
    data["elapsed_ms"] = elapsed_since(start);
    const error_code write_ec = co_await http::write_event(socket, "tick", data);
    if (write_ec) {
      // The client is gone: the watch sees the socket cancelled and stops
      // the job; its result is still awaited so nothing outlives the stream.
      gone = true;
      error_code ignored;
      socket.cancel(ignored);
    }
  }
  // The result is set on both outcomes; false tells the caller not to write it.
  co_return !gone;
}

// The provider's name in the second stage's label.
std::string_view review_provider_label(core_miner::provider::ProviderKind kind) {
  using core_miner::provider::ProviderKind;
  // The returned views point at string literals, so they stay valid after the call.
  switch (kind) {
    case ProviderKind::OpenAiApi: return "OpenAI API";
    case ProviderKind::AnthropicApi: return "Anthropic API";
    case ProviderKind::GeminiApi: return "Gemini API";
    case ProviderKind::ClaudeCli: return "Claude CLI";
    case ProviderKind::CodexCli: return "Codex CLI";
    case ProviderKind::AntigravityCli: return "Antigravity CLI";
    case ProviderKind::GeminiCli: return "Gemini CLI";
    case ProviderKind::OfflineHeuristic: return "本机零费用证据汇总";
  }
  return "";
}

// Builds the data of the review's "stage" events. The total is fixed at 3, for evidence, review
// and finish, so it must change if a step is added.
Json stage(uint64_t elapsed, std::string label, int step) {
  Json data = Json::object();
  data["elapsed_ms"] = elapsed;
  data["label"] = std::move(label);
  data["step"] = step;
  data["total"] = 3;
  return data;
}

// The packet as the stream announces it, or the text to fail with.
struct PacketNote {
  // When set, the other fields keep their defaults and must not be announced.
  std::optional<std::string> error;
  std::string task_name, hash;
  std::size_t sessions = 0, events = 0;
};

// Blocking, so it is run on the pool with its own store. Three cases end in `error`: the store
// does not open, the packet cannot be built, or the build succeeds but finds no such task. Only
// the few values to announce are copied out; the packet itself is freed here.
PacketNote read_packet(const std::string& db_path, const std::string& task_id, int64_t window) {
  PacketNote note;
  auto store = core_store::Store::open(db_path);
  if (!store) {
    note.error = store.error().message();
    return note;
  }
  auto packet = store->build_task_evidence_packet(task_id, window);
  if (!packet) {
    note.error = packet.error().message();
  } else if (!*packet) {
    note.error = std::string(core_miner::coach::kTaskNotFound);
  } else {
    note.task_name = (*packet)->task_name;
    // At most the first eight characters; a shorter hash is taken whole.
    note.hash = (*packet)->input_hash.substr(0, 8);
    note.sessions = (*packet)->sessions.size();
    // Sums over the sessions: three sessions with 4, 0 and 2 events give sessions = 3 and events =
    // 6.
    for (const auto& s : (*packet)->sessions) note.events += s.events.size();
  }
  return note;
}

// Sends stage 1, a log line about the evidence, stage 2, ticks, stage 3, the optional human_delta
// text and then done. A failed write of the head or of an event before done ends the stream at
// once. The request is taken by value, so it lives in this frame across the suspensions.
asio::awaitable<void> task_review_stream(http::Socket& socket, http::Request request, AppState& state) {
  const error_code head_ec = co_await http::write_all(socket, http::EVENT_STREAM_HEAD);
  if (head_ec) co_return;
  const auto start = Clock::now();
  auto id = request.query.find("id");
  // A missing id and an empty one are refused alike, before the provider is checked or the
  // database opened.
  if (id == request.query.end() || id->second.empty()) {
    const Json data = error_data(MISSING_TASK_ID);
    co_await send_failure(socket, data);
    co_return;
  }
  const std::string task_id = id->second;
  const int64_t window = http::window_days(request.query);
  auto force_it = request.query.find("force");
  // Exactly "1" or "true" forces; other spellings such as "TRUE" or "yes" count as false.
  const bool force = force_it != request.query.end() && (force_it->second == "1" || force_it->second == "true");
  const auto provider = co_await require_provider(socket, request, state);
  if (!provider) co_return;

  const Json first = stage(elapsed_since(start), "提取真实转折点与报错证据包", 1);
  const error_code ec1 = co_await http::write_event(socket, "stage", first);
  if (ec1) co_return;
  // Captures copies, since the read runs on a pool thread.
  auto read = [db = state.db_path, task_id, window] { return read_packet(db, task_id, window); };
  // This packet serves the announcement alone: the review job below receives the task id and
  // window, not the packet. A missing task is caught here, before any review is started.
  const PacketNote note = co_await run_blocking(state.blocking(), std::move(read));
  if (note.error) {
    const Json data = error_data(*note.error);
    co_await send_failure(socket, data);
    co_return;
  }
  Json log = Json::object();
  log["elapsed_ms"] = elapsed_since(start);
  log["text"] = fmt::format("证据包就绪（{}）：抽取 {} 条代表会话 / {} 条真实事件摘录（input_hash={}）", note.task_name,
                            note.sessions, note.events, note.hash);
  const error_code ec2 = co_await http::write_event(socket, "log", log);
  if (ec2) co_return;
  const Json second =
      stage(elapsed_since(start), fmt::format("使用 {} 执行证据复盘并校验引用", review_provider_label(*provider)), 2);
  const error_code ec3 = co_await http::write_event(socket, "stage", second);
  if (ec3) co_return;

  using Review = core_store::tasks::EvidenceTaskReview;
  auto ex = co_await asio::this_coro::executor;
  // Shared with run_review, which still touches the timer after it has stored the result.
  auto pending = std::make_shared<Pending<Review>>(ex);
  // Must stay in this frame until the job is over, so there is no early return between the spawn
  // and the end of tick_until_done.
  jobs::ClientWatch watch(socket);
  asio::co_spawn(ex, run_review(state.shared_from_this(), &watch, task_id, window, *provider, force, pending),
                 asio::detached);
  const bool still_there = co_await tick_until_done(socket, *pending, start);
  if (!still_there) co_return;

  // Safe to dereference, because the wait ends only once the optional is filled. What remains to
  // test is whether the job succeeded.
  auto& result = *pending->result;
  if (!result) {
    Json data = error_data(result.error().error.message);
    data["elapsed_ms"] = elapsed_since(start);
    co_await send_failure(socket, data);
    shutdown_send(socket);
    co_return;
  }
  const Review& review = *result;
  const Json third = stage(elapsed_since(start),
                           review.cached ? "命中本地缓存，直接输出已校验复盘" : "复盘完成并落库缓存", 3);
  const error_code ec4 = co_await http::write_event(socket, "stage", third);
  if (ec4) co_return;
  // With no takeaways and a blank prompt upgrade the text is empty and the event is left out.
  if (const std::string delta = human_delta_text(review); !delta.empty()) {
    Json data = Json::object();
    data["text"] = delta;
    const error_code ec5 = co_await http::write_event(socket, "human_delta", data);
    if (ec5) co_return;
  }
  Json done = Json::object();
  done["cached"] = review.cached;
  done["elapsed_ms"] = elapsed_since(start);
  done["review"] = Json(core_store::tasks::to_json(review));
  co_await http::write_event(socket, "done", done);
  shutdown_send(socket);
}

// Whole milliseconds since `start` on the monotonic clock.
uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Announces the collect stage, then hands the organiser to jobs::run, which calls back for the
// "llm" stage and the ticks. Those callbacks write to the same socket as this coroutine, which
// stays suspended until the job is over and only then sends done or error.
asio::awaitable<void> organize_tasks_stream(http::Socket& socket, http::Request request, AppState& state) {
  const error_code head_ec = co_await http::write_all(socket, http::EVENT_STREAM_HEAD);
  if (head_ec) co_return;
  const auto start = Clock::now();
  const auto provider = co_await require_provider(socket, request, state);
  if (!provider) co_return;
  const int64_t window = http::window_days(request.query);

  Json collect = Json::object();
  collect["elapsed_ms"] = elapsed_ms(start);
  // A window of zero or less is shown as 30 days, while the job still receives the value as it was
  // read.
  collect["label"] = fmt::format("正在读取近 {} 天真实交互会话并按主题归组…", window > 0 ? window : 30);
  collect["step"] = "collect";
  co_await http::write_event(socket, "stage", collect);

  // The "llm" stage goes out once the work lock is ours; ticks while the
  // organiser runs; a tick that cannot be written means the page is gone.
  const std::string label = provider_label(*provider, "本机语义规则");
  // The start time and label are copied into the closure; the socket is borrowed, which holds
  // because jobs::run is awaited in this frame.
  auto on_start = [&socket, start, label]() -> asio::awaitable<void> {
    Json stage = Json::object();
    stage["elapsed_ms"] = elapsed_ms(start);
    stage["label"] = fmt::format("正在调用 {} 总结你的 AI 任务卡片（自动拆分混杂目录）…", label);
    stage["step"] = "llm";
    co_await http::write_event(socket, "stage", stage);
  };
  auto on_tick = [&socket, start]() -> asio::awaitable<bool> {
    Json tick = Json::object();
    tick["elapsed_ms"] = elapsed_ms(start);
    const error_code ec = co_await http::write_event(socket, "tick", tick);
    co_return !ec;
  };
  auto job = [kind = *provider, window](const jobs::MineContext& ctx) {
    return core_miner::organize::organize_semantic_task_cards(ctx, kind, window);
  };
  jobs::ClientWatch watch(socket);
  jobs::JobOptions opts{.lock = Lock::work,
                     .client = &watch,
                     .on_start = on_start,
                     .tick_period = TICK_PERIOD,
                     .on_tick = on_tick};
  auto report = co_await jobs::run(state.shared(), std::move(opts), std::move(job));
  // Nobody is left to read an answer, so nothing is written, not even an error.
  if (!report && report.error().kind == jobs::JobError::Kind::client_gone) co_return;
  if (!report) {
    Json data = Json::object();
    data["elapsed_ms"] = elapsed_ms(start);
    data["error"] = report.error().error.message;
    co_await http::write_event(socket, "error", data);
  } else {
    Json done = Json::object();
    done["elapsed_ms"] = elapsed_ms(start);
    done["report"] = Json(core_miner::organize::to_json(*report));
    co_await http::write_event(socket, "done", done);
  }
  shutdown_send(socket);
}

// Counts the portfolio for a log line, runs the discovery under the work lock, then sends one
// "role" event per role found before done. Stage 2 goes out before jobs::run is called, so unlike
// the organiser's "llm" stage it does not show that the lock has been obtained.
asio::awaitable<void> discover_roles_stream(http::Socket& socket, http::Request request, AppState& state) {
  namespace tax = core_miner::taxonomy;
  const error_code head_ec = co_await http::write_all(socket, http::EVENT_STREAM_HEAD);
  if (head_ec) co_return;
  const auto start = Clock::now();
  const auto provider = co_await require_provider(socket, request, state);
  if (!provider) co_return;
  // Captures the frame by reference; that holds because the closure is a local and the coroutine
  // it returns is awaited before the frame moves on.
  auto stage = [&](int step, std::string label) -> asio::awaitable<void> {
    Json data = Json::object();
    data["elapsed_ms"] = elapsed_ms(start);
    data["label"] = std::move(label);
    data["step"] = step;
    data["total"] = 3;
    co_await http::write_event(socket, "stage", data);
  };
  {
    auto first = stage(1, "汇总本机工作目录与交互会话");
    co_await std::move(first);
  }

  // The portfolio on the pool (it opens its own connection).
  auto collect = [db = state.db_path] { return tax::collect_taxonomy_portfolio(db); };
  auto portfolio = co_await run_blocking(state.blocking(), std::move(collect));
  if (!portfolio) {
    // Wrapped in a MineError to obtain the message text the page is shown.
    const Json data = error_data(core_miner::miner::MineError(portfolio.error()).message());
    co_await send_failure(socket, data);
    co_return;
  }
  Json log = Json::object();
  log["elapsed_ms"] = elapsed_ms(start);
  log["text"] = fmt::format("扫描到 {} 条有效会话：{} 个项目目录 + {} 条无目录对话", portfolio->total_sessions,
                            portfolio->folders.size(), portfolio->loose_goals.size());
  co_await http::write_event(socket, "log", log);
  // Releases the folders and goals once they are counted. The job is not given them, and this
  // frame would otherwise keep them in memory until the stream ends.
  portfolio.value() = {};
  {
    auto second = stage(2, fmt::format("调用 {} 归纳工作主题", provider_label(*provider, "本机目录聚类")));
    co_await std::move(second);
  }

  auto on_tick = [&socket, start]() -> asio::awaitable<bool> {
    Json tick = Json::object();
    tick["elapsed_ms"] = elapsed_ms(start);
    const error_code ec = co_await http::write_event(socket, "tick", tick);
    co_return !ec;
  };
  // discover_roles takes no provider argument, so the chosen kind travels in the context. That
  // context is const, hence the modified copy.
  auto job = [kind = *provider](const jobs::MineContext& ctx) {
    jobs::MineContext with_kind = ctx;
    with_kind.provider_kind = std::string(core_miner::provider::json_name(kind));
    return tax::discover_roles(with_kind);
  };
  jobs::ClientWatch watch(socket);
  jobs::JobOptions opts{.lock = Lock::work, .client = &watch, .tick_period = TICK_PERIOD, .on_tick = on_tick};
  auto found = co_await jobs::run(state.shared(), std::move(opts), std::move(job));
  if (!found && found.error().kind == jobs::JobError::Kind::client_gone) co_return;
  if (!found) {
    Json data = Json::object();
    data["elapsed_ms"] = elapsed_ms(start);
    data["error"] = found.error().error.message;
    co_await send_failure(socket, data);
    shutdown_send(socket);
    co_return;
  }
  {
    auto third = stage(3, fmt::format("归纳完成：{} 个主题", found->report.roles_saved));
    co_await std::move(third);
  }
  for (const auto& role : found->report.roles) {
    const Json data = Json(core_store::home::taxonomy::to_json(role));
    // A failed write stops the loop and skips done, since the client can no longer be reached.
    const error_code ec = co_await http::write_event(socket, "role", data);
    if (ec) co_return;
  }
  Json done = Json::object();
  done["elapsed_ms"] = elapsed_ms(start);
  done["provider"] = found->provider;
  done["report"] = Json(core_store::home::taxonomy::to_json(found->report));
  co_await http::write_event(socket, "done", done);
  shutdown_send(socket);
}

// Gives an empty object while the feed has no snapshot, so the page still receives a well-formed
// event.
Json snapshot_or_empty(LiveFeed& feed) {
  if (auto snap = feed.snapshot_json()) return std::move(*snap);
  return Json::object();
}

}  // namespace

// Numbers the takeaways from 1 and puts the trimmed prompt upgrade after a blank line. Takeaways
// "A" and "B" with the upgrade " C " become the lines "1. A", "2. B", an empty one and "C", joined
// by line breaks with none at the end.
std::string human_delta_text(const core_store::tasks::EvidenceTaskReview& review) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < review.human_takeaways.size(); ++i)
    lines.push_back(fmt::format("{}. {}", i + 1, review.human_takeaways[i]));
  const std::string_view upgrade = core_model::unicode::trim(review.human_prompt_upgrade);
  if (!upgrade.empty()) {
    // The empty entry becomes the blank line; without takeaways it is left out, so the text does
    // not start with one.
    if (!lines.empty()) lines.emplace_back();
    lines.emplace_back(upgrade);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// No value means the request is not a stream. The method must be exactly GET, so a HEAD request on
// the same path does not match.
std::optional<Stream> stream_for(const http::Request& request) {
  if (request.method != "GET") return std::nullopt;
  for (const auto& s : STREAM_PATHS)
    if (s.path == request.path) return s.stream;
  return std::nullopt;
}

asio::awaitable<void> live_stream(http::Socket& socket, LiveFeed& feed, Clock::duration ping_period) {
  const error_code head_ec = co_await http::write_all(socket, http::EVENT_STREAM_HEAD);
  if (head_ec) co_return;
  // Subscribe before the first snapshot so nothing published in between is lost.
  auto receiver = feed.channel()->subscribe(socket.get_executor());
  // A client that leaves (or a connection closed to make room) ends the
  // stream at once, not at the next write.
  jobs::ClientWatch watch(socket);
  // The callback holds a plain pointer to the receiver. `watch` is declared after `receiver` and
  // therefore destroyed before it, so this order must be kept.
  watch.start([r = receiver.get()] { r->interrupt(); });
  const Json first = snapshot_or_empty(feed);
  const error_code first_ec = co_await http::write_event(socket, "snapshot", first);
  if (first_ec) co_return;

  // The first ping is due one full period after the first snapshot. With a period of 10 s, a ping
  // due at 10 s whose write ends at 35 s moves the next one to 40 s.
  auto next_ping = Clock::now() + ping_period;
  for (;;) {
    auto item = co_await receiver->next(next_ping);
    error_code ec;
    switch (item.kind) {
      case BroadcastReceiver::Kind::timeout:
        // A line that starts with a colon is a comment in the event-stream format: the page gets
        // no event, but the write keeps the connection busy and fails if the client is gone.
        ec = co_await http::write_all(socket, ": ping\n\n");
        // Missed pings are skipped, not made up.
        while (next_ping <= Clock::now()) next_ping += ping_period;
        break;
      case BroadcastReceiver::Kind::message: {
        // The text is sent as it stands on a single data line, so it must contain no line break;
        // one would cut the event short.
        std::string frame = "event: snapshot\ndata: ";
        frame += item.text;
        frame += "\n\n";
        ec = co_await http::write_all(socket, frame);
        break;
      }
      case BroadcastReceiver::Kind::lagged: {
        // Messages were missed, but they are snapshots, so the current one replaces them all and
        // nothing has to be replayed.
        const Json fresh = snapshot_or_empty(feed);
        ec = co_await http::write_event(socket, "snapshot", fresh);
        break;
      }
      case BroadcastReceiver::Kind::closed:
        shutdown_send(socket);
        co_return;
    }
    // Outside the switch, so this break leaves the loop; those inside the cases only lead here.
    if (ec) break;
  }
  shutdown_send(socket);
}

// Holds the shared state for the whole life of the stream. The coroutines below take it by
// reference and are awaited here, so the reference stays valid until they finish.
asio::awaitable<void> serve(Stream stream, http::Socket& socket, http::Request request,
                            std::shared_ptr<AppState> state) {
  switch (stream) {
    case Stream::live:
      if (state->live) {
        co_await live_stream(socket, *state->live, PING_PERIOD);
      } else {
        // Only a state built without the live monitor (tests) gets here:
        // the page learns at once that there is nothing to watch.
        const error_code head_ec = co_await http::write_all(socket, http::EVENT_STREAM_HEAD);
        if (head_ec) co_return;
        const Json data = error_data(LIVE_UNAVAILABLE);
        co_await send_failure(socket, data);
        shutdown_send(socket);
      }
      co_return;
    case Stream::organize_tasks:
      co_await organize_tasks_stream(socket, std::move(request), *state);
      co_return;
    case Stream::discover_roles:
      co_await discover_roles_stream(socket, std::move(request), *state);
      co_return;
    case Stream::task_review:
      co_await task_review_stream(socket, std::move(request), *state);
      co_return;
  }
}

}  // namespace quillmere_engine::streams
