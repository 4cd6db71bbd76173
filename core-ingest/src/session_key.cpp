/*
 * Builds session ids by putting a prefix before an id; `claude` returns an id that already has it
 * unchanged.
 */
#include "core_ingest/session_key.hpp"

namespace core_ingest::session_key {

std::string join(std::string_view prefix, std::string_view id) {
  std::string key(prefix);
  key += id;
  return key;
}

std::string claude(std::string_view id) {
  if (id.starts_with(CLAUDE)) return std::string(id);
  return join(CLAUDE, id);
}

}  // namespace core_ingest::session_key
