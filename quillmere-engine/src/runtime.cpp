#include "runtime.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace quillmere_engine {

namespace {
std::size_t worker_count() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }
}  // namespace

// Blocking jobs wait on SQLite locks and file systems, not on the CPU, so the
// pool is wider than the I/O context.
Runtime::Runtime() : io_(static_cast<int>(worker_count())), blocking_(std::max<std::size_t>(16, 4 * worker_count())), workers_(worker_count()) {}

Runtime::~Runtime() {
  io_.stop();
  blocking_.stop();
  blocking_.join();
}

void Runtime::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers_; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(ex);
        auto resume = [handler = std::move(handler), work = std::move(work)]() mutable {
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        };
        std::unique_lock lock(mu_);
        if (count_ > 0) {
          --count_;
          lock.unlock();
          resume();
        } else {
          waiters_.emplace_back(std::move(resume));
        }
      },
      asio::use_awaitable);
  co_return Permit(this);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (count_ == 0) return std::nullopt;
  --count_;
  return Permit(this);
}

asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire_for(
    std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  const bool granted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, &timer](auto handler) {
        using Handler = decltype(handler);
        // The permit and the timer race for the one handler; whoever comes
        // second finds it gone (and a late permit is handed on).
        struct Slot {
          explicit Slot(Handler h)
              : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(*handler))) {}
          std::mutex mu;
          std::optional<Handler> handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
        };
        auto slot = std::make_shared<Slot>(std::move(handler));
        auto complete = [slot](bool got) {
          std::optional<Handler> h;
          {
            std::lock_guard lock(slot->mu);
            if (!slot->handler) return false;
            h.emplace(std::move(*slot->handler));
            slot->handler.reset();
          }
          asio::post(slot->work.get_executor(), [h = std::move(*h), got]() mutable { std::move(h)(got); });
          return true;
        };
        // The timer is armed first: once the waiter is queued, a permit may
        // resume the caller on another thread, which cancels the timer and
        // may end its frame (and the timer) at once.
        timer.async_wait([complete](const boost::system::error_code& ec) {
          if (!ec) complete(false);
        });
        std::unique_lock lock(mu_);
        if (count_ > 0) {
          --count_;
          lock.unlock();
          if (!complete(true)) release();  // the timer came first: hand the permit on
          return;
        }
        waiters_.emplace_back([this, complete] {
          if (!complete(true)) release();
        });
      },
      asio::use_awaitable);
  timer.cancel();
  if (!granted) co_return std::nullopt;
  co_return Permit(this);
}

void AsyncSemaphore::release() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    ++count_;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next();  // the permit passes straight to the next waiter
}

}  // namespace quillmere_engine
