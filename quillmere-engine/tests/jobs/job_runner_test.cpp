// The job runner: the provider gate before the lock, the lock waited for,
// the bound and the client's departure stopping the job, and the lock held
// until an abandoned job really ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app_state.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "engine_error.hpp"
#include "jobs/runner.hpp"
#include "routes/settings.hpp"
#include "runtime.hpp"

namespace qe = quillmere_engine;
namespace asio = boost::asio;
namespace jobs = qe::jobs;
using asio::ip::tcp;
using Kind = jobs::JobError::Kind;
using namespace std::chrono_literals;

namespace {

struct Runner {
  Runner() {
    state->db_path = (dir.path() / "jobs.sqlite3").string();
    state->runtime = &runtime;
  }
  ~Runner() {
    guard.reset();
    runtime.io().stop();
    io.join();
  }
  template <class F>
  auto start(jobs::JobOptions opts, F job) {
    return asio::co_spawn(runtime.io(), jobs::run(state, std::move(opts), std::move(job)), asio::use_future);
  }

  qe::Runtime runtime;
  asio::executor_work_guard<asio::io_context::executor_type> guard{runtime.io().get_executor()};
  std::thread io{[this] { runtime.io().run(); }};
  core_model::testing::TempDir dir;
  std::shared_ptr<qe::AppState> state = std::make_shared<qe::AppState>();
};

// Waits (bounded) until the job has been asked to stop; true when it was.
bool wait_for_cancel(const jobs::MineContext& ctx) {
  for (int i = 0; i < 30000 && !ctx.cancel->load(); ++i) std::this_thread::sleep_for(1ms);
  return ctx.cancel->load();
}

}  // namespace

TEST(JobRunner, GateRefusesBeforeAnythingRuns) {
  struct Case {
    std::optional<std::string> requested;
    std::optional<uint16_t> refusal;
    std::string text_or_kind;
  } cases[] = {
      {"claude_cli", 403, std::string(qe::routes::settings::NOT_CONFIRMED)},
      {"nobody", 400, std::string(qe::routes::settings::UNKNOWN_PROVIDER)},
      {"offline", std::nullopt, "offline_heuristic"},
      {std::nullopt, std::nullopt, ""},  // nothing requested, nothing confirmed: choose automatically
  };
  for (const auto& c : cases) {
    Runner r;
    std::atomic<int> ran{0};
    std::string kind;
    auto job = [&](const jobs::MineContext& ctx) -> qe::EngineResult<int> {
      ++ran;
      kind = ctx.provider_kind;
      return 1;
    };
    auto result = r.start(jobs::JobOptions{.gate = c.requested}, job).get();
    if (c.refusal) {
      ASSERT_FALSE(result) << c.text_or_kind;
      EXPECT_EQ(result.error().kind, Kind::refused);
      EXPECT_EQ(result.error().error.status, *c.refusal);
      EXPECT_EQ(result.error().error.message, c.text_or_kind);
      EXPECT_EQ(ran.load(), 0);
    } else {
      ASSERT_TRUE(result) << c.text_or_kind;
      EXPECT_EQ(kind, c.text_or_kind);
    }
  }
}

TEST(JobRunner, WaitsForTheWorkLock) {
  Runner r;
  auto permit = r.state->work_lock.try_acquire();
  ASSERT_TRUE(permit);
  std::atomic<int> ran{0};
  auto pending = r.start(jobs::JobOptions{}, [&](const jobs::MineContext&) -> qe::EngineResult<int> {
    ++ran;
    return 5;
  });
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(ran.load(), 0);
  permit->reset();
  auto result = pending.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 5);
}

// A bounded wait for the lock gives up with 503 and runs nothing; the one
// that gave up keeps its place in line and hands the permit on, so the
// waiters behind it still get the lock in order.
TEST(JobRunner, ABoundedLockWaitGivesUpAndPassesThePermitOn) {
  Runner r;
  auto permit = r.state->work_lock.try_acquire();
  ASSERT_TRUE(permit);
  std::atomic<int> ran{0};
  auto job = [&](const jobs::MineContext&) -> qe::EngineResult<int> { return ++ran; };
  auto gave_up = r.start(jobs::JobOptions{.lock_wait = 100ms}, job);
  auto patient = r.start(jobs::JobOptions{}, job);
  auto refused = gave_up.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::busy);
  EXPECT_EQ(refused.error().error.status, 503);
  EXPECT_EQ(refused.error().error.message, jobs::LOCK_BUSY);
  EXPECT_EQ(ran.load(), 0);
  permit->reset();
  auto served = patient.get();
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, 1);
  // A free lock is taken at once, bounded or not.
  auto quick = r.start(jobs::JobOptions{.lock_wait = 100ms}, job).get();
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 2);
  EXPECT_TRUE(r.state->work_lock.try_acquire());
}

// At the bound the run answers at once, with the cancel flag set and the
// stop requested (which kills the job's provider children); the job keeps
// the work lock until it returns.
TEST(JobRunner, BoundStopsTheJobAndTheLockOutlivesTheAnswer) {
  Runner r;
  std::promise<bool> stopped;
  std::promise<void> let_go;
  auto released = let_go.get_future().share();
  std::atomic<bool> returned{false};
  auto job = [&, released](const jobs::MineContext& ctx, std::stop_token stop) -> qe::EngineResult<int> {
    const bool cancelled = wait_for_cancel(ctx);
    stopped.set_value(cancelled && stop.stop_requested());
    released.wait();
    returned = true;
    return 1;
  };
  auto result = r.start(jobs::JobOptions{.bound = 50ms}, job).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::timed_out);
  EXPECT_EQ(result.error().error.message, jobs::JOB_TIMED_OUT);
  EXPECT_TRUE(stopped.get_future().get());

  EXPECT_FALSE(r.state->work_lock.try_acquire());  // the abandoned job still runs
  let_go.set_value();
  std::optional<qe::AsyncSemaphore::Permit> after;
  for (int i = 0; i < 30000 && !after; ++i) {
    after = r.state->work_lock.try_acquire();
    if (!after) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(after);
  EXPECT_TRUE(returned.load());
}

TEST(JobRunner, ClientLeavingCancelsTheJob) {
  Runner r;
  tcp::acceptor acceptor(r.runtime.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(acceptor.local_endpoint().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  tcp::socket server(asio::make_strand(r.runtime.io()));
  acceptor.accept(server);

  std::atomic<bool> saw_cancel{false};
  auto job = [&](const jobs::MineContext& ctx) -> qe::EngineResult<int> {
    saw_cancel = wait_for_cancel(ctx);
    return 1;
  };
  auto watched = [&]() -> asio::awaitable<jobs::JobResult<int>> {
    jobs::ClientWatch watch(server);
    auto result = co_await jobs::run(r.state, jobs::JobOptions{.lock = qe::Lock::none, .client = &watch}, job);
    co_return result;
  };
  auto pending = asio::co_spawn(server.get_executor(), watched(), asio::use_future);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  ::close(client);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::client_gone);
  for (int i = 0; i < 30000 && !saw_cancel; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(saw_cancel.load());
}

TEST(JobRunner, JobErrorsAndExceptionsKeepTheirText) {
  Runner r;
  auto failed = r.start(jobs::JobOptions{}, [](const jobs::MineContext&) -> qe::EngineResult<int> {
                   return std::unexpected(qe::EngineError::ingest("扫描失败"));
                 }).get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::failed);
  EXPECT_EQ(failed.error().error.message, "扫描失败");

  auto crashed = r.start(jobs::JobOptions{}, [](const jobs::MineContext&) -> qe::EngineResult<void> {
                    throw std::runtime_error("boom");
                  }).get();
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().kind, Kind::crashed);
  EXPECT_EQ(crashed.error().error.message, "boom");
  // Neither left the lock behind.
  EXPECT_TRUE(r.state->work_lock.try_acquire());
}

namespace {

// A connected pair on `io`: the server end as an Asio socket, the client as
// a plain descriptor.
struct Pair {
  explicit Pair(asio::io_context& io) : server(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    acceptor.accept(server);
    server.non_blocking(true);
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }
  void leave() {
    ::close(client);
    client = -1;
  }
  tcp::socket server;
  int client = -1;
};

// Runs `io` until `done` or about two seconds passed.
void run_until(asio::io_context& io, const bool& done) {
  for (int i = 0; i < 200 && !done; ++i) {
    io.restart();
    io.run_for(10ms);
  }
}

}  // namespace

// Every way a departure can slip past a wait on the socket's next edge.
TEST(ClientWatch, SeesEveryDeparture) {
  {
    // Left before the watch started, and the reactor already took the edge.
    asio::io_context io;
    Pair p(io);
    asio::steady_timer hold(io, 50ms);
    hold.async_wait([](const boost::system::error_code&) {});
    p.leave();
    io.run();
    bool gone = false;
    jobs::ClientWatch watch(p.server);
    watch.start([&] { gone = true; });
    run_until(io, gone);
    EXPECT_TRUE(gone) << "left before the start";
  }
  {
    // A stale wake: the reactor saw the request arrive, the request was read
    // before that news was handled, and the watch started in between. Then
    // the departure.
    asio::io_context io;
    Pair p(io);
    ASSERT_EQ(::write(p.client, "GET", 3), 3);
    std::this_thread::sleep_for(20ms);
    bool gone = false;
    jobs::ClientWatch watch(p.server);
    asio::post(io, [&] {
      char buf[8];
      EXPECT_EQ(::recv(p.server.native_handle(), buf, sizeof buf, 0), 3);
      watch.start([&] { gone = true; });
    });
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(gone);
    p.leave();
    run_until(io, gone);
    EXPECT_TRUE(gone) << "left after a stale wake";
  }
  {
    // Bytes after the request are no departure; the close after them is.
    asio::io_context io;
    Pair p(io);
    bool gone = false;
    jobs::ClientWatch watch(p.server);
    watch.start([&] { gone = true; });
    ASSERT_EQ(::write(p.client, "extra", 5), 5);
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(gone);
    p.leave();
    run_until(io, gone);
    EXPECT_TRUE(gone) << "left after sending more";
  }
  {
    // Stopped and started again: the second start still watches.
    asio::io_context io;
    Pair p(io);
    bool first = false, second = false;
    jobs::ClientWatch watch(p.server);
    watch.start([&] { first = true; });
    io.restart();
    io.run_for(20ms);
    watch.stop();
    watch.start([&] { second = true; });
    p.leave();
    run_until(io, second);
    EXPECT_FALSE(first);
    EXPECT_TRUE(second) << "a second start";
  }
}
