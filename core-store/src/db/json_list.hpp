// Lists bound as one JSON array text, for statements that walk them with
// `json_each(?)`: one statement for a whole list instead of one per item.
// Internal to core_store.
#pragma once

#include <exception>
#include <span>
#include <string>

#include "core_model/json.hpp"
#include "core_store/db/store.hpp"

namespace core_store::db {

// `items` as one compact JSON array of texts (`json_each`'s `key` is then
// the index in `items`).
inline StoreResult<std::string> json_text_list(std::span<const std::string> items) {
  try {
    core_model::json::Json list = core_model::json::Json::array();
    for (const auto& item : items) list.push_back(item);
    return core_model::json::dump_compact(list);
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::json(e.what()));
  }
}

}  // namespace core_store::db
