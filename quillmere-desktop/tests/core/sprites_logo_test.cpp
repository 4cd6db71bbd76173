// The pixel figures as data and as painted squares, the mascot kinds, and
// the agents' logos: where each comes from, their colours, and the cache.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_platform.hpp"
#include "quillmere_desktop/core/agent_logo.hpp"
#include "quillmere_desktop/core/live_capsule.hpp"
#include "quillmere_desktop/core/sprites.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using platform::fake::FakeImage;
using platform::fake::FakePlatform;
using platform::fake::RecordingPainter;

TEST(Sprites, FiguresAreTwentyByTwentyWithTheirPalettes) {
  const struct {
    const char* kind;
    std::size_t palette;
  } cases[] = {{"farmer", 17}, {"shiba", 13}, {"cat", 12}, {"bot", 13}};
  for (const auto& c : cases) {
    const PixelSprite s = mascot_sprite20(c.kind);
    EXPECT_EQ(s.palette.size(), c.palette) << c.kind;
    EXPECT_FALSE(s.palette.contains('.')) << c.kind;
    for (const auto& row : s.rows) {
      EXPECT_EQ(row.size(), 20u) << c.kind;
      for (char ch : row) EXPECT_TRUE(ch == '.' || s.palette.contains(ch)) << c.kind << " " << ch;
    }
  }
  // The shiba keeps a colour no row uses.
  const PixelSprite shiba = mascot_sprite20("shiba");
  EXPECT_EQ(shiba.palette.at('D'), 0xC67322u);
  EXPECT_TRUE(std::none_of(shiba.rows.begin(), shiba.rows.end(), [](auto r) { return r.find('D') != r.npos; }));
  // Only the bot reaches the top row.
  EXPECT_EQ(mascot_sprite20("bot").rows[0], "........OO..........");
  EXPECT_EQ(mascot_sprite20("farmer").rows[0], "....................");
}

TEST(Sprites, KindsOutsideTheFourAreTheFarmer) {
  for (const char* k : {"", "Shiba", "shiba ", "dragon", "farmer"}) {
    EXPECT_EQ(mascot_sprite20(k).rows, mascot_sprite20("farmer").rows) << k;
    EXPECT_EQ(normalized_mascot_kind(k), "farmer") << k;
  }
  for (const char* k : {"shiba", "cat", "bot"}) {
    EXPECT_NE(mascot_sprite20(k).rows, mascot_sprite20("farmer").rows) << k;
    EXPECT_EQ(normalized_mascot_kind(k), k);
  }
}

TEST(Sprites, PaintsHardSquaresRowZeroOnTopAndRestoresState) {
  FakePlatform p;
  RecordingPainter painter(p);
  draw_mascot(UpCanvas(painter, 60), "farmer", 3, 0, 0);
  ASSERT_GE(painter.lines.size(), 3u);
  EXPECT_EQ(painter.lines[0], "save");
  EXPECT_EQ(painter.lines[1], "antialias off");
  EXPECT_EQ(painter.lines.back(), "restore");
  // Row 1, column 5: (15, 54) up from the bottom-left, so 3 from the top.
  EXPECT_NE(std::find(painter.lines.begin(), painter.lines.end(), "rect 15,3 3x3 #4A2A12@1"), painter.lines.end());
  const auto squares = std::count_if(painter.lines.begin(), painter.lines.end(), [](auto& l) { return l.starts_with("rect"); });
  std::size_t opaque = 0;
  for (auto row : mascot_sprite20("farmer").rows) opaque += 20 - std::count(row.begin(), row.end(), '.');
  EXPECT_EQ(static_cast<std::size_t>(squares), opaque);
}

TEST(AgentLogo, LetterTilesColouredBySumOfScalars) {
  const struct {
    const char* agent;
    uint32_t colour;
    const char* letter;
  } cases[] = {{"codex", 0xB45309, "C"},  {"claude_code", 0x3B6EA5, "C"}, {"workbuddy", 0x7A4F26, "W"},
               {"grok", 0x6E5236, "G"},   {"", 0x6E5236, ""}};
  for (const auto& c : cases) {
    const auto logo = AgentLogo::letter_tile(c.agent);
    ASSERT_TRUE(logo->tile) << c.agent;
    EXPECT_EQ(logo->tile->fill, qm_color(c.colour)) << c.agent;
    EXPECT_EQ(logo->tile->letter, c.letter) << c.agent;
    EXPECT_FALSE(logo->tile->edge);
  }
}

TEST(AgentLogo, AppIconThenClaudeExtensionThenLetterOnceEach) {
  FakePlatform p;
  auto icon = std::make_shared<FakeImage>("grokbot-app");
  p.scheme_icons["grokbot"] = icon;
  AgentLogo logos(p);
  // grok asks for grokbot://, and the icon is used as it is.
  const auto grok = logos.image("grok");
  EXPECT_EQ(grok->icon, icon);
  EXPECT_EQ(logos.image("grok"), grok);  // the same object again, asked once
  EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "icon grokbot"), 1);
  // No scheme: a letter tile without asking anyone.
  EXPECT_TRUE(logos.image("workbuddy")->tile);
  EXPECT_EQ(std::count_if(p.calls.begin(), p.calls.end(), [](auto& c) { return c.starts_with("icon"); }), 1);

  // Claude Code: the first editor folder with a loadable logo, its
  // highest-sorting extension first (plain text order).
  const std::string vscode = "/home/u/.vscode/extensions";
  p.folders["/home/u/.cursor/extensions"] = {"anthropic.claude-code-9.0.0"};  // no logo file
  p.folders[vscode] = {"anthropic.claude-code-2.0.10", "other.ext", "anthropic.claude-code-2.0.9",
                       "anthropic.claude-code-2.1.0"};
  p.images[vscode + "/anthropic.claude-code-2.0.9/resources/claude-logo.png"] = std::make_shared<FakeImage>("209");
  p.images[vscode + "/anthropic.claude-code-2.0.10/resources/claude-logo.png"] = std::make_shared<FakeImage>("2010");
  const auto claude = logos.image("claude_code");
  ASSERT_TRUE(claude->tile);
  EXPECT_EQ(std::dynamic_pointer_cast<FakeImage>(claude->tile->picture)->name, "209");
  EXPECT_EQ(claude->tile->fill, qm_color(0xFFFCF6));
  EXPECT_EQ(claude->tile->edge, qm_color(0x7A4F26, 0.18));
  // 2.1.0 was tried (no file), before 2.0.9; the cursor folder first of all.
  auto at = [&](const std::string& c) { return std::find(p.calls.begin(), p.calls.end(), c) - p.calls.begin(); };
  EXPECT_LT(at("image /home/u/.cursor/extensions/anthropic.claude-code-9.0.0/resources/claude-logo.png"),
            at("image " + vscode + "/anthropic.claude-code-2.1.0/resources/claude-logo.png"));
  EXPECT_LT(at("image " + vscode + "/anthropic.claude-code-2.1.0/resources/claude-logo.png"),
            at("image " + vscode + "/anthropic.claude-code-2.0.9/resources/claude-logo.png"));

  // With an application for claude://, that icon wins.
  FakePlatform q;
  q.scheme_icons["claude"] = std::make_shared<FakeImage>("claude-app");
  AgentLogo with_app(q);
  EXPECT_TRUE(with_app.image("claude_code")->icon);
  // Neither: the letter tile.
  FakePlatform r;
  AgentLogo bare(r);
  EXPECT_EQ(bare.image("claude_code")->tile->fill, qm_color(0x3B6EA5));
}

TEST(AgentLogo, TileDrawsScaledIntoItsSquare) {
  FakePlatform p;
  RecordingPainter painter(p);
  AgentLogo::draw(UpCanvas(painter, 100), *AgentLogo::letter_tile("codex"), {10, 20, 32, 32});
  // Laid out on 64 × 64, scaled by a half into (10, 48) from the top.
  EXPECT_EQ(painter.lines[1], "transform 10,48 0.5x0.5");
  EXPECT_EQ(painter.lines[2], "rounded 6.4,6.4 51.2x51.2 r11.52 #B45309@1");
  EXPECT_TRUE(painter.lines[3].starts_with("text \"C\" 25.6 semibold #FFFFFF@1"));
}
