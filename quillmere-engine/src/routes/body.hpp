// The request-record reader shared by every route that takes a JSON body.
//
// A request record is a struct with a field table (`core_model/fields.hpp`);
// a body gives it either as an object (keys in any order) or as an array (the
// fields in table order). Each member accepts exactly one kind of JSON value,
// chosen by its type: std::string, bool, uint8_t, uint32_t, uint64_t and
// int64_t (integers in range, no fraction), std::vector<std::string>,
// `Object` (any JSON object), `Json` (any value), an enumeration with
// `enum_names` (the bare name or {"name": null}), and std::optional of these
// for the members that may be left out. The first mismatch fails the whole
// record; a route answers with its own fixed text, never the reader's, and
// only a record read from stored text passes the reader's message on.
// Pure; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_model/fields.hpp"

namespace quillmere_engine::routes::body {

using Json = nlohmann::ordered_json;
using Object = Json::object_t;

// The message most routes answer an unreadable body with.
inline constexpr std::string_view INVALID_JSON = "请求 JSON 格式无效";

// What a value must be for a member of its type; false refuses the record.
struct BodyRead {
  static bool read(const Json& v, std::string& m);
  static bool read(const Json& v, bool& m);
  static bool read(const Json& v, uint8_t& m);
  static bool read(const Json& v, uint32_t& m);
  static bool read(const Json& v, uint64_t& m);
  static bool read(const Json& v, int64_t& m);
  static bool read(const Json& v, std::vector<std::string>& m);
  static bool read(const Json& v, Object& m);
  static bool read(const Json& v, Json& m);
  template <core_model::fields::Enumeration E>
  static bool read(const Json& v, E& m) {
    const auto index = variant_index(v, enum_names(core_model::fields::Tag<E>{}));
    if (!index) return false;
    m = static_cast<E>(*index);
    return true;
  }
  template <class T>
  static bool read(const Json& v, std::optional<T>& m) {
    return read(v, m.emplace());
  }

  // The index of the name `v` gives ("name" or {"name": null}) among `names`.
  static std::optional<std::size_t> variant_index(const Json& v, std::span<const std::string_view> names);
};

using BodyReadFn = bool (*)(const Json&, void* record);
using BodyTable = core_model::fields::ErasedTable<BodyReadFn>;

// Reads `text` into `out` by the table, or gives the reader's message.
// Unknown keys fail when the table is closed, else are skipped (each time
// they come); a known key given twice fails. Presence: Required present and
// not null; Optional absent or null leaves the member unset, but an array
// must hold it; Default absent keeps the initial value, null refused (kept
// for `Json` members); DefaultNone absent or null leaves it unset, and an
// array may stop before it.
std::expected<void, std::string> read_into(std::string_view text, const BodyTable& table, void* out);

// The text as a record, or the reader's message (for records read from
// stored text, whose errors show it).
template <core_model::fields::Record R>
std::expected<R, std::string> parse_record(std::string_view text) {
  R out{};
  auto r = read_into(text, core_model::fields::erased_table<R, BodyReadFn, BodyRead>(), &out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The body as a request record, or none when it does not read.
template <core_model::fields::Record R>
std::optional<R> read_record(std::string_view text) {
  auto r = parse_record<R>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace quillmere_engine::routes::body
