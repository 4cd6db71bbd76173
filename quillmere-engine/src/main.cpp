// quillmere-engine: the local HTTP server with its embedded web UI.
//
// Start-up order is fixed: store checks before the socket exists; live.port,
// live.token and the base-URL line only once the socket listens; background
// tasks and the accept loop only after the line is out.
#include <utility>  // before Asio (Boost 1.74)

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app_state.hpp"
#include "core_ingest/live/rendezvous.hpp"
#include "core_miner/provider/runs.hpp"
#include "core_model/home.hpp"
#include "core_model/tokenize.hpp"
#include "desktop_input.hpp"
#include "http/access.hpp"
#include "http/connection.hpp"
#include "live/state.hpp"
#include "maintenance.hpp"
#include "routes/router.hpp"
#include "runtime.hpp"
#include "store_access.hpp"
#include "workshop.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quillmere_engine;
namespace rendezvous = core_ingest::live::rendezvous;

constexpr uint16_t DEFAULT_PORT = 48236;

struct Args {
  uint16_t port = DEFAULT_PORT;
  std::optional<std::string> db;
  std::optional<std::string> ui_dir;
  bool auto_ingest = false;
  bool desktop_input = false;
};


// Parses the options (environment variables fill in what the command line
// leaves out). Exits 0 after --help and 2 on a usage error.
Args parse_args(int argc, char** argv) {
  CLI::App app{"Local HTTP server with an embedded web UI", "quillmere-engine"};
  std::string port_text;
  Args args;
  auto* port = app.add_option("--port", port_text)->envname("PORT");
  app.add_option("--db", args.db)->envname("DB");
  app.add_option("--ui-dir", args.ui_dir, "Optional UI directory override for live asset reload during development")
      ->envname("UI_DIR");
  auto* auto_ingest =
      app.add_flag("--auto-ingest", args.auto_ingest, "Auto-run incremental ingest in background right after server starts");
  auto* desktop_input = app.add_flag("--desktop-input", args.desktop_input,
                                     "Accept confirmed workshop commands exclusively on the parent app's private stdin");
  try {
    // CLI11 lets a flag take "--flag=value"; ours take no value at all.
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg(argv[i]);
      if (arg == "--") break;
      for (const std::string_view flag : {"--auto-ingest", "--desktop-input"})
        if (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=')
          throw CLI::ArgumentMismatch(fmt::format("{} takes no value", flag));
    }
    app.parse(argc, argv);
    if (port->count() > 0 || !port_text.empty()) {
      auto p = rendezvous::parse_port(port_text);
      if (!p) throw CLI::ValidationError("--port", fmt::format("invalid port number: {}", port_text));
      args.port = *p;
    }
    // Flags from the environment: exactly "true" or "false".
    for (auto [opt, env, slot] : {std::tuple{auto_ingest, "AUTO_INGEST", &args.auto_ingest},
                                  std::tuple{desktop_input, "DESKTOP_INPUT", &args.desktop_input}}) {
      if (opt->count() > 0) continue;
      const char* value = std::getenv(env);
      if (!value) continue;
      if (std::string_view(value) == "true") *slot = true;
      else if (std::string_view(value) == "false") *slot = false;
      else throw CLI::ValidationError(env, fmt::format("invalid value '{}' (expected true or false)", value));
    }
  } catch (const CLI::CallForHelp& e) {
    std::exit(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    std::exit(app.exit(e));
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    std::fprintf(stderr, "%s", app.help().c_str());
    std::exit(2);
  }
  return args;
}

// Ends the process with the "Error: …" line and status 1.
[[noreturn]] void fail(const std::string& diagnostic) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", diagnostic.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::string os_error_text(const boost::system::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Open connections at most; past it one still reading its request (or an
// event stream) is closed for a new one, and with none such new ones wait
// in the listen backlog.
constexpr std::size_t MAX_CONNECTIONS = 256;
// Pauses after a temporary accept failure, doubling up to the last.
constexpr auto ACCEPT_BACKOFF_FIRST = std::chrono::milliseconds(10);
constexpr auto ACCEPT_BACKOFF_LAST = std::chrono::milliseconds(1000);

// Failures of one accept that say nothing about the listening socket: out
// of descriptors or memory for now, or a peer that left before we took it.
bool is_temporary_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// `open_connections` holds one slot per open connection; it must outlive
// every connection task. A connection is accepted first and then given a
// slot, so that at the cap one still waiting for its request can make room
// at once; the loop waits only when none may go.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, http::ConnectionSlots& open_connections,
                                  std::shared_ptr<AppState> state, uint16_t port) {
  asio::steady_timer pause(acceptor.get_executor());
  auto backoff = ACCEPT_BACKOFF_FIRST;
  // The backlog is taken as long as it holds connections; the loop waits
  // for it only once it is empty. (A wait finds connections already there,
  // but costs a trip through the reactor and a thread's wake-up for each
  // one, which under a flood sets how fast the backlog drains.)
  bool drained = true;
  for (;;) {
    boost::system::error_code ec;
    auto strand = asio::make_strand(acceptor.get_executor());
    tcp::socket socket(strand);
    if (drained) co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    drained = false;
    bool refused = false;
    if (!ec) {
      // Accepted with close-on-exec set by the kernel: a program the engine
      // starts on another thread at that moment must not inherit a client's
      // connection (Asio's own accept sets it only afterwards).
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        drained = errno != EINTR;
        continue;
      }
      if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
      } else if (socket.assign(tcp::v4(), fd, ec); ec) {
        // Not registered for events (out of kernel memory or epoll watches):
        // this one connection is refused, and the descriptor not kept.
        ::close(fd);
        refused = true;
      }
    }
    if (ec && (refused || is_temporary_accept_error(ec))) {
      pause.expires_after(backoff);
      boost::system::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, ACCEPT_BACKOFF_LAST);
      continue;
    }
    if (ec) {
      rendezvous::withdraw(state->db_path, port, state->access_token);
      fail(fmt::format("accept failed: {}", os_error_text(ec)));
    }
    backoff = ACCEPT_BACKOFF_FIRST;
    auto slot = co_await open_connections.admit(socket.get_executor(), socket.native_handle());
    asio::co_spawn(strand, http::handle_connection(std::move(socket), state, port, std::move(slot)), asio::detached);
  }
}

// A positive whole number from the environment variable `name`, when it is
// at most `ceiling`; tests lower limits with them, never raise them.
std::optional<int64_t> test_number_from_env(const char* name, int64_t ceiling) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  auto n = http::parse_signed(text);
  if (!n || *n <= 0 || *n > ceiling) return std::nullopt;
  return n;
}

// Tests shorten the request time limits with QM_TEST_READ_TIMEOUT_MS (a
// positive number of milliseconds, never above the default); anything else
// keeps the defaults.
http::ReadLimits read_limits_from_env() {
  http::ReadLimits limits;
  if (auto ms = test_number_from_env("QM_TEST_READ_TIMEOUT_MS", limits.head.count()))
    limits.idle = limits.head = limits.body = std::chrono::milliseconds(*ms);
  return limits;
}

// Tests shorten the write stall limit with QM_TEST_WRITE_TIMEOUT_MS, and an
// answer's own time with QM_TEST_ANSWER_TIME_MS (its base; a tenth of it for
// each MiB); the same rule.
http::WriteLimits write_limits_from_env() {
  http::WriteLimits limits;
  if (auto ms = test_number_from_env("QM_TEST_WRITE_TIMEOUT_MS", limits.stall.count()))
    limits.stall = std::chrono::milliseconds(*ms);
  if (auto ms = test_number_from_env("QM_TEST_ANSWER_TIME_MS", limits.answer.count())) {
    limits.answer = std::chrono::milliseconds(*ms);
    limits.per_mib = std::chrono::milliseconds(std::max<int64_t>(1, *ms / 10));
  }
  return limits;
}

// Tests shorten the live monitor's held-stop delay and tick with
// QM_TEST_LIVE_DONE_DELAY_MS and QM_TEST_LIVE_TICK_MS (positive, never above
// the defaults).
live::LiveTimings live_timings_from_env() {
  live::LiveTimings t;
  if (const char* text = std::getenv("QM_TEST_LIVE_DONE_DELAY_MS"))
    if (auto ms = http::parse_signed(text); ms && *ms > 0 && *ms < t.done_delay_ms) t.done_delay_ms = *ms;
  if (const char* text = std::getenv("QM_TEST_LIVE_TICK_MS"))
    if (auto ms = http::parse_signed(text); ms && *ms > 0 && *ms < t.tick.count()) t.tick = std::chrono::milliseconds(*ms);
  return t;
}

// Tests shorten the live coach's wait for a draft with
// QM_TEST_COACH_LIMIT_MS (positive, never above the default).
std::chrono::milliseconds coach_limit_from_env(std::chrono::milliseconds fallback) {
  if (const char* text = std::getenv("QM_TEST_COACH_LIMIT_MS"))
    if (auto ms = http::parse_signed(text); ms && *ms > 0 && *ms < fallback.count()) return std::chrono::milliseconds(*ms);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // A parent that closed our standard error must not kill the server with
  // the next diagnostic line; socket writes already never raise it.
  std::signal(SIGPIPE, SIG_IGN);
  // The read key leaves the environment before any thread exists.
  workshop::init_read_key_from_env();
  std::optional<std::string> handed_token = http::take_handed_token_from_env();
  Args args = parse_args(argc, argv);

  // Declared before the runtime so that it outlives the tasks the runtime
  // destroys.
  // Tests lower the cap with QM_TEST_MAX_CONNECTIONS, to fill it cheaply,
  // and make the table pause for QM_TEST_STREAM_PICK_PAUSE_MS (at most a
  // second) once it has picked a stream to close, so that the stream may end
  // by itself in between.
  const auto max_connections = static_cast<std::size_t>(
      test_number_from_env("QM_TEST_MAX_CONNECTIONS", static_cast<int64_t>(MAX_CONNECTIONS)).value_or(MAX_CONNECTIONS));
  const std::chrono::milliseconds stream_pick_pause(test_number_from_env("QM_TEST_STREAM_PICK_PAUSE_MS", 1000).value_or(0));
  http::ConnectionSlots open_connections(max_connections, stream_pick_pause);
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }

  const std::string db_path = args.db ? *args.db : store_access::default_db_path();
  if (auto r = store_access::open_and_archive(db_path, routes::REVIEW_POLICY); !r) fail(r.error().message());
  // The live monitor reads the agents' files under the home folder; with
  // none known it has nothing to watch, and a shared temporary folder would
  // let another account plant them. Checked before anything is advertised.
  const auto home = core_model::home::home_folder();
  if (!home) fail(fmt::format("no home folder for the live monitor: {}", home.error()));

  spawn_blocking(runtime->blocking(), [] {
    (void)core_model::tokenize::tokenize_query("warmup 初始化分词");
    return 0;
  });

  tcp::acceptor acceptor(runtime->io());
  {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), args.port);
    acceptor.open(endpoint.protocol(), ec);
    // Nor the listening socket (Asio opens it without close-on-exec).
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // The accept loop calls accept4 itself after a readiness wait.
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) fail(fmt::format("cannot listen on 127.0.0.1:{}: {}", args.port, os_error_text(ec)));
  }
  boost::system::error_code ec;
  const uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) fail(fmt::format("cannot read the local address: {}", os_error_text(ec)));

  auto token = handed_token ? EngineResult<std::string>(std::move(*handed_token)) : http::generate_token();
  if (!token) fail(token.error().message());

  // An orderly stop withdraws the rendezvous files, so that a later listener
  // on this port is never sent hook events with our token, ends the agent
  // runs of AI calls in flight (children and scratch folders), then ends the
  // process by the same signal as before. Registered before the files exist;
  // a signal that comes before the loop runs waits for it.
  asio::signal_set stop_signals(runtime->io(), SIGINT, SIGTERM, SIGHUP);
  stop_signals.async_wait([db_path, port, own_token = *token](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    rendezvous::withdraw(db_path, port, own_token);
    core_miner::provider::end_all_runs();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);
  });

  if (auto r = rendezvous::write_port(db_path, port); !r)
    std::fprintf(stderr, "Unable to advertise live hook port: %s\n", r.error().detail.c_str());
  if (auto r = rendezvous::write_token(db_path, *token); !r)
    std::fprintf(stderr, "Unable to write live token: %s\n", r.error().detail.c_str());

  std::printf("http://127.0.0.1:%u/\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  std::fprintf(stderr, "Open http://127.0.0.1:%u/#token=%s in a browser\n", static_cast<unsigned>(port), token->c_str());

  auto state = std::make_shared<AppState>();
  state->db_path = db_path;
  state->ui_dir = args.ui_dir;
  state->access_token = std::move(*token);
  state->read_limits = read_limits_from_env();
  state->write_limits = write_limits_from_env();
  state->coach_limit = coach_limit_from_env(state->coach_limit);
  state->runtime = runtime.get();
  state->live = live::LiveState::create(*home, db_path, live_timings_from_env());

  if (args.desktop_input) desktop_input::start(state);
  if (args.auto_ingest)
    asio::co_spawn(asio::make_strand(runtime->io()), maintenance::auto_ingest_loop(state), asio::detached);
  asio::co_spawn(asio::make_strand(runtime->io()), live::tick_loop(state->live, runtime->blocking()), asio::detached);
  asio::co_spawn(runtime->io(), accept_loop(acceptor, open_connections, state, port), asio::detached);

  runtime->run();
  return 0;
}
