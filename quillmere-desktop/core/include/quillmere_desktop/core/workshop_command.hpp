// The two workshop actions the app writes to the engine's private standard
// input, one JSON line each: accepting a session's finished answer, and
// delivering a confirmed message into a running turn. Parsing refuses
// anything a page should not be able to send. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere_desktop/core/live_records.hpp"

namespace quillmere_desktop::core {

struct WorkshopCommand {
  enum class Source { main, hud, draft };

  struct Accept {
    std::string session_id;
    std::string completion_key;
    bool operator==(const Accept&) const = default;
  };
  struct Deliver {
    std::string session_id;
    int64_t turn_started_ms = 0;
    std::string mode;
    std::string text;
    bool operator==(const Deliver&) const = default;
  };

  std::variant<Accept, Deliver> value;

  // A page's message body from `source`; none when any rule refuses it.
  static std::optional<WorkshopCommand> parse(const Json& body, Source source);
  // No U+0000, at most 3000 UTF-8 bytes, not only white space.
  static bool valid_text(std::string_view text);
  // One compact JSON object and a final line feed; the error is the
  // writer's message.
  std::expected<std::string, std::string> line(std::string_view request_id) const;
};

// Largest deliverable text in UTF-8 bytes.
inline constexpr std::size_t kWorkshopTextMaxBytes = 3000;

}  // namespace quillmere_desktop::core
