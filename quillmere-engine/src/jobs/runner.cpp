#include "jobs/runner.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "routes/settings.hpp"

namespace quillmere_engine::jobs {

namespace asio = boost::asio;

// One start's state, shared with its pending wait; touched on the strand.
struct ClientWatch::Watching {
  std::function<void()> on_gone;
  bool stopped = false;
};

namespace {

// Takes (and drops) what the client sent after its request; true once it
// has left. Bounded per call: a wait is queued again for the rest.
bool client_departed(int fd) {
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
  return false;
}

void fire(const std::shared_ptr<ClientWatch::Watching>& w) {
  if (w->stopped) return;
  w->stopped = true;
  auto on_gone = std::move(w->on_gone);
  on_gone();
}

// The reactor wakes a wait only on an edge, so a departure that came before
// the wait was queued would go unseen, and a wake may be stale (for bytes
// already read). So: queue the wait first, then look at the socket; and
// after every wake that was no departure, the same again.
void watch(asio::ip::tcp::socket& socket, std::shared_ptr<ClientWatch::Watching> w) {
  socket.async_wait(asio::socket_base::wait_read, [w, &socket](const boost::system::error_code& ec) {
    if (w->stopped) return;  // the socket may be gone once stopped
    if (ec) {
      fire(w);
      return;
    }
    watch(socket, w);
  });
  if (client_departed(socket.native_handle())) {
    // Answered from the strand's queue, as a wake would be.
    asio::post(socket.get_executor(), [w] { fire(w); });
  }
}

}  // namespace

ClientWatch::ClientWatch(asio::ip::tcp::socket& socket) : socket_(socket) {}

void ClientWatch::start(std::function<void()> on_gone) {
  stop();
  watching_ = std::make_shared<Watching>();
  watching_->on_gone = std::move(on_gone);
  watch(socket_, watching_);
}

void ClientWatch::stop() {
  if (watching_) watching_->stopped = true;
}

std::string detail::provider_name(const std::optional<core_miner::provider::ProviderKind>& kind) {
  return kind ? std::string(core_miner::provider::json_name(*kind)) : std::string();
}

void detail::Race::finish(Finish f) {
  std::move_only_function<void(Finish)> resume;
  {
    std::lock_guard lock(mu_);
    resume = std::move(resume_);
    resume_ = nullptr;
    if (!resume) {
      // Nobody waits: keep the first end (over a tick), or the tick.
      if (!pending_ || (*pending_ == Finish::tick && f != Finish::tick)) pending_ = f;
      return;
    }
  }
  resume(f);
}

asio::awaitable<routes::RouteResult<std::optional<core_miner::provider::ProviderKind>>> check_gate(
    AppState& state, std::optional<std::string> requested) {
  auto job = [db = state.db_path, requested = std::move(requested)] {
    return routes::settings::resolve_confirmed_provider(
        db, requested ? std::optional<std::string_view>(*requested) : std::nullopt);
  };
  auto gate = co_await run_blocking(state.blocking(), std::move(job));
  co_return gate;
}

}  // namespace quillmere_engine::jobs
