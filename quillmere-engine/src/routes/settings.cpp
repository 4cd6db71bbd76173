/*
 * Checks a settings change, stores it as up to two meta entries, and decides from one of those
 * entries whether an AI provider may be used. A POST body is judged completely by
 * `parse_settings_update` before `save_settings` writes, so a refused provider or UI state leaves
 * the other value unsaved too. The name saved under META_PROVIDER is what
 * `resolve_confirmed_provider` later compares with a requested kind.
 */
#include "routes/settings.hpp"

#include "core_model/json.hpp"
#include "core_model/try.hpp"
#include "core_store/db/store.hpp"
#include "routes/body.hpp"

namespace quillmere_engine::routes::settings {

namespace provider = core_miner::provider;
using core_store::Store;

namespace {

// The settings a client changes; a member left out (or null) is not changed.
struct SettingsBody {
  std::optional<std::string> ai_provider;
  // Consulted only while the body is checked, for a provider other than the offline one; the flag
  // itself is not stored.
  bool confirm_ai = false;
  std::optional<body::Object> ui;
};

constexpr auto record_table(core_model::fields::Tag<SettingsBody>) {
  namespace f = core_model::fields;
  using R = SettingsBody;
  return f::table("SettingsBody", false, f::field("ai_provider", &R::ai_provider, f::Presence::Optional),
                  f::field("confirm_ai", &R::confirm_ai, f::Presence::Default),
                  f::field("ui", &R::ui, f::Presence::Optional));
}

}  // namespace

std::expected<SettingsUpdate, std::string_view> parse_settings_update(std::string_view text) {
  auto v = body::read_record<SettingsBody>(text);
  if (!v) return std::unexpected(body::INVALID_JSON);
  SettingsUpdate update;
  if (v->ai_provider) {
    auto kind = provider::parse_provider_kind(*v->ai_provider);
    // An unknown name is refused even with `confirm_ai` set, and with the same message as a known
    // kind that lacks it. OfflineHeuristic needs no confirmation.
    if (!kind || (*kind != provider::ProviderKind::OfflineHeuristic && !v->confirm_ai))
      return std::unexpected(CONFIRM_PROVIDER);
    update.ai_provider = std::string(provider::json_name(*kind));
  }
  if (v->ui) {
    // Sorted keys, so the stored text does not depend on the order sent.
    const nlohmann::json sorted = http::Json(*v->ui);
    // Invalid UTF-8 is replaced, as `dump` would otherwise throw. The limit is then measured in
    // bytes on the exact text to be stored: 4096 passes, 4097 is refused.
    std::string ui = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (ui.size() > UI_STATE_LIMIT) return std::unexpected(UI_TOO_LARGE);
    update.ui_state = std::move(ui);
  }
  // A body with only `confirm_ai` ends here, whereas an empty `ui` object counts as a change and
  // is stored as "{}".
  if (!update.ai_provider && !update.ui_state) return std::unexpected(NOTHING_TO_SAVE);
  return update;
}

RouteResult<SettingsUpdate> read_settings_update(const http::Request& request) {
  auto update = parse_settings_update(request.body);
  if (!update) return std::unexpected(RouteError::bad_request(update.error()));
  return std::move(*update);
}

RouteResult<Answer> get_settings(Call& call) {
  Store& store = call.store();
  QM_ASSIGN_OR_RETURN(auto provider_name, store.get_meta(META_PROVIDER));
  QM_ASSIGN_OR_RETURN(auto ui, store.get_meta(META_UI));
  http::Json doc = http::Json::object();
  doc["ai_provider"] = provider_name ? http::Json(*provider_name) : http::Json(nullptr);
  http::Json ui_value = nullptr;
  if (ui) {
    // Stored text that does not parse gives a null `ui`, so the provider can still be read.
    if (auto parsed = core_model::json::parse_strict(*ui)) ui_value = *parsed;
  }
  doc["ui"] = std::move(ui_value);
  return doc;
}

RouteResult<Answer> save_settings(Call& call, const SettingsUpdate& update) {
  Store& store = call.store();
  // The UI state is written first and QM_TRY returns on failure, so a failed UI write leaves the
  // confirmed provider as it was.
  if (update.ui_state) QM_TRY(store.set_meta(META_UI, *update.ui_state));
  if (update.ai_provider) QM_TRY(store.set_meta(META_PROVIDER, *update.ai_provider));
  return get_settings(call);
}

RouteResult<std::optional<provider::ProviderKind>> resolve_confirmed_provider(
    const std::string& db_path, std::optional<std::string_view> requested) {
  std::optional<provider::ProviderKind> wanted;
  if (requested) {
    wanted = provider::parse_provider_kind(*requested);
    if (!wanted) return std::unexpected(RouteError::bad_request(UNKNOWN_PROVIDER));
    if (*wanted == provider::ProviderKind::OfflineHeuristic) return wanted;
  }
  QM_ASSIGN_OR_RETURN(auto store, Store::open(db_path));
  QM_ASSIGN_OR_RETURN(auto stored, store.get_meta(META_PROVIDER));
  std::optional<provider::ProviderKind> confirmed;
  // A stored name that no longer parses leaves `confirmed` empty, which counts as nothing
  // confirmed: a requested online kind is then refused with 403.
  if (stored) confirmed = provider::parse_provider_kind(*stored);
  if (!wanted) return confirmed;  // none when nothing is confirmed either
  if (confirmed && *confirmed == *wanted) return wanted;
  return std::unexpected(RouteError::forbidden(NOT_CONFIRMED));
}

}  // namespace quillmere_engine::routes::settings
