/*
 * Reads and checks the bodies of the live routes, then passes them to the live table and answers
 * with the snapshot that results. Each writing route has two steps: a reader parses the body and a
 * rule check accepts or refuses it, each with its own message. The route bodies apply no checks of
 * their own to the input, so they rely on read_ack and read_event having run first. All three need
 * the live table and answer an internal error without it.
 */
#include "routes/live/sessions.hpp"

#include <algorithm>
#include <cctype>
#include <span>

#include "core_model/json.hpp"
#include "core_model/unicode.hpp"

namespace quillmere_engine::routes::live {

namespace cj = core_model::json;
using lv::HookProvider;

namespace {

constexpr std::string_view COMMON_EVENTS[] = {"Stop",         "PreToolUse",       "SessionEnd",
                                              "PostToolUse",  "Notification",     "UserPromptSubmit",
                                              "PermissionRequest", "PostToolUseFailure"};
// These count only when the provider is workbuddy.
constexpr std::string_view WORKBUDDY_EVENTS[] = {"PermissionDenied", "StopFailure"};

constexpr std::string_view LIVE_MISSING = "实时监控尚未接入本引擎。";

bool contains(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A value that is not an object has no members, so it counts as absent. The caller refuses such a
// payload in a later check.
bool absent_or_null(const lv::Json& obj, std::string_view key) {
  if (!obj.is_object()) return true;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null();
}

// Tests code points, not bytes. "À" is C3 80, and a test by bytes would take 0x80 for a control
// character.
bool has_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = core_model::unicode::decode(s, i);
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return true;
    i += d.len;
  }
  return false;
}

Answer snapshot_reply(const lv::LiveSnapshot& snap) { return lv::to_json(snap); }

}  // namespace

std::optional<Selection> read_selection(std::string_view body) {
  auto doc = cj::parse_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  // There are two layers here: the outer one fails when the member can't be read as its type, the
  // inner one is empty when there is no value. Only the first makes the body unreadable.
  auto id = cj::optional<std::string>(*doc, "session_id");
  auto all = cj::optional<bool>(*doc, "all");
  if (!id || !all) return std::nullopt;
  return Selection{std::move(*id), all->value_or(false)};
}

std::optional<lv::LiveHookEventInput> read_hook_event(std::string_view body) {
  auto doc = cj::parse_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto provider_text = cj::required<std::string>(*doc, "provider");
  auto event = cj::required<std::string>(*doc, "event");
  auto payload = cj::required<cj::Json>(*doc, "payload");
  if (!provider_text || !event || !payload) return std::nullopt;
  // An unknown provider gives the same empty result as malformed JSON, so read_event answers both
  // with EVENT_UNREADABLE.
  auto provider = core_ingest::live::parse_hook_provider(*provider_text);
  if (!provider) return std::nullopt;
  return lv::LiveHookEventInput{*provider, std::move(*event), std::move(*payload)};
}

bool selection_valid(const Selection& s) {
  if (!s.session_id) return s.all;
  const bool blank = core_model::unicode::trim(*s.session_id).empty();
  // Exactly one choice must be made. An id "a" with all set is refused, as is a blank id without
  // all, but a blank id with all set passes.
  return s.all ? blank : !blank;
}

bool hook_event_acceptable(const lv::LiveHookEventInput& input, std::string_view path) {
  const bool workbuddy = input.provider == HookProvider::workbuddy;
  if (!contains(COMMON_EVENTS, input.event) && !(workbuddy && contains(WORKBUDDY_EVENTS, input.event)))
    return false;
  if (workbuddy) {
    // A workbuddy payload must not carry either member, though an explicit null is accepted as
    // absent.
    if (!absent_or_null(input.payload, "agent_id") || !absent_or_null(input.payload, "workshop_claim")) return false;
  } else if (path.ends_with("/workbuddy")) {
    // Other providers can't use the workbuddy path. The reverse is not checked, so a workbuddy
    // event passes on either path.
    return false;
  }
  if (!input.payload.is_object()) return false;
  auto sid = input.payload.find("session_id");
  if (sid == input.payload.end() || !sid->is_string()) return false;
  const std::string& id = sid->get_ref<const std::string&>();
  // The size is that of the id as sent, without trimming: 256 bytes pass, 257 do not.
  if (id.size() > MAX_SESSION_ID_BYTES || core_model::unicode::trim(id).empty() || has_control_char(id)) return false;
  // For workbuddy the id is narrowed further to letters, digits, '-', '.' and '_'. The loop
  // variable is unsigned because std::isalnum is undefined for negative values other than EOF.
  if (workbuddy)
    for (unsigned char c : id)
      if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

RouteResult<Selection> read_ack(const http::Request& request) {
  auto selection = read_selection(request.body);
  if (!selection) return std::unexpected(RouteError::bad_request(ACK_UNREADABLE));
  if (!selection_valid(*selection)) return std::unexpected(RouteError::bad_request(ACK_INVALID));
  return std::move(*selection);
}

RouteResult<lv::LiveHookEventInput> read_event(const http::Request& request) {
  auto input = read_hook_event(request.body);
  if (!input) return std::unexpected(RouteError::bad_request(EVENT_UNREADABLE));
  if (!hook_event_acceptable(*input, request.path)) return std::unexpected(RouteError::bad_request(EVENT_REFUSED));
  return std::move(*input);
}

RouteResult<Answer> sessions(Call& call) {
  if (!call.state.live) return std::unexpected(RouteError::internal(LIVE_MISSING));
  return snapshot_reply(call.state.live->snapshot());
}

RouteResult<Answer> ack(Call& call, const Selection& selection) {
  if (!call.state.live) return std::unexpected(RouteError::internal(LIVE_MISSING));
  // Both members are passed on as they are, so the selection must already satisfy selection_valid.
  return snapshot_reply(call.state.live->mark_read(selection.session_id, selection.all));
}

RouteResult<Answer> event(Call& call, const lv::LiveHookEventInput& input) {
  if (!call.state.live) return std::unexpected(RouteError::internal(LIVE_MISSING));
  return snapshot_reply(call.state.live->ingest_hook(input));
}

}  // namespace quillmere_engine::routes::live
