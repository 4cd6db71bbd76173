// The request-record reader shared by every route that takes a JSON body.
//
// A record is a table of fields; a body gives it either as an object (keys in
// any order) or as an array (the fields in table order). Each field accepts
// exactly one kind of JSON value; the first mismatch fails the whole record,
// and the caller answers with its own fixed text, never the reader's. Pure;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere_engine::routes::body {

using Json = nlohmann::ordered_json;

// The message most routes answer an unreadable body with.
inline constexpr std::string_view INVALID_JSON = "请求 JSON 格式无效";

enum class Kind { String, Bool, U8, U32, I64, U64, StringList, Object, Any, Enum };
enum class Presence {
  Required,     // present and of its kind; null refused
  Optional,     // absent or null: not given (the array element must exist)
  Default,      // absent: the caller's default; null refused (kept for Any)
  DefaultNone,  // absent or null: not given; may be left off an array's end
};

struct Field {
  std::string_view key;
  Kind kind;
  Presence presence;
  std::span<const std::string_view> names = {};  // the variant names of an Enum
};

// The eight provider kinds as a record member of kind Enum reads them:
// exact names only (the lenient parser is for plain-text members).
inline constexpr std::string_view PROVIDER_KIND_NAMES[] = {
    "open_ai_api", "anthropic_api",   "gemini_api", "claude_cli",
    "codex_cli",   "antigravity_cli", "gemini_cli", "offline_heuristic"};

// One value per field, in table order: none when not given or left to its
// default; an Enum holds its variant name as a string.
using Values = std::vector<std::optional<Json>>;

// Reads `text` as the record; unknown keys fail when `closed`, else are
// skipped. None on any failure.
std::optional<Values> read_record(std::string_view text, std::span<const Field> fields, bool closed = false);

}  // namespace quillmere_engine::routes::body
