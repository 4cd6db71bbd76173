#include "runtime.hpp"

#include <algorithm>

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
