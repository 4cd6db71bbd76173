/*
 * Finds and paints the picture that stands for an agent. The lookup tries the icon of the desktop
 * app registered for the agent's URL scheme, then, for claude_code alone, a logo file inside an
 * installed editor extension, and last a coloured tile with the agent's first letter. The first
 * hit goes into cache_, so later requests for the same id skip the platform calls. Drawing is
 * static and needs just the finished LogoImage, which holds either an icon or a tile.
 */
#include "quillmere_desktop/core/agent_logo.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core_model/unicode.hpp"
#include "quillmere_desktop/core/live_capsule.hpp"

namespace quillmere_desktop::core {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSchemes = {{
    {"codex", "codex"},
    {"antigravity", "antigravity"},
    {"cursor", "cursor"},
    {"opencode", "opencode"},
    {"grok", "grokbot"},
    {"claude_code", "claude"},
}};

// Editor folders under the home folder that may hold the Claude Code extension.
constexpr std::array<std::string_view, 4> kEditorFolders = {".cursor", ".vscode", ".antigravity", ".windsurf"};
constexpr std::string_view kClaudeExtensionPrefix = "anthropic.claude-code-";

// Indexed by scalar_sum modulo the array size, so adding, removing or reordering entries changes
// the colour of existing agents.
constexpr std::array<uint32_t, 5> kLetterColours = {0x6E5236, 0xB45309, 0x7A4F26, 0x3B6EA5, 0x8E4B8B};

// The first character of `s`, upper-cased (agent ids are ASCII).
std::string first_letter(std::string_view s) {
  if (s.empty()) return {};
  const auto d = core_model::unicode::decode(s, 0);
  std::string out;
  // Only a to z are shifted: 'g' is 103 - 97 + 65 = 71, 'G'. Any other character is written back
  // as it was decoded.
  core_model::unicode::append_utf8(out, d.cp >= 'a' && d.cp <= 'z' ? d.cp - 'a' + 'A' : d.cp);
  return out;
}

// Adds up the code points, so a given id gets the same colour on each run: "ab" is 97 + 98 = 195,
// and 195 % 5 = 0 picks the first colour.
uint64_t scalar_sum(std::string_view s) {
  uint64_t sum = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = core_model::unicode::decode(s, i);
    sum += d.cp;
    i += d.len;
  }
  return sum;
}

}  // namespace

std::optional<std::string_view> AgentLogo::scheme(std::string_view agent) {
  for (const auto& [id, s] : kSchemes)
    if (id == agent) return s;
  return std::nullopt;
}

// The result is never null, because letter_tile always builds a tile; the canvas view dereferences
// it unchecked. The letter fallback is cached like the other two, so a later call does not look
// for the app again.
std::shared_ptr<const LogoImage> AgentLogo::image(const std::string& agent) {
  if (auto it = cache_.find(agent); it != cache_.end()) return it->second;
  auto logo = app_icon(agent);
  if (!logo && agent == "claude_code") logo = claude_mark();
  if (!logo) logo = letter_tile(agent);
  cache_.emplace(agent, logo);
  return logo;
}

std::shared_ptr<const LogoImage> AgentLogo::app_icon(std::string_view agent) const {
  const auto s = scheme(agent);
  if (!s) return nullptr;
  auto icon = platform_.app_icon_for_scheme(std::string(*s));
  if (!icon) return nullptr;
  auto out = std::make_shared<LogoImage>();
  out->icon = std::move(icon);
  return out;
}

std::shared_ptr<const LogoImage> AgentLogo::claude_mark() const {
  const std::string home = platform_.home_folder();
  for (std::string_view d : kEditorFolders) {
    const std::string folder = home + "/" + std::string(d) + "/extensions";
    auto names = platform_.list_directory(folder);
    // Descending text order, so names that compare greater are tried first, and the first folder
    // whose picture loads wins.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const auto& name : names) {
      if (!name.starts_with(kClaudeExtensionPrefix)) continue;
      auto picture = platform_.load_image(folder + "/" + name + "/resources/claude-logo.png");
      if (!picture) continue;
      auto out = std::make_shared<LogoImage>();
      out->tile = LogoTile{qm_color(0xFFFCF6), qm_color(0x7A4F26, 0.18), {}, std::move(picture)};
      return out;
    }
  }
  return nullptr;
}

// An empty id has the sum 0 and no letter, which gives a plain tile in the first colour.
std::shared_ptr<const LogoImage> AgentLogo::letter_tile(std::string_view agent) {
  auto out = std::make_shared<LogoImage>();
  out->tile = LogoTile{qm_color(kLetterColours[scalar_sum(agent) % kLetterColours.size()]), std::nullopt,
                       first_letter(agent), nullptr};
  return out;
}

void AgentLogo::draw(const UpCanvas& canvas, const LogoImage& logo, const Rect& r) {
  if (logo.icon) {
    canvas.draw_image(*logo.icon, r);
    return;
  }
  if (!logo.tile) return;
  const LogoTile& t = *logo.tile;
  // The tile is laid out on its own 64 × 64 square, then scaled into `r`.
  platform::Painter& p = canvas.painter();
  const Rect d = canvas.down(r);
  // The save and restore pair keeps the tile's scaling from reaching whatever the caller paints
  // next.
  p.save();
  p.transform(d.x, d.y, d.width / kTileSide, d.height / kTileSide);
  // On the 64-unit square this leaves a margin of 6.4 on each side and a tile of 51.2, with corner
  // radii of 0.225 × 51.2 = 11.52.
  const Rect inner{kTileSide * 0.1, kTileSide * 0.1, kTileSide * 0.8, kTileSide * 0.8};
  p.fill_rounded_rect(inner, inner.width * 0.225, inner.height * 0.225, t.fill);
  if (t.edge) p.stroke_rounded_rect(inner, inner.width * 0.225, inner.height * 0.225, *t.edge, 1);
  if (t.picture) {
    const Rect pic{inner.x + inner.width * 0.2, inner.y + inner.height * 0.2, inner.width * 0.6, inner.height * 0.6};
    p.draw_image(*t.picture, pic);
  } else if (!t.letter.empty()) {
    const platform::Font f{inner.height * 0.5, true, false};
    const Size s = p.measure_text(t.letter, f);
    p.draw_text(t.letter, f, qm_color(0xFFFFFF), {inner.mid_x() - s.width / 2, inner.mid_y() - s.height / 2,
                                                  s.width + 1, s.height});
  }
  p.restore();
}

}  // namespace quillmere_desktop::core
