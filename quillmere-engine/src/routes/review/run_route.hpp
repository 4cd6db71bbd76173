// POST /api/review/run: the one operation that fills the field guide. Gates
// (body, idle schedule and spacing, provider), then the retiring of old
// pending reviews under the work lock, the gathering and the one-shot
// reviews through the job runner without a lock (a client that leaves stops
// the provider's children), and the save of jobs, cases, encounters and
// consumed cues under the work lock again. The work lock is waited for at
// most `RUN_LOCK_WAIT`; past it the run is refused (503) rather than queued
// for ever behind a long ingest.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "routes/frame.hpp"
#include "routes/health.hpp"

namespace quillmere_engine::routes::review {

inline constexpr auto RUN_LOCK_WAIT = std::chrono::seconds(30);
inline constexpr std::string_view NEEDS_PROVIDER_NOTICE =
    "深度复盘需要大模型读取你的完整对话，请先在「设置 › AI 订阅」里登录一个 AI 工具。";

// "{n} 字" below 10,000, else "{n/10000 with one decimal} 万字".
std::string count_text(std::size_t chars);

// The tallies the notice is made of.
struct NoticeInput {
  int64_t days = 3;
  std::size_t evaluated = 0;
  std::size_t transcript_chars = 0;
  std::size_t created = 0;
  std::size_t skipped = 0;
  std::size_t rejected = 0;
  std::string first_rejection;
  std::size_t provider_errors = 0;
};
std::string run_notice(const NoticeInput& in);

boost::asio::awaitable<http::Response> run_review(const Route& row, AppState& state, http::Request& request,
                                                  http::Socket* client);

}  // namespace quillmere_engine::routes::review
