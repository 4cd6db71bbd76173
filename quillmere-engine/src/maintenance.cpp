#include "maintenance.hpp"

#include <cstdio>
#include <exception>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core_miner/memories/schedule.hpp"
#include "core_miner/organize/organize.hpp"
#include "core_model/redact.hpp"
#include "ingest_jobs.hpp"
#include "core_model/types.hpp"
#include "jobs/runner.hpp"
#include "routes/farm/judge.hpp"
#include "store_access.hpp"

namespace quillmere_engine::maintenance {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Step 1: ingest, then organising when the job asks for it, all under the
// work lock.
asio::awaitable<void> ingest_step(std::shared_ptr<AppState> state, std::string_view trigger) {
  // Organising follows in the same job, so still under the work lock; its
  // result and errors are dropped.
  auto job = [t = std::string(trigger)](const jobs::MineContext& ctx) -> EngineResult<bool> {
    auto organise = ingest_jobs::maintenance_ingest(ctx.db_path.string(), t);
    if (organise && *organise)
      (void)core_miner::organize::organize_semantic_task_cards(
          ctx, core_miner::provider::ProviderKind::OfflineHeuristic, core_miner::organize::kDefaultWindowDays);
    return organise;
  };
  // A store that cannot be opened shows in the memory step's line.
  co_await jobs::run(state, jobs::JobOptions{.lock = Lock::work}, std::move(job));
}

// Step 2: background judging with the confirmed provider; the round and
// its bookkeeping (meta "farm.auto_judge") live with the farm judge route.
asio::awaitable<void> judging_step(std::shared_ptr<AppState> state) {
  co_await routes::farm::judging_round(std::move(state), core_model::types::now_ms());
}

// Step 3: automatic memory consolidation. It keeps itself single through its
// lease in meta, so it takes no lock.
asio::awaitable<void> memory_step(std::shared_ptr<AppState> state) {
  auto job = [](const jobs::MineContext& ctx) -> EngineResult<core_miner::memories::AutomaticOutcome> {
    auto opened = store_access::check_open(ctx.db_path.string());
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto outcome = core_miner::memories::run_automatic(ctx);
    if (!outcome) return std::unexpected(EngineError(EngineError::Kind::Store, outcome.error().message()));
    return std::move(*outcome);
  };
  auto ran = co_await jobs::run(state, jobs::JobOptions{.lock = Lock::none}, std::move(job));
  if (!ran) {
    const char* text = ran.error().error.message.c_str();
    // An exception of the job reads as it did when it reached the round.
    if (ran.error().kind == jobs::JobError::Kind::crashed)
      std::fprintf(stderr, "自动整理记忆中断: %s\n", text);
    else
      std::fprintf(stderr, "无法读取记忆设置: %s\n", text);
    co_return;
  }
  if (ran->error)
    std::fprintf(stderr, "自动整理记忆未完成: %s\n", core_model::redact::redact_memory(*ran->error).c_str());
}

}  // namespace

Clock::time_point next_round_at(Clock::time_point start, Clock::time_point now, Clock::duration period) {
  if (now < start) return start + period;
  const auto periods = (now - start) / period + 1;
  return start + periods * period;
}

asio::awaitable<void> run_round(std::shared_ptr<AppState> state, std::string_view trigger) {
  // The steps are independent: a failure in one never skips the next.
  try {
    co_await ingest_step(state, trigger);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "后台扫描中断: %s\n", e.what());
  }
  try {
    co_await judging_step(state);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "后台判收成中断: %s\n", e.what());
  }
  try {
    co_await memory_step(state);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "自动整理记忆中断: %s\n", e.what());
  }
}

asio::awaitable<void> auto_ingest_loop(std::shared_ptr<AppState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  std::string_view trigger = "startup";
  for (;;) {
    co_await run_round(state, trigger);
    trigger = "timer";
    timer.expires_at(next_round_at(start, Clock::now(), ROUND_PERIOD));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace quillmere_engine::maintenance
