#include "live/delivery/admission.hpp"

#include <algorithm>

#include "core_model/json.hpp"
#include "core_model/saturating.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "live/delivery.hpp"

namespace quillmere_engine::live::delivery {

namespace cj = core_model::json;
using core_model::sat_sub;

std::optional<Nudge> parse_nudge(std::string_view line) {
  auto doc = cj::parse_strict(line);
  if (!doc || !doc->is_object() || doc->size() != 5) return std::nullopt;
  auto session = cj::required<std::string>(*doc, "session_id");
  auto request = cj::required<std::string>(*doc, "request_id");
  auto turn = cj::required<int64_t>(*doc, "turn_started_ms");
  auto mode = cj::required<std::string>(*doc, "mode");
  auto text = cj::required<std::string>(*doc, "text");
  if (!session || !request || !turn || !mode || !text) return std::nullopt;
  return Nudge{std::move(*session), std::move(*request), *turn, std::move(*mode), std::move(*text)};
}

std::optional<Route> admit_nudge(LiveState& live, const Nudge& nudge) {
  const int64_t now = live.now();
  return live.with_table([&](LiveTable& t) -> std::optional<Route> {
    auto it = t.sessions.find(nudge.session_id);
    if (it == t.sessions.end()) return std::nullopt;
    LiveSession& s = it->second;
    const std::string_view trimmed = core_model::unicode::trim(nudge.text);
    std::string hash = core_model::types::sha256_hex(trimmed);
    if (s.receipt) {
      const WorkshopReceipt& r = *s.receipt;
      if (r.request_id == nudge.request_id) return std::nullopt;
      if (r.status == "waiting_hook" || r.status == "sending") return std::nullopt;
      if (r.text_hash == hash && sat_sub(now, r.at_ms) <= REPEAT_WINDOW_MS && r.status != "rejected")
        return std::nullopt;
    }
    const auto offered = delivery_capabilities(s, t.hook_verdict == HookVerdict::installed, now);
    const bool refused = sat_sub(now, t.scanned_at_ms) > STALE_TABLE_MS ||
                         s.turn_started_ms != nudge.turn_started_ms ||
                         std::find(offered.begin(), offered.end(), nudge.mode) == offered.end() || trimmed.empty() ||
                         nudge.text.size() > MAX_NUDGE_BYTES ||
                         nudge.text.find('\0') != std::string::npos;
    std::optional<Route> route;
    if (!refused) {
      const Observation* last = s.last_observation ? &*s.last_observation : nullptr;
      if (nudge.mode == "hook") route = Route{Route::Kind::hook, std::nullopt, std::nullopt, s.prompt_id};
      else if (nudge.mode == "queue") route = Route{Route::Kind::queue, last ? last->codex_home : std::nullopt, {}, {}};
      else if (nudge.mode == "steer")
        route = Route{Route::Kind::steer, last ? last->codex_home : std::nullopt, last ? last->prompt_id : std::nullopt,
                      std::nullopt};
      else route = Route{Route::Kind::inbox, {}, {}, {}};
    }
    s.receipt = WorkshopReceipt{nudge.request_id, route ? "sending" : "rejected", std::move(hash), now};
    return route;
  });
}

void settle_receipt(LiveState& live, const Nudge& nudge, std::string_view status) {
  live.with_table([&](LiveTable& t) {
    auto it = t.sessions.find(nudge.session_id);
    if (it == t.sessions.end() || !it->second.receipt) return;
    WorkshopReceipt& r = *it->second.receipt;
    if (r.request_id == nudge.request_id && r.status == "sending") r.status = std::string(status);
  });
}

}  // namespace quillmere_engine::live::delivery
