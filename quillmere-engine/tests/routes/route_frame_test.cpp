// The route frame over its rows: what each column does (lock, pool, store,
// read key, request record), how a refusal and a store error become the
// answer, and that the router's tables carry the API's columns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "app_state.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "core_model/try.hpp"
#include "core_store/db/store.hpp"
#include "routes/frame.hpp"
#include "routes/router.hpp"
#include "runtime.hpp"

namespace qe = quillmere_engine;
namespace asio = boost::asio;
using qe::Lock;
using qe::routes::Answer;
using qe::routes::Call;
using qe::routes::Route;
using qe::routes::RouteError;
using qe::routes::RouteResult;
using qe::routes::frame::serve;
using namespace std::chrono_literals;

namespace {

// What the probe bodies saw.
std::atomic<int> runs{0};
// Only means something once a body has run. Each run overwrites it, so it holds the thread kind of
// the latest one.
std::atomic<bool> ran_on_pool{false};

// Called first by every probe body, so the run count goes up even when that body then refuses or
// fails. The two globals are atomic because bodies run on the I/O or pool thread while the test
// thread reads them.
void note_run(Call& call) {
  ++runs;
  ran_on_pool = call.state.blocking().get_executor().running_in_this_thread();
}

// Shows the store column through the answer itself: "store" is true only if the frame set the
// call's open store before the body ran.
RouteResult<Answer> probe(Call& call) {
  note_run(call);
  qe::http::Json doc = qe::http::Json::object();
  doc["store"] = call.open_store != nullptr;
  return doc;
}

// Counts its run before refusing, which lets a test tell a refusal made by the body from one the
// frame made earlier.
RouteResult<Answer> refuse(Call& call) {
  note_run(call);
  return std::unexpected(RouteError(409, "预览已过期，请重新预览"));
}

// Fails with the store's own error type rather than a RouteError, so that store_fails exercises
// the conversion between the two.
core_store::StoreResult<void> missing_session() {
  return std::unexpected(core_store::StoreError::not_found("找不到这个会话"));
}

RouteResult<Answer> store_fails(Call& call) {
  note_run(call);
  // QM_TRY leaves the body here with the store's error. The case table expects status 500 with the
  // store's text, although the error is a not_found.
  QM_TRY(missing_session());
  return Answer::object();
}

// Accepts exactly the body "7". Anything else, even "7 " with a space, is refused with 400 before
// with_number can run.
RouteResult<int> read_number(const qe::http::Request& request) {
  if (request.body != "7") return std::unexpected(RouteError::bad_request("请求 JSON 格式无效"));
  return 7;
}

// Takes the record that read_number returned, so a run counted here means that the request was
// accepted.
RouteResult<Answer> with_number(Call& call, const int& n) {
  note_run(call);
  Answer doc = Answer::object();
  doc["n"] = n;
  return doc;
}

// The runtime, a running I/O thread and a state on a fresh database.
struct Frame {
  // The members are already built when this body runs, so the I/O thread is live by now. No row is
  // served until the constructor returns, which makes setting the state here sound. The probe
  // globals outlive a Frame and so start from zero again.
  Frame() {
    state.db_path = (dir.path() / "frame.sqlite3").string();
    state.runtime = &runtime;
    runs = 0;
    ran_on_pool = false;
  }
  // The thread must be joined before the members go: destroying a joinable std::thread ends the
  // process. Dropping the guard and stopping the context make run() return, and without that the
  // join would wait for good.
  ~Frame() {
    guard.reset();
    runtime.io().stop();
    io.join();
  }
  // Starts the row on the I/O thread and returns at once. Callers keep the row and the request as
  // named locals until the future is ready, since the coroutine works on them in the meantime. An
  // exception in the coroutine comes out of get().
  std::future<qe::http::Response> serve_row(const Route& row, qe::http::Request& request) {
    return asio::co_spawn(runtime.io(), qe::routes::run(row, state, request), asio::use_future);
  }

  // Declaration order matters: the guard and the thread both use the runtime, and the guard must
  // exist before the thread calls run(), which would otherwise return at once for lack of work.
  qe::Runtime runtime;
  asio::executor_work_guard<asio::io_context::executor_type> guard{runtime.io().get_executor()};
  std::thread io{[this] { runtime.io().run(); }};
  core_model::testing::TempDir dir;
  qe::AppState state;
};

qe::http::Request request_for(const Route& row, std::string body = "") {
  qe::http::Request r;
  r.method = "POST";
  r.path = std::string(row.path);
  r.body = std::move(body);
  return r;
}

// The expected body is built with the engine's own json_error, so its escaping matches. The 500 is
// only there to fill the argument.
std::string error_body(std::string_view message) { return qe::http::json_error(500, message).body; }

}  // namespace

TEST(RouteFrame, EachColumnAndEachRefusal) {
  // One row with its expected outcome. The run count separates refusals made before the body (0)
  // from answers the body gave (1).
  struct Case {
    const char* name;
    Route row;
    std::string body;
    uint16_t status;
    std::string answer;
    int runs;
    bool on_pool;
  };
  const Case cases[] = {
      {"plain row: the connection's task, no store", {.path = "/t", .handler = &serve<&probe>}, "", 200,
       R"({"store":false})", 1, false},
      {"pool row", {.path = "/t", .handler = &serve<&probe>, .pool = true}, "", 200, R"({"store":false})", 1, true},
      {"store row: opened on the pool", {.path = "/t", .handler = &serve<&probe>, .pool = true, .store = true}, "",
       200, R"({"store":true})", 1, true},
      {"read key refused before the body", {.path = "/t", .handler = &serve<&probe>, .read_key = true}, "", 403,
       R"({"error":"请在主窗口查看会话"})", 0, false},
      {"row without a body", {.path = "/api/x", .lock = Lock::work, .pool = true}, "", 501,
       R"({"error":"该功能尚未接入本引擎：/api/x"})", 0, false},
      {"body refused with its text", {.path = "/t", .handler = &serve<&refuse>, .pool = true}, "", 409,
       R"({"error":"预览已过期，请重新预览"})", 1, true},
      {"store error becomes 500", {.path = "/t", .handler = &serve<&store_fails>, .pool = true, .store = true}, "",
       500, error_body(core_store::StoreError::not_found("找不到这个会话").message()), 1, true},
      {"request record read", {.path = "/t", .handler = &serve<&read_number, &with_number>}, "7", 200, R"({"n":7})",
       1, false},
      {"request record refused", {.path = "/t", .handler = &serve<&read_number, &with_number>}, "x", 400,
       R"({"error":"请求 JSON 格式无效"})", 0, false},
  };
  for (const auto& c : cases) {
    // A new Frame for each case gives it an empty database folder and zeroed counters.
    Frame f;
    auto request = request_for(c.row, c.body);
    auto answer = f.serve_row(c.row, request).get();
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
    EXPECT_EQ(runs.load(), c.runs) << c.name;
    // Without a run the flag still holds its reset value, false, which says nothing about the
    // thread.
    if (c.runs > 0) {
      EXPECT_EQ(ran_on_pool.load(), c.on_pool) << c.name;
    }
  }
}

// A row's lock is held for its body: the body waits (no refusal, no time-out)
// until the lock is free; the other lock and lock-free rows do not wait; a
// refused record answers without waiting for the lock at all.
TEST(RouteFrame, LockHeldMeansTheBodyWaits) {
  for (Lock held : {Lock::work, Lock::catchup}) {
    Frame f;
    // The test itself plays the job that holds the lock, and keeps the permit until it resets it
    // below.
    auto permit = f.state.semaphore(held)->try_acquire();
    ASSERT_TRUE(permit);
    const Lock other = held == Lock::work ? Lock::catchup : Lock::work;

    const Route free_row{.path = "/t", .handler = &serve<&probe>, .lock = other, .pool = true};
    auto free_request = request_for(free_row);
    // get() would hang here if this row waited for the held lock, so its return shows that the two
    // locks are independent.
    EXPECT_EQ(f.serve_row(free_row, free_request).get().status, 200);

    const Route refused_row{.path = "/t", .handler = &serve<&read_number, &with_number>, .lock = held};
    auto refused_request = request_for(refused_row, "x");
    EXPECT_EQ(f.serve_row(refused_row, refused_request).get().status, 400);

    // The free row above has already counted one run.
    runs = 0;
    const Route row{.path = "/t", .handler = &serve<&probe>, .lock = held, .pool = true};
    auto request = request_for(row);
    auto pending = f.serve_row(row, request);
    // A time-out means that the row is still pending. With the zero run count after it, this shows
    // the body has not started, rather than started and stalled.
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(runs.load(), 0);
    // Frees the lock, after which the waiting row can run its body and complete the future.
    permit->reset();
    auto answer = pending.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(runs.load(), 1);
  }
}

// A plain file stands where the database's parent folder should be, so the open must fail. Opening
// the same path directly first supplies the text the route has to repeat.
TEST(RouteFrame, StoreThatCannotBeOpenedIs500WithItsText) {
  Frame f;
  const auto blocker = f.dir.path() / "file";
  // The temporary stream closes at the end of this statement, so the file exists before anything
  // tries to open a path below it.
  std::ofstream(blocker) << "x";
  f.state.db_path = (blocker / "db.sqlite3").string();
  auto expected = core_store::Store::open(f.state.db_path);
  ASSERT_FALSE(expected);
  const Route row{.path = "/t", .handler = &serve<&probe>, .pool = true, .store = true};
  auto request = request_for(row);
  auto answer = f.serve_row(row, request).get();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, error_body(expected.error().message()));
  EXPECT_EQ(runs.load(), 0);
}

// The router's rows carry the API table's columns.
TEST(RouteFrame, TablesCarryTheApiColumns) {
  namespace r = qe::routes;
  EXPECT_EQ(r::get_routes().size(), 24u);
  EXPECT_EQ(r::post_routes().size() + r::case_routes().size(), 35u);

  const std::set<std::string_view> work_lock = {
      "/api/ingest",          "/api/settings",          "/api/board/task",     "/api/farm/judge",
      "/api/live/coach",      "/api/review/run",        "/api/farm/arrange",   "/api/deploy/apply",
      "/api/deploy/revert",   "/api/tasks/organize",    "/api/playbooks/save", "/api/skills/install",
      "/api/session/verdict", "/api/playbooks/scope",   "/api/review/settings", "/api/playbooks/review",
      "/api/review/cases/{id}/reveal", "/api/review/cases/{id}/decision"};
  const std::set<std::string_view> read_key = {"/api/workshop", "/api/live/messages"};
  for (auto table : {r::get_routes(), r::post_routes(), r::case_routes()}) {
    // Restarted for each table, because one path may stand in both the GET and the POST table, as
    // /api/settings does.
    std::set<std::string_view> seen;
    for (const Route& row : table) {
      EXPECT_TRUE(seen.insert(row.path).second) << row.path << " twice";
      // Tells the GET table apart by its address. Without this, GET /api/settings would be
      // expected to take the work lock just because its POST namesake does.
      const bool post = table.data() != r::get_routes().data();
      Lock want = Lock::none;
      if (row.path == "/api/catchup") want = Lock::catchup;
      if (post && work_lock.contains(row.path)) want = Lock::work;
      EXPECT_EQ(row.lock, want) << row.path;
      EXPECT_EQ(row.read_key, read_key.contains(row.path)) << row.path;
      // No I/O thread waits on SQLite.
      if (row.store) {
        EXPECT_TRUE(row.pool) << row.path;
      }
    }
  }
}

// The settings save waits for the work lock while another job holds it, and
// then answers: it never reports the lock as taken.
TEST(RouteFrame, SettingsSaveWaitsForTheWorkLock) {
  Frame f;
  // Returns a reference into the table that the span views. A missing path throws, which fails the
  // test instead of returning a reference to nothing.
  auto find = [](std::span<const Route> table, std::string_view path) -> const Route& {
    for (const auto& row : table)
      if (row.path == path) return row;
    throw std::runtime_error("no row");
  };
  const Route& save = find(qe::routes::post_routes(), "/api/settings");
  const Route& read = find(qe::routes::get_routes(), "/api/settings");
  auto permit = f.state.work_lock.try_acquire();
  ASSERT_TRUE(permit);

  auto save_request = request_for(save, R"({"ui":{"a":1}})");
  auto pending = f.serve_row(save, save_request);
  auto read_request = request_for(read);
  read_request.method = "GET";
  // The read answers while the save is still pending, and "ui" is null, so the waiting save has
  // written nothing yet.
  EXPECT_EQ(f.serve_row(read, read_request).get().body, R"({"ai_provider":null,"ui":null})");
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  permit->reset();
  auto answer = pending.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ai_provider":null,"ui":{"a":1}})");
}

// Every row of the route tables has landed: none answers 501 any more.
TEST(RouteTables, EveryRowHasItsHandler) {
  for (const auto table : {qe::routes::get_routes(), qe::routes::post_routes(), qe::routes::case_routes()})
    for (const auto& row : table) EXPECT_NE(row.handler, nullptr) << row.path;
}
