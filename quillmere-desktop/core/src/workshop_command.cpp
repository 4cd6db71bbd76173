/*
 * Turns a JSON message from a page into a typed workshop command, and a typed command into one
 * line of JSON for the process that reads it. `parse` checks the source, the session and the
 * fields of the named `cmd`, and returns nothing as soon as one check fails, with no reason given.
 * What passes is copied into `Accept` or `Deliver`, and `line` later serialises whichever of the
 * two is held, adding the caller's request id.
 */
#include "quillmere_desktop/core/workshop_command.hpp"

#include <cmath>

#include "core_model/unicode.hpp"

namespace quillmere_desktop::core {

namespace {

// Null for both a missing member and one of another type. The pointer leads into `body`, so it
// lasts only while `body` is alive and unchanged.
const std::string* string_member(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool lower_hex_64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A JSON number that is exactly a 64-bit signed integer; a whole value
// written as a float counts, a fraction does not.
std::optional<int64_t> exact_int64(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined behaviour. Infinity equals its own truncation, so it needs the separate finite
    // test. 12.0 gives 12, while 12.5 gives none.
    const double d = v.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

bool WorkshopCommand::valid_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  // The limit counts UTF-8 bytes, not characters. Trimming below only decides whether anything is
  // left: the text itself is passed on with its outer spaces.
  if (text.size() > kWorkshopTextMaxBytes) return false;
  return !core_model::unicode::trim(text).empty();
}

std::optional<WorkshopCommand> WorkshopCommand::parse(const Json& body, Source source) {
  if (source == Source::draft) return std::nullopt;  // the draft page may only copy
  if (!body.is_object() || body.empty()) return std::nullopt;
  const std::string* sid = string_member(body, "session_id");
  if (!sid || core_model::unicode::trim(*sid).empty() || sid->find('\0') != std::string::npos) return std::nullopt;
  const std::string* cmd = string_member(body, "cmd");
  if (!cmd) return std::nullopt;
  if (*cmd == "accept") {
    if (source != Source::main) return std::nullopt;
    const std::string* key = string_member(body, "completion_key");
    if (!key || !lower_hex_64(*key)) return std::nullopt;
    return WorkshopCommand{Accept{*sid, *key}};
  }
  if (*cmd == "deliver") {
    const auto turn_it = body.find("turn_started_ms");
    if (turn_it == body.end()) return std::nullopt;
    const auto turn = exact_int64(*turn_it);
    if (!turn || *turn < 1) return std::nullopt;
    // `mode` only has to be a string here; its value is carried through unchecked.
    const std::string* mode = string_member(body, "mode");
    const std::string* text = string_member(body, "text");
    if (!mode || !text || !valid_text(*text)) return std::nullopt;
    return WorkshopCommand{Deliver{*sid, *turn, *mode, *text}};
  }
  return std::nullopt;
}

// Only the accept branch writes `kind`. Without indentation the dump stays on one line, and line
// breaks inside `text` are escaped, so the newline appended at the end is the only raw one.
std::expected<std::string, std::string> WorkshopCommand::line(std::string_view request_id) const {
  Json j = Json::object();
  if (const auto* a = std::get_if<Accept>(&value)) {
    j["kind"] = "accept";
    j["request_id"] = request_id;
    j["session_id"] = a->session_id;
    j["completion_key"] = a->completion_key;
  } else {
    const auto& d = std::get<Deliver>(value);
    j["request_id"] = request_id;
    j["session_id"] = d.session_id;
    j["turn_started_ms"] = d.turn_started_ms;
    j["mode"] = d.mode;
    j["text"] = d.text;
  }
  try {
    // Strict: a value that is not valid UTF-8 is the writer's error, never
    // silently replaced in a command.
    std::string out = j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    out.push_back('\n');
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quillmere_desktop::core
