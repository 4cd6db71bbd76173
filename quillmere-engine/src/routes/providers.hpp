// The provider routes: detection, the login-shell redetect, the login and
// quota check of two agent tools, and the one-word test prompt.
//
// Nothing here touches the store. Detection, tool search and tool runs go to
// the blocking pool. Every provider text that reaches an answer has been
// through `redact_text` first, so no key or home path leaves the engine.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "core_miner/provider/kinds.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere_engine::routes::providers {

inline constexpr std::string_view CONFIRM_CHECK = "请先确认联网检查";
inline constexpr std::string_view CONFIRM_TEST = "请先确认联网测试";
inline constexpr std::string_view PICK_TOOL = "请选择要检查的工具";
inline constexpr std::string_view OFFLINE_NO_TEST = "离线规则不调用 AI，不用试";
inline constexpr std::string_view NO_REPLY = "没有收到要求的回复，请检查所选模型和登录状态。";

boost::asio::awaitable<http::Response> list_providers(std::shared_ptr<AppState>& state, http::Request& request);
boost::asio::awaitable<http::Response> redetect_providers(std::shared_ptr<AppState>& state, http::Request& request);
boost::asio::awaitable<http::Response> check_provider_status(std::shared_ptr<AppState>& state,
                                                             http::Request& request);
boost::asio::awaitable<http::Response> test_provider(std::shared_ptr<AppState>& state, http::Request& request);

// The check line for a finished tool run of `kind` (codex or agy).
std::string classify_check(core_miner::provider::ProviderKind kind, int exit_status, std::string_view out,
                           std::string_view err);
// The test reply of an answer: its "reply" member (else the whole text),
// trimmed, with trailing "。" "." "!" "！" removed.
std::string test_reply(std::string_view answer);

}  // namespace quillmere_engine::routes::providers
