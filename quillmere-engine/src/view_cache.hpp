// The answers of the heavy read views (the farm, the task board, the today
// view, the task list, the home atlas, the overview) kept for a short while,
// so that pages asking for them again and again do not each read 50,000
// sessions.
//
// An answer is kept as its response, written once into one buffer that
// every request it serves shares (and, when large, gzip-encoded once:
// http/encoding.hpp), under its key (route and query)
// together with the database's data version when it was built. It is served
// again only while the version is unchanged, that is while no connection of
// any process has committed a change, and for at most `ttl`, which bounds how
// old the times and windows in it can be. Answers are built outside the lock; when several
// requests want the same missing answer, one builds it and the others wait
// for it. At most `capacity` answers are kept, the oldest dropped first.
// Failures are never kept.
//
// Thread-safe: any thread; `get_or_build` blocks (call it on the pool).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core_store/db/sqlite.hpp"
#include "http/encoding.hpp"
#include "http/response.hpp"

namespace quillmere_engine {

class ViewCache {
 public:
  using Json = nlohmann::ordered_json;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds DEFAULT_TTL{20};
  static constexpr std::size_t DEFAULT_CAPACITY = 32;

  ViewCache() : ViewCache(DEFAULT_TTL, DEFAULT_CAPACITY, {}) {}
  ViewCache(std::chrono::steady_clock::duration ttl, std::size_t capacity, Clock clock);
  ViewCache(const ViewCache&) = delete;
  ViewCache& operator=(const ViewCache&) = delete;

  // The answer under `key` for the database at `db_path`: the kept response
  // when it is still current, else the JSON response of what `build` returns
  // (kept when it is a 200). `build` returns std::expected<Json, E>; its
  // error is passed through unchanged. Without a readable data version
  // nothing is kept.
  template <class Build, class E = typename std::invoke_result_t<Build>::error_type>
  std::expected<http::Response, E> get_or_build(const std::string& db_path, const std::string& key, Build build) {
    Ticket ticket = acquire(db_path, key);
    if (ticket.hit) return *ticket.hit;
    try {
      auto built = build();
      if (!built) {
        release(key, ticket, nullptr);
        return std::unexpected(std::move(built).error());
      }
      http::Response answer = http::json_response(200, *built);
      if (answer.status == 200) http::prepare_gzip(answer);  // once for every request it serves
      http::share_body(answer);  // every request it serves sends the one buffer
      auto response = std::make_shared<const http::Response>(std::move(answer));
      release(key, ticket, response->status == 200 ? response : nullptr);
      return *response;
    } catch (...) {
      release(key, ticket, nullptr);  // the waiters must not wait for ever
      throw;
    }
  }

  // Answers built so far (for tests).
  uint64_t builds() const;

 private:
  struct Entry {
    std::shared_ptr<const http::Response> answer;
    int64_t version = 0;
    std::chrono::steady_clock::time_point built_at;
    bool building = false;
  };
  struct Ticket {
    std::shared_ptr<const http::Response> hit;  // a current answer: serve it
    std::optional<int64_t> version;   // else the version the build starts at; none: do not keep
  };

  // A current answer, or the right to build one (waiting while another
  // request builds the same key).
  Ticket acquire(const std::string& db_path, const std::string& key);
  // Ends a build: keeps `answer` (when not null and a version is known) and
  // wakes the waiters.
  void release(const std::string& key, const Ticket& ticket, std::shared_ptr<const http::Response> answer);
  // The data version seen by the cache's own connection; none when the
  // database cannot be read. Called with `mu_` held.
  std::optional<int64_t> data_version(const std::string& db_path);
  std::chrono::steady_clock::time_point now() const;

  const std::chrono::steady_clock::duration ttl_;
  const std::size_t capacity_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::condition_variable built_;
  std::map<std::string, Entry> entries_;
  std::optional<core_store::db::sqlite::Connection> probe_;  // opened on first use
  std::string probe_path_;
  uint64_t builds_ = 0;
};

}  // namespace quillmere_engine
