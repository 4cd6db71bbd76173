/*
 * Decides under one mutex whether a caller of `get_or_build` gets a kept response or becomes the
 * builder for its key. `acquire` hands the builder a ticket with the version read before the
 * build, and `release` must follow it, because that clears the `building` mark the waiters depend
 * on. A commit that lands during a build leaves the entry on the older version, so a later
 * `acquire` builds it again.
 */
#include "view_cache.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace quillmere_engine {

ViewCache::ViewCache(std::chrono::steady_clock::duration ttl, std::size_t capacity, Clock clock)
    : ttl_(ttl), capacity_(std::max<std::size_t>(capacity, 1)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ViewCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<int64_t> ViewCache::data_version(const std::string& db_path) {
  namespace sql = core_store::db::sqlite;
  if (!probe_ || probe_path_ != db_path) {
    // Never creates the database: the engine opened it at start-up.
    probe_.reset();
    auto opened = sql::Connection::open(db_path, SQLITE_OPEN_READWRITE);
    if (!opened) return std::nullopt;
    probe_.emplace(std::move(*opened));
    probe_path_ = db_path;
  }
  auto st = probe_->cached("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = (*st)->step();
  if (!row || !*row) return std::nullopt;
  return (*st)->column_int64(0);
}

ViewCache::Ticket ViewCache::acquire(const std::string& db_path, const std::string& key) {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto version = data_version(db_path);
    Entry& e = entries_[key];
    if (e.building) {
      // All keys share one condition variable, so a wake may concern another key. The loop reads
      // the version and finds the entry again, as it may have been erased meanwhile.
      built_.wait(lock);
      continue;
    }
    if (e.answer && version && e.version == *version && now() - e.built_at < ttl_) return {e.answer, version};
    e.building = true;
    ++builds_;
    return {nullptr, version};
  }
}

void ViewCache::release(const std::string& key, const Ticket& ticket, std::shared_ptr<const http::Response> answer) {
  {
    std::lock_guard lock(mu_);
    Entry& e = entries_[key];
    e.building = false;
    if (answer && ticket.version) {
      e.answer = std::move(answer);
      e.version = *ticket.version;
      e.built_at = now();
    } else {
      e.answer.reset();
    }
    // Past the capacity the oldest kept answers go (never one being built).
    while (entries_.size() > capacity_) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.building) continue;
        if (oldest == entries_.end() || it->second.built_at < oldest->second.built_at) oldest = it;
      }
      // When all entries are being built, the map may stay above its capacity for now.
      if (oldest == entries_.end()) break;
      entries_.erase(oldest);
    }
  }
  built_.notify_all();
}

uint64_t ViewCache::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

}  // namespace quillmere_engine
