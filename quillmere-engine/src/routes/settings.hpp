// The settings routes and the AI provider gate.
//
// Two settings live in the store's meta table: the provider the user
// confirmed for AI work ("confirmed_ai_provider", its snake_case name) and the
// page's opaque state ("ui_state", compact JSON of at most 4096 bytes).
// Nothing is cached, so the gate always sees the latest confirmation. Every
// function opens its own store; any thread (the save waits on the job permit).
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "core_miner/provider/kinds.hpp"
#include "http/response.hpp"

namespace quillmere_engine::routes::settings {

inline constexpr std::string_view META_PROVIDER = "confirmed_ai_provider";
inline constexpr std::string_view META_UI = "ui_state";
inline constexpr std::size_t UI_STATE_LIMIT = 4096;

inline constexpr std::string_view CONFIRM_PROVIDER = "请确认选择的 AI 和联网授权";
inline constexpr std::string_view UI_TOO_LARGE = "界面状态太大";
inline constexpr std::string_view NOTHING_TO_SAVE = "没有要保存的设置";
inline constexpr std::string_view UNKNOWN_PROVIDER = "不认识这个 AI";
inline constexpr std::string_view NOT_CONFIRMED = "请先在设置中确认启用这个 AI。";

// A checked settings body: the provider's canonical name and the UI state's
// compact text, each when given.
struct SettingsUpdate {
  std::optional<std::string> ai_provider;
  std::optional<std::string> ui_state;
};

// Reads and checks a POST /api/settings body; the error is the 400 message.
std::expected<SettingsUpdate, std::string_view> parse_settings_update(std::string_view body);

// GET /api/settings: {ai_provider, ui} from the store.
http::Response get_settings(const std::string& db_path);

// POST /api/settings: checks, then writes under the job permit and answers
// with a fresh read.
boost::asio::awaitable<http::Response> save_settings(std::shared_ptr<AppState> state, std::string body);

// The gate every AI route passes: a kind to use, no provider (none requested
// and none confirmed), or the refusal the route answers with unchanged.
using GateResult = std::variant<core_miner::provider::ProviderKind, std::monostate, http::Response>;
GateResult resolve_confirmed_provider(const std::string& db_path, std::optional<std::string_view> requested);

}  // namespace quillmere_engine::routes::settings
