// The engine's asynchronous runtime: one multi-threaded I/O context for
// connections, streams and timers, a separate pool for blocking work (SQLite,
// the segmenter, file scans), and the one-permit asynchronous semaphore that
// keeps ingest and AI jobs from overlapping.
//
// Thread safety: `Runtime` is created once in `main` and outlives every task.
// `AsyncSemaphore` may be used from any thread; waiting suspends the task,
// never a thread, and waiters are served first come, first served.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace quillmere_engine {

namespace asio = boost::asio;

class Runtime {
 public:
  // Worker count of the I/O context: the machine's hardware threads.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Runs the I/O context on the worker threads and the calling thread until
  // it is stopped.
  void run();
  void stop() { io_.stop(); }

 private:
  asio::io_context io_;
  asio::thread_pool blocking_;
  std::size_t workers_;
};

// Runs `f` on the blocking pool and resumes the awaiting task with its result
// (on the task's own executor). An exception thrown by `f` is rethrown in the
// task; that is how a job that "ended abnormally" shows.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
  // Not a coroutine itself: the awaitable comes straight from the initiation,
  // so `f` lives in exactly one place at every moment.
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "blocking jobs return a value");
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      [&pool](auto handler, F job) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr ep;
          std::optional<R> value;
          try {
            value.emplace(job());
          } catch (...) {
            ep = std::current_exception();
          }
          auto ex = work.get_executor();
          asio::dispatch(ex, [handler = std::move(handler), ep, value = std::move(value)]() mutable {
            if (value) std::move(handler)(ep, std::move(*value));
            else std::move(handler)(ep, R{});
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

// Starts `f` on the blocking pool without waiting for it.
template <class F>
void spawn_blocking(asio::thread_pool& pool, F f) {
  asio::post(pool, [f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
    }
  });
}

class AsyncSemaphore {
 public:
  // Holds one permit until destroyed or moved from.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (s_) std::exchange(s_, nullptr)->release();
    }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : count_(permits) {}

  // Waits (suspending the task) until a permit is free.
  asio::awaitable<Permit> acquire();
  // A permit when one is free right now, else none.
  std::optional<Permit> try_acquire();
  // Waits at most `limit` for a permit; none when the time passed first. A
  // waiter that gave up keeps its place and hands the permit straight on.
  asio::awaitable<std::optional<Permit>> acquire_for(std::chrono::steady_clock::duration limit);

 private:
  void release();

  std::mutex mu_;
  std::size_t count_;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace quillmere_engine
