// The settings routes and the AI provider gate.
//
// Two settings live in the store's meta table: the provider the user
// confirmed for AI work ("confirmed_ai_provider", its snake_case name) and the
// page's opaque state ("ui_state", compact JSON of at most 4096 bytes).
// Nothing is cached, so the gate always sees the latest confirmation. The
// bodies run on the pool with the store the frame opened (the save under the
// work lock); the gate opens its own store. Blocking.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core_miner/provider/kinds.hpp"
#include "routes/frame.hpp"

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
// The request record of POST /api/settings: `parse_settings_update`, its
// message answered with 400.
RouteResult<SettingsUpdate> read_settings_update(const http::Request& request);

// GET /api/settings: {ai_provider, ui} from the store.
RouteResult<Answer> get_settings(Call& call);

// POST /api/settings: writes what the update gives (the row holds the work
// lock) and answers with a fresh read.
RouteResult<Answer> save_settings(Call& call, const SettingsUpdate& update);

// The gate every AI route and stream passes: the kind to use, none (none
// requested and none confirmed), or the refusal: 400 "不认识这个 AI" for an
// unknown name, 403 "请先在设置中确认启用这个 AI。" for a kind other than
// the confirmed one, 500 with the store's text. A requested offline kind
// passes without opening the store.
RouteResult<std::optional<core_miner::provider::ProviderKind>> resolve_confirmed_provider(
    const std::string& db_path, std::optional<std::string_view> requested);

}  // namespace quillmere_engine::routes::settings
