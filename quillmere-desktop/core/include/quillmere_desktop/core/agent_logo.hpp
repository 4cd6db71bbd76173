// The agents' logos on the mascot's pill: the icon of the agent's installed
// application where the desktop knows one for its address scheme, for Claude
// Code the logo inside an installed editor extension, and otherwise a
// coloured letter tile of our own. Each agent is resolved once; the result
// is kept for the life of the cache. Main thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_desktop/core/up_canvas.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

// A 64 × 64 rounded tile: its fill, an optional edge, and on top either a
// letter or a picture.
struct LogoTile {
  Color fill;
  std::optional<Color> edge;
  std::string letter;                         // drawn white, centred
  std::shared_ptr<platform::Image> picture;   // drawn inset by 20 %
};

// One agent's logo: an application icon as it is, or a tile.
struct LogoImage {
  std::shared_ptr<platform::Image> icon;
  std::optional<LogoTile> tile;
};

class AgentLogo {
 public:
  explicit AgentLogo(platform::Platform& platform) : platform_(platform) {}

  // The logo of agent id `agent`; never fails; the same object every time.
  std::shared_ptr<const LogoImage> image(const std::string& agent);

  // The application icon for the agent's address scheme, if any.
  std::shared_ptr<const LogoImage> app_icon(std::string_view agent) const;
  // The logo of the highest-sorting Claude Code extension of the first
  // editor folder that has one, on a light tile.
  std::shared_ptr<const LogoImage> claude_mark() const;
  // A letter tile coloured by the agent id.
  static std::shared_ptr<const LogoImage> letter_tile(std::string_view agent);

  // Paints `logo` into the square `r`.
  static void draw(const UpCanvas& canvas, const LogoImage& logo, const Rect& r);

  // The address scheme of an agent's application, if it has one.
  static std::optional<std::string_view> scheme(std::string_view agent);

  static constexpr double kTileSide = 64;

 private:
  platform::Platform& platform_;
  std::map<std::string, std::shared_ptr<const LogoImage>, std::less<>> cache_;
};

}  // namespace quillmere_desktop::core
