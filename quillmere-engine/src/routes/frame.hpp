// The route frame: one row per route carrying the route table's columns, and
// the one piece of code that applies them.
//
// A row names its request record, the lock its body holds, whether the body
// runs on the blocking pool, whether the frame opens a store for it and
// whether the desktop's read key is required. Serving a row goes, in order:
//   1. read key: refused with 403 "请在主窗口查看会话" before anything runs;
//   2. a row without a body answers 501 with its path;
//   3. the request record is read and checked (before any lock, on the
//      connection's task); a refusal is the answer;
//   4. the row's lock is taken (waiting in arrival order, no time-out);
//   5. on the pool when the row says so: the store is opened (a failure is
//      500 with the store's text), the body runs, the answer is built;
//   6. lock and store are released on every path.
// Every route that touches the database or the file system is a pool row, so
// no I/O thread ever waits on SQLite or a disk.
//
// A body is a plain function returning RouteResult<Answer> (or a whole
// http::Response it kept); the row's handler binds it to the frame:
//   RouteResult<Answer> body(Call&);                       frame::serve<&body>
//   RouteResult<Record> read(const http::Request&);        frame::serve<&read, &body>
//   RouteResult<Answer> body(Call&, const Record&);
// Rows are constant data; serving is safe from any task.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <cassert>
#include <functional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "http/connection.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/error.hpp"

namespace core_store {
class Store;
}

namespace quillmere_engine::routes {

inline constexpr std::string_view READ_KEY_REFUSED = "请在主窗口查看会话";

// What a successful answer (status 200) carries: a record written straight
// (members in declared order) or a JSON document; an http::Json document
// converts into it keeping its sorted keys.
using Answer = http::OrderedJson;
// What a body returns: its answer, or a whole response it holds already (a
// view's answer kept from an earlier request), sent unchanged.
using Reply = std::variant<Answer, http::Response>;

// What the frame hands a body.
struct Call {
  AppState& state;
  const http::Request& request;
  core_store::Store* open_store = nullptr;  // set only for rows with the store column

  // The store the frame opened; only for rows with the store column.
  core_store::Store& store() const {
    assert(open_store && "store() on a row without the store column");
    return *open_store;
  }
};

struct Route;
// `client` is the connection the request came on (null where there is none,
// as in tests); AI routes watch it so a client that leaves stops the job.
using Handler = boost::asio::awaitable<http::Response> (*)(const Route& row, AppState& state,
                                                            http::Request& request, http::Socket* client);

struct Route {
  std::string_view path;
  Handler handler = nullptr;  // null: not built yet (501 with its path)
  // The request record by the name the API documents ("" when the route
  // reads nothing or only its query); its reader is the handler's first step.
  std::string_view record = "";
  Lock lock = Lock::none;
  bool pool = false;      // the body runs on the blocking pool
  bool store = false;     // the frame opens a Store for the body; pool rows only
  bool read_key = false;  // the desktop's read key header is required
};

// Serves `request` with `row` (steps 1 to 6 above). Never fails: every
// outcome is a response; an exception of a body reaches the caller.
boost::asio::awaitable<http::Response> run(const Route& row, AppState& state, http::Request& request,
                                           http::Socket* client = nullptr);

// 501 for a route whose body has not landed yet.
http::Response not_built(std::string_view path);

namespace frame {

// A body with its checked request record bound in.
using Work = std::move_only_function<RouteResult<Reply>(Call&)>;

// Steps 4 to 6 for one row.
boost::asio::awaitable<http::Response> apply(const Route& row, AppState& state, const http::Request& request,
                                             Work work);

// The handler of a body that reads no record.
template <auto Body>
boost::asio::awaitable<http::Response> serve(const Route& row, AppState& state, http::Request& request,
                                             http::Socket*) {
  Work work = [](Call& call) -> RouteResult<Reply> { return Body(call); };
  http::Response response = co_await apply(row, state, request, std::move(work));
  co_return response;
}

// The handler of a body whose request record `Read` reads and checks first.
template <auto Read, auto Body>
boost::asio::awaitable<http::Response> serve(const Route& row, AppState& state, http::Request& request,
                                             http::Socket*) {
  auto record = Read(static_cast<const http::Request&>(request));
  if (!record) co_return error_response(record.error());
  Work work = [r = std::move(*record)](Call& call) -> RouteResult<Reply> { return Body(call, r); };
  http::Response response = co_await apply(row, state, request, std::move(work));
  co_return response;
}

}  // namespace frame

}  // namespace quillmere_engine::routes
