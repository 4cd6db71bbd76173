#include "workshop.hpp"

#include <cstdio>
#include <cstdlib>

#include "core_model/json.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "core_store/workshop/offers.hpp"
#include "http/access.hpp"

namespace quillmere_engine::workshop {

namespace {
std::optional<std::string>& key_slot() {
  static std::optional<std::string> key;
  return key;
}
}  // namespace

void init_read_key_from_env() {
  const char* raw = std::getenv(READ_KEY_ENV);
  if (!raw) return;
  std::string value(raw);
  // Gone from the environment whatever it holds, so no child inherits it.
  ::unsetenv(READ_KEY_ENV);
  if (!core_model::unicode::is_valid_utf8(value)) return;
  if (core_model::types::canonical_uuid(value)) key_slot() = std::move(value);
}

const std::optional<std::string>& read_key() { return key_slot(); }

bool has_read_key(const http::Request& request) {
  const auto& key = read_key();
  if (!key) return false;
  if (request.headers.empty()) return false;
  auto it = request.headers.find(std::string(READ_KEY_HEADER));
  if (it == request.headers.end()) return false;
  return http::constant_time_equal(it->second, *key);
}

std::optional<AcceptCommand> parse_local_command(std::string_view line) {
  auto doc = core_model::json::parse_strict(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& obj = *doc;
  auto kind = obj.find("kind");
  if (kind == obj.end() || !kind->is_string() || kind->get<std::string>() != "accept") return std::nullopt;
  AcceptCommand cmd;
  std::size_t known = 1;
  for (auto [name, slot] : {std::pair{"session_id", &cmd.session_id}, std::pair{"request_id", &cmd.request_id},
                            std::pair{"completion_key", &cmd.completion_key}}) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
    ++known;
  }
  if (obj.size() != known) return std::nullopt;  // no other member is allowed
  return cmd;
}

void accept_completion(const AcceptCommand& command, const std::shared_ptr<LiveFeed>& live,
                       const std::string& db_path) {
  if (!core_model::types::canonical_uuid(command.request_id) || command.completion_key.size() != 64 ||
      command.session_id.empty())
    return;
  // Wiring point: with the live monitor, refresh it, derive the session's
  // completion key from its newest message page and snapshot, compare in
  // constant time. Without a live monitor no key can be derived, so every
  // acceptance is unverifiable.
  std::optional<std::string> expected;
  (void)live;
  if (!expected || expected->size() != 64 || !http::constant_time_equal(*expected, command.completion_key)) {
    std::fputs("Workshop: stale or unverifiable completion\n", stderr);
    return;
  }
  auto recorded = [&]() -> core_store::StoreResult<core_store::workshop::Acceptance> {
    auto store = core_store::Store::open(db_path);
    if (!store) return std::unexpected(store.error());
    return core_store::workshop::accept(*store, command.session_id, command.completion_key);
  }();
  if (!recorded) {
    const std::string line = "Workshop: cannot persist acceptance: " + recorded.error().message() + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace quillmere_engine::workshop
