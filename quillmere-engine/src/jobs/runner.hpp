// The engine's one job runner: every AI route, AI stream and maintenance
// step runs its blocking work through `jobs::run`.
//
// One run, in order:
//   1. the provider gate, when the opts names one (`check_gate`, on the
//      pool): a refusal ends the run with the gate's answer;
//   2. the opts's lock (most jobs: the work lock), waited for in arrival
//      order, without a time-out unless the opts bounds the wait (then a
//      wait past it ends the run as `busy`, nothing started);
//   3. the job on the blocking pool, raced against the opts's bound and
//      against the client leaving;
//   4. at the bound, or when the client leaves, the job's cancel flag is set
//      and its stop requested (provider calls made with the stop token kill
//      their children), and the run returns at once. The lock is released
//      only when the job itself returns, so an abandoned job never overlaps
//      the next one.
// A stream's run also gets a start hook (called once the lock is held,
// before the job) and a tick (every period while the job runs; a tick that
// could not be delivered counts as the client leaving).
//
// A job is a miner's blocking run, `job(const MineContext&)` or
// `job(const MineContext&, std::stop_token)`, returning std::expected<T, E>
// with an error that has `message()`. It runs on a pool thread and must not
// touch the caller's objects; its progress sink is called on that thread.
//
// Thread safety: `run` and `check_gate` are called from a task; a
// `ClientWatch` is used on its socket's strand only.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "core_miner/miner/context.hpp"
#include "core_miner/provider/kinds.hpp"
#include "routes/error.hpp"
#include "runtime.hpp"

namespace quillmere_engine::jobs {

using core_miner::miner::MineContext;

inline constexpr std::string_view JOB_TIMED_OUT = "任务超时，已停止";
inline constexpr std::string_view CLIENT_LEFT = "请求已取消";
inline constexpr std::string_view LOCK_BUSY = "正在导入或整理会话，请稍后再试。";

// Why a run gave no result. `error` is what a route would answer: the gate's
// own refusal, or 500 with the job's text (the caller may answer a time-out
// or a departure with its own text instead).
struct JobError {
  enum class Kind {
    refused,      // the provider gate said no
    failed,       // the job returned its error
    crashed,      // the job threw; `error.message` is the exception's text
    timed_out,    // the bound passed first
    client_gone,  // the client left first
    busy,         // the lock was not free within the opts's wait (503)
  };
  Kind kind;
  routes::RouteError error;
};

template <class T>
using JobResult = std::expected<T, JobError>;

// Watches an HTTP connection whose request has been read: the client has
// left once its socket reads end of stream or fails, or a wait on it is
// cancelled. Created, started and stopped on the socket's strand; never
// outlives the socket.
class ClientWatch {
 public:
  explicit ClientWatch(boost::asio::ip::tcp::socket& socket);
  ~ClientWatch() { stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Calls `on_gone` at most once, on the socket's strand, when the client
  // leaves, also when it left before the start; never after `stop`. Bytes
  // the client sends after its request are dropped, not a departure. A
  // watch may be started again after `stop`.
  void start(std::function<void()> on_gone);
  void stop();

  struct Watching;

 private:
  boost::asio::ip::tcp::socket& socket_;
  std::shared_ptr<Watching> watching_;
};

struct JobOptions {
  // The provider gate: the requested provider name (none: the confirmed
  // one). No gate when absent, as for the maintenance steps.
  std::optional<std::optional<std::string>> gate = std::nullopt;
  Lock lock = Lock::work;
  // Zero: no bound of the runner's own.
  std::chrono::steady_clock::duration bound = std::chrono::steady_clock::duration::zero();
  ClientWatch* client = nullptr;
  std::function<void(const nlohmann::json&)> progress = nullptr;
  // Called on the caller's task once the lock is held, before the job starts.
  std::function<boost::asio::awaitable<void>()> on_start = nullptr;
  // Called on the caller's task every `tick_period` while the job runs (the
  // first one period after the start; missed ticks come back to back);
  // false means the client is gone. Zero period or no hook: no ticks.
  std::chrono::steady_clock::duration tick_period = std::chrono::steady_clock::duration::zero();
  std::function<boost::asio::awaitable<bool>()> on_tick = nullptr;
  // Longest wait for the lock; zero: as long as it takes.
  std::chrono::steady_clock::duration lock_wait = std::chrono::steady_clock::duration::zero();
};

// Step 1 alone (it opens the store, so on the pool): the kind to use, none,
// or the gate's refusal.
boost::asio::awaitable<routes::RouteResult<std::optional<core_miner::provider::ProviderKind>>> check_gate(
    AppState& state, std::optional<std::string> requested);

namespace detail {

enum class Finish { done, bound, gone, tick };

// The first of the job's end, the bound and the client's departure (and the
// ticks before it), handed to the waiting task. An event that arrives while
// nobody waits is kept for the next `arm`: an end is never lost, and an end
// replaces a kept tick. Thread-safe.
class Race {
 public:
  // Keeps `handler` to be completed (on its own executor) by the next
  // `finish`, or completes it at once with the event kept.
  template <class Handler>
  void arm(Handler handler) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    std::move_only_function<void(Finish)> resume = [handler = std::move(handler), work = std::move(work)](
                                                       Finish f) mutable {
      auto ex = work.get_executor();
      boost::asio::post(ex, [handler = std::move(handler), f]() mutable { std::move(handler)(f); });
    };
    std::optional<Finish> kept;
    {
      std::lock_guard lock(mu_);
      if (pending_) {
        kept = pending_;
        // An end stays for every later wait; a tick is delivered once.
        if (*pending_ == Finish::tick) pending_.reset();
      } else {
        resume_ = std::move(resume);
      }
    }
    if (kept) resume(*kept);
  }
  void finish(Finish f);

 private:
  std::mutex mu_;
  std::move_only_function<void(Finish)> resume_;
  std::optional<Finish> pending_;
};

// Sets a stop token on a context that carries one.
template <class Context>
void set_stop(Context& ctx, const std::stop_token& token) {
  if constexpr (requires { ctx.stop = token; }) ctx.stop = token;
}

template <class F>
using JobReturn = typename std::conditional_t<std::is_invocable_v<F&, const MineContext&, std::stop_token>,
                                              std::invoke_result<F&, const MineContext&, std::stop_token>,
                                              std::invoke_result<F&, const MineContext&>>::type;

std::string provider_name(const std::optional<core_miner::provider::ProviderKind>& kind);

}  // namespace detail

// Runs `job` under `opts` (steps 1 to 4 above).
template <class F>
boost::asio::awaitable<JobResult<typename detail::JobReturn<F>::value_type>> run(std::shared_ptr<AppState> state,
                                                                                 JobOptions opts, F job) {
  namespace asio = boost::asio;
  using R = detail::JobReturn<F>;
  using T = typename R::value_type;
  using Clock = std::chrono::steady_clock;

  std::optional<core_miner::provider::ProviderKind> kind;
  if (opts.gate) {
    auto gate = co_await check_gate(*state, *opts.gate);
    if (!gate) co_return std::unexpected(JobError{JobError::Kind::refused, std::move(gate.error())});
    kind = *gate;
  }

  auto permit = std::make_shared<AsyncSemaphore::Permit>();
  if (AsyncSemaphore* lock = state->semaphore(opts.lock)) {
    if (opts.lock_wait > Clock::duration::zero()) {
      std::optional<AsyncSemaphore::Permit> taken = co_await lock->acquire_for(opts.lock_wait);
      if (!taken) co_return std::unexpected(JobError{JobError::Kind::busy, routes::RouteError(503, std::string(LOCK_BUSY))});
      *permit = std::move(*taken);
    } else {
      AsyncSemaphore::Permit taken = co_await lock->acquire();
      *permit = std::move(taken);
    }
  }

  MineContext ctx;
  ctx.db_path = state->db_path;
  ctx.provider_kind = detail::provider_name(kind);
  ctx.deadline = opts.bound > Clock::duration::zero() ? Clock::now() + opts.bound : Clock::time_point::max();
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  ctx.progress = std::move(opts.progress);
  std::stop_source stop;
  detail::set_stop(ctx, stop.get_token());

  struct Slot {
    std::optional<R> value;
    std::exception_ptr thrown;
  };
  auto slot = std::make_shared<Slot>();
  auto race = std::make_shared<detail::Race>();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer bound_timer(executor);
  const bool bounded = ctx.deadline != Clock::time_point::max();

  if (opts.on_start) {
    auto started = opts.on_start();
    co_await std::move(started);
  }
  // The job keeps the state (and so the lock) alive, and its share of the
  // permit, until it really ends.
  auto work = [state, slot, race, permit, ctx, token = stop.get_token(), job = std::move(job)]() mutable {
    try {
      if constexpr (std::is_invocable_v<F&, const MineContext&, std::stop_token>)
        slot->value.emplace(job(static_cast<const MineContext&>(ctx), token));
      else
        slot->value.emplace(job(static_cast<const MineContext&>(ctx)));
    } catch (...) {
      slot->thrown = std::current_exception();
    }
    permit.reset();
    race->finish(detail::Finish::done);
  };
  asio::post(state->blocking(), std::move(work));
  if (bounded) {
    bound_timer.expires_at(ctx.deadline);
    bound_timer.async_wait([race](const boost::system::error_code& ec) {
      if (!ec) race->finish(detail::Finish::bound);
    });
  }
  if (opts.client) opts.client->start([race] { race->finish(detail::Finish::gone); });
  const bool ticking = opts.on_tick && opts.tick_period > Clock::duration::zero();
  asio::steady_timer tick_timer(executor);
  auto next_tick = Clock::now() + opts.tick_period;
  auto arm_tick = [&] {
    tick_timer.expires_at(next_tick);
    tick_timer.async_wait([race](const boost::system::error_code& ec) {
      if (!ec) race->finish(detail::Finish::tick);
    });
  };
  if (ticking) arm_tick();
  auto wait = [&](auto handler) { race->arm(std::move(handler)); };
  detail::Finish finish = detail::Finish::done;
  for (;;) {
    const detail::Finish event =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(detail::Finish)>(wait, asio::use_awaitable);
    finish = event;
    if (finish != detail::Finish::tick) break;
    auto delivered = opts.on_tick();
    const bool alive = co_await std::move(delivered);
    if (!alive) {
      finish = detail::Finish::gone;
      break;
    }
    // Missed ticks are made up back to back.
    next_tick += opts.tick_period;
    arm_tick();
  }
  tick_timer.cancel();
  bound_timer.cancel();
  if (opts.client) opts.client->stop();

  if (finish != detail::Finish::done) {
    ctx.cancel->store(true);
    stop.request_stop();
    if (finish == detail::Finish::bound)
      co_return std::unexpected(JobError{JobError::Kind::timed_out, routes::RouteError::internal(JOB_TIMED_OUT)});
    co_return std::unexpected(JobError{JobError::Kind::client_gone, routes::RouteError::internal(CLIENT_LEFT)});
  }
  if (slot->thrown) {
    std::string what = "job ended abnormally";
    try {
      std::rethrow_exception(slot->thrown);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    co_return std::unexpected(JobError{JobError::Kind::crashed, routes::RouteError::internal(what)});
  }
  R& value = *slot->value;
  if (!value)
    co_return std::unexpected(JobError{JobError::Kind::failed, routes::RouteError::internal(value.error().message())});
  if constexpr (std::is_void_v<T>) {
    co_return JobResult<void>{};
  } else {
    co_return std::move(*value);
  }
}

}  // namespace quillmere_engine::jobs
