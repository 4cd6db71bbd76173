/*
 * Builds the debug text that CtlError carries for store and ingest failures, and provides the
 * shared JSON and column-padding helpers.
 */
#include "output.hpp"

#include <array>

#include <fmt/format.h>

#include "core_model/unicode.hpp"

namespace quillmere_ctl {

// Quotes the text, so a plain message is printed in debug form, inside quotation marks.
CtlError CtlError::message(std::string_view text) { return CtlError(core_model::unicode::debug_quoted(text)); }

CtlError::CtlError(const core_store::StoreError& e) {
  // Indexed by the kind's numeric value, so the order must follow the enum; a value past the end
  // is shown as "Store".
  static constexpr std::array<const char*, 6> kNames{"Sqlite", "Json", "Io", "PayloadMissing", "NotFound", "Invalid"};
  const auto k = static_cast<std::size_t>(e.kind());
  const char* name = k < kNames.size() ? kNames[k] : "Store";
  debug = std::string(name) + "(" + core_model::unicode::debug_quoted(e.detail()) + ")";
}

CtlError::CtlError(const core_ingest::IngestError& e) {
  using K = core_ingest::IngestError::Kind;
  const char* name = e.kind == K::Store ? "Store" : e.kind == K::Sqlite ? "Sqlite" : "Io";
  debug = std::string(name) + "(" + core_model::unicode::debug_quoted(e.detail) + ")";
}

std::string to_pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(128);
  // Invalid UTF-8 is replaced by U+FFFD; the default handler would throw.
  out = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return out;
}

// Width is compared with char_count, not the byte size. A count of 3 in width 5 gains two spaces;
// longer text is returned whole, never cut.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = core_model::unicode::char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t n = core_model::unicode::char_count(text);
  std::string out;
  // The test also keeps the unsigned subtraction from wrapping when the text is wider than the
  // column.
  if (n < width) out.assign(width - n, ' ');
  out += text;
  return out;
}

}  // namespace quillmere_ctl
