#include "jobs/runner.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "routes/settings.hpp"

namespace quillmere_engine::jobs {

namespace asio = boost::asio;

ClientWatch::ClientWatch(asio::ip::tcp::socket& socket) : socket_(socket), stopped_(std::make_shared<bool>(false)) {}

void ClientWatch::start(std::function<void()> on_gone) {
  // The handler runs on the socket's strand, like `stop`, so the flag needs
  // no lock and the socket is never touched once stopped.
  socket_.async_wait(asio::socket_base::wait_read,
                     [stopped = stopped_, &socket = socket_, on_gone = std::move(on_gone)](
                         const boost::system::error_code& ec) {
                       if (*stopped) return;
                       if (ec) {
                         on_gone();
                         return;
                       }
                       char c;
                       const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                       if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) on_gone();
                     });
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
