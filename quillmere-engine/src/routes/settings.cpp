#include "routes/settings.hpp"

#include "core_model/json.hpp"
#include "core_store/db/store.hpp"
#include "routes/body.hpp"

namespace quillmere_engine::routes::settings {

namespace asio = boost::asio;
namespace provider = core_miner::provider;
using core_store::Store;

namespace {

// The settings a client changes; a member left out (or null) is not changed.
struct SettingsBody {
  std::optional<std::string> ai_provider;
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
    if (!kind || (*kind != provider::ProviderKind::OfflineHeuristic && !v->confirm_ai))
      return std::unexpected(CONFIRM_PROVIDER);
    update.ai_provider = std::string(provider::json_name(*kind));
  }
  if (v->ui) {
    // Sorted keys, so the stored text does not depend on the order sent.
    const nlohmann::json sorted = http::Json(*v->ui);
    std::string ui = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (ui.size() > UI_STATE_LIMIT) return std::unexpected(UI_TOO_LARGE);
    update.ui_state = std::move(ui);
  }
  if (!update.ai_provider && !update.ui_state) return std::unexpected(NOTHING_TO_SAVE);
  return update;
}

http::Response get_settings(const std::string& db_path) {
  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  auto provider_name = store->get_meta(META_PROVIDER);
  if (!provider_name) return http::json_error(500, provider_name.error().message());
  auto ui = store->get_meta(META_UI);
  if (!ui) return http::json_error(500, ui.error().message());
  http::Json doc = http::Json::object();
  doc["ai_provider"] = *provider_name ? http::Json(**provider_name) : http::Json(nullptr);
  http::Json ui_value = nullptr;
  if (*ui) {
    if (auto parsed = core_model::json::parse_strict(**ui)) ui_value = *parsed;
  }
  doc["ui"] = std::move(ui_value);
  return http::json_response(200, doc);
}

asio::awaitable<http::Response> save_settings(std::shared_ptr<AppState> state, std::string text) {
  auto update = parse_settings_update(text);
  if (!update) co_return http::json_error(400, update.error());
  auto permit = co_await state->job_permit.acquire();
  {
    auto store = Store::open(state->db_path);
    if (!store) co_return http::json_error(500, store.error().message());
    if (update->ui_state) {
      auto written = store->set_meta(META_UI, *update->ui_state);
      if (!written) co_return http::json_error(500, written.error().message());
    }
    if (update->ai_provider) {
      auto written = store->set_meta(META_PROVIDER, *update->ai_provider);
      if (!written) co_return http::json_error(500, written.error().message());
    }
  }
  co_return get_settings(state->db_path);
}

GateResult resolve_confirmed_provider(const std::string& db_path, std::optional<std::string_view> requested) {
  std::optional<provider::ProviderKind> wanted;
  if (requested) {
    wanted = provider::parse_provider_kind(*requested);
    if (!wanted) return http::json_error(400, UNKNOWN_PROVIDER);
    if (*wanted == provider::ProviderKind::OfflineHeuristic) return *wanted;
  }
  auto store = Store::open(db_path);
  if (!store) return http::json_error(500, store.error().message());
  auto stored = store->get_meta(META_PROVIDER);
  if (!stored) return http::json_error(500, stored.error().message());
  std::optional<provider::ProviderKind> confirmed;
  if (*stored) confirmed = provider::parse_provider_kind(**stored);
  if (!wanted) {
    if (confirmed) return *confirmed;
    return std::monostate{};
  }
  if (confirmed && *confirmed == *wanted) return *wanted;
  return http::json_error(403, NOT_CONFIRMED);
}

}  // namespace quillmere_engine::routes::settings
