/*
 * Builds the script and HTML text given to the embedded pages and decides which addresses count as
 * their own. Values enter scripts as JSON literals, or as one JSON string that guarded_call
 * unpacks inside the page.
 */
#include "quillmere_desktop/core/page_texts.hpp"

#include <cmath>

#include "quillmere_desktop/core/geometry.hpp"

namespace quillmere_desktop::core {

std::string js_literal(const Json& value) {
  // Invalid UTF-8 is replaced instead of throwing.
  const std::string raw = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  // nlohmann escapes the C0 controls already; U+2028/U+2029 end a line in
  // older script parsers. Their bytes only occur inside strings.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two bytes; the loop's own increment covers the third byte of the sequence.
      i += 2;
      continue;
    }
    if (raw[i] == '\x7F') {  // DEL, for good measure
      out += "\\u007f";
      continue;
    }
    out.push_back(raw[i]);
  }
  return out;
}

// Missing, non-finite, negative or huge values become 600 seconds. Zero is kept, and the upper
// bound keeps the later integer conversion in range.
double return_idle_seconds(const std::optional<double>& stored) {
  if (!stored || !std::isfinite(*stored) || *stored < 0 || *stored > 1e12) return 600;
  return *stored;
}

// Halves round away from zero: 90 seconds is 1.5 and becomes 2, while 20 seconds becomes 0.
int64_t return_idle_minutes(double seconds) { return static_cast<int64_t>(round_half_away(seconds / 60.0)); }

std::string native_startup_script(int64_t idle_minutes) {
  return "window.__QM_NATIVE_MAC = true; window.__QM_RETURN_IDLE_MIN = " + std::to_string(idle_minutes) +
         "; document.documentElement.classList.add('qm-native-mac');";
}

// The address test runs inside the page, so the value is defined only there. defineProperty makes
// it read-only by default.
std::string read_key_script(std::string_view page, std::string_view base, std::string_view key) {
  return "if (location.href === " + js_literal(std::string(page)) + " || location.href === " +
         js_literal(std::string(base)) + ") Object.defineProperty(window, 'zudazArorazazOda', {value: " +
         js_literal(std::string(key)) + "});";
}

std::string page_url(std::string_view base, std::string_view token) {
  return std::string(base) + "#token=" + std::string(token);
}

// Needs an exact match, and an empty base matches nothing.
bool is_own_page(std::string_view view_uri, std::string_view base, std::string_view loaded) {
  return !base.empty() && (view_uri == base || view_uri == loaded);
}

std::string error_page_html(std::string_view message) {
  std::string escaped;
  for (char c : message) {
    // Keeps message text from opening a tag.
    if (c == '<') escaped += "&lt;";
    else escaped.push_back(c);
  }
  return "<!doctype html><meta charset=\"utf-8\">\n"
         "<body style=\"margin:40px;background:#FAF2DC;color:#2C1A0D;font-family:Noto Sans CJK SC,WenQuanYi Micro "
         "Hei,sans-serif;\">\n<h2>启动异常</h2><pre style=\"white-space:pre-wrap;\">" +
         escaped + "</pre>\n</body>";
}

// Packs the values into one string: {"a":1} becomes {"args":"{\"a\":1}"}. page_values reverses
// this and returns null for anything unreadable.
Json page_args(const Json& named) {
  if (!named.is_object() || named.empty()) return Json::object();
  return Json{{"args", named.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace)}};
}

Json page_values(const Json& args) {
  const auto it = args.find("args");
  if (it == args.end() || !it->is_string()) return nullptr;
  Json j = Json::parse(it->get<std::string>(), nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

// The names serve as both destructuring pattern and argument list: "f" with "a, b" gives const {a,
// b} = JSON.parse(args); window.f && window.f(a, b); and a missing function is skipped.
std::string guarded_call(std::string_view name, std::string_view arg_names) {
  const std::string fn = "window." + std::string(name);
  const std::string call = fn + " && " + fn + "(" + std::string(arg_names) + ");";
  if (arg_names.empty()) return call;
  return "const {" + std::string(arg_names) + "} = JSON.parse(args); " + call;
}

}  // namespace quillmere_desktop::core

namespace quillmere_desktop::core {

bool allow_navigation(std::string_view uri, const std::optional<std::string>& base_url) {
  if (uri == "about:blank") return true;
  // A prefix match, so the base must end in "/" for the port to be compared whole.
  return base_url && uri.starts_with(*base_url);
}

}  // namespace quillmere_desktop::core
