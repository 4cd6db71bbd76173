// The memory consolidation routes: GET /api/memory/dream (the memory state
// of one scope), POST /api/memory/dream (consolidate now with the chosen AI,
// through the job runner, so a client that leaves stops the run and frees
// the lease), POST /api/memory/dream/auto (automatic consolidation on or
// off) and POST /api/memory/dream/export (the Markdown folder beside the
// database).
//
// Refusals of the memory service are answered 400 with their text; every
// other failure is logged ("memory: …", redacted) and answered 500 with one
// fixed text. The routes take no lock: the lease keeps consolidation single.
// Each body opens its own store. Blocking bodies run on the pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core_miner/provider/kind_names.hpp"
#include "core_model/fields.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes::memory {

inline constexpr std::string_view ENABLED_FLAG_MISSING = "请指定是否启用自动整理。";
inline constexpr std::string_view DREAM_BODY_INVALID = "请选择记忆范围和 AI。";
inline constexpr std::string_view PROVIDER_MISSING = "请选择 AI。";
inline constexpr std::string_view NO_APP_FOLDER = "找不到应用数据目录";
inline constexpr std::string_view DREAM_FAILED = "记忆整理未完成。已保留成功提取的内容，请检查 AI 登录及返回格式。";

// The `enabled` member of POST /api/memory/dream/auto when present; else
// the 400 refusal.
RouteResult<bool> require_enabled_flag(std::optional<bool> enabled);

// The request record of the three POST routes ("Request"; closed: an
// unknown key refuses the body).
struct DreamRequest {
  std::string task_id;
  std::optional<core_miner::provider::ProviderKind> provider;
  std::optional<bool> enabled;
};

constexpr auto record_table(core_model::fields::Tag<DreamRequest>) {
  namespace f = core_model::fields;
  return f::table("Request", true, f::field("task_id", &DreamRequest::task_id),
                  f::field("provider", &DreamRequest::provider, f::Presence::Optional),
                  f::field("enabled", &DreamRequest::enabled, f::Presence::Optional));
}

// The body as `DreamRequest`, else 400 "请选择记忆范围和 AI。".
RouteResult<DreamRequest> read_dream_request(const http::Request& request);
// The `task_id` query parameter ("" when absent).
RouteResult<std::string> read_dream_query(const http::Request& request);

// GET /api/memory/dream: the scope's overview.
RouteResult<Answer> dream_state(Call& call, const std::string& task_id);
// POST /api/memory/dream/auto: switches the schedule and answers the view.
RouteResult<Answer> dream_auto(Call& call, const DreamRequest& body);
// POST /api/memory/dream/export: {"directory": the new folder}.
RouteResult<Answer> dream_export(Call& call, const DreamRequest& body);
// POST /api/memory/dream: the consolidation run under the job runner.
boost::asio::awaitable<http::Response> dream_consolidate(const Route& row, AppState& state, http::Request& request,
                                                         http::Socket* client);

}  // namespace quillmere_engine::routes::memory
