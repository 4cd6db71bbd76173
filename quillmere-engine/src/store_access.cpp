#include "store_access.hpp"

#include "core_store/db/store.hpp"

namespace quillmere_engine::store_access {

std::string default_db_path() { return core_store::default_db_path().string(); }

std::expected<void, std::string> check_open(const std::string& db_path) {
  auto store = core_store::Store::open(db_path);
  if (!store) return std::unexpected(store.error().message());
  return {};  // closed again here: the engine keeps no connection open
}

std::expected<void, std::string> open_and_archive(const std::string& db_path, std::string_view policy_id) {
  auto store = core_store::Store::open(db_path);
  if (!store) return std::unexpected(store.error().message());
  if (auto r = store->archive_legacy_pending_reviews(policy_id); !r) return std::unexpected(r.error().message());
  return {};
}

}  // namespace quillmere_engine::store_access
