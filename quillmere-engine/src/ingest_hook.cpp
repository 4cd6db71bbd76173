#include "ingest_hook.hpp"

namespace quillmere_engine::ingest_hook {

// Wiring point: replace the bodies below with the ingest job once
// `run_incremental_ingest` is linked (open Store; run; reclassify with the
// saved taxonomy; reconcile recall; record_numbers_refresh; for the loop,
// decide on organising from ai_task_cards_meta).

bool available() { return false; }

std::expected<nlohmann::ordered_json, std::string> ingest_on_request(const std::string&) {
  return std::unexpected(std::string(UNAVAILABLE));
}

std::optional<bool> maintenance_ingest(const std::string&, std::string_view) { return std::nullopt; }

}  // namespace quillmere_engine::ingest_hook
