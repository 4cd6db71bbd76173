// The mascot pill's one-line summary of all live sessions, the duration
// texts it and the notifications use, and the app's fixed-colour helper.
// Texts are the app's own Simplified Chinese wording. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_desktop/core/geometry.hpp"
#include "quillmere_desktop/core/live_records.hpp"

namespace quillmere_desktop::core {

struct LiveCapsule {
  enum class Tone { quiet, working, waiting, done };

  Tone tone = Tone::quiet;
  std::vector<std::string> agents;  // agent ids whose logos show, first appearance first
  std::optional<std::string> text;
  // Only in the waiting tone: who waits, the first waiting headline, what it asks.
  std::optional<std::string> lead_agent_label;
  std::optional<std::string> lead_title;
  std::optional<std::string> lead_subtitle;

  // Tone, agents and text only; the lead fields take no part.
  bool operator==(const LiveCapsule& o) const { return tone == o.tone && agents == o.agents && text == o.text; }
};

// The capsule of a snapshot's rows, judged at `now_ms` (the snapshot's time).
LiveCapsule live_capsule(const std::vector<LiveSessionDTO>& rows, int64_t now_ms);

// `prefix` and a rounded-down duration: "不到 1 分钟", "N 分钟", "N 小时 M 分钟".
std::string live_span(std::string_view prefix, int64_t ms);

// What a waiting session asks for.
std::string live_activity(const LiveSessionDTO& s);

// From 0xRRGGBB (the top byte ignored) and an alpha passed through.
Color qm_color(uint32_t rgb, double alpha = 1.0);

}  // namespace quillmere_desktop::core
