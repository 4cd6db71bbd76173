// The desktop app's own words on Linux: its menus (titles and shortcut keys)
// and the texts it shows in windows, dialogs and notices name nothing of a
// Mac, its Command key, the Dock, Finder or the Applications folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere_desktop/core/app_menus.hpp"
#include "quillmere_desktop/core/canvas_view.hpp"
#include "quillmere_desktop/core/claude_hook.hpp"
#include "quillmere_desktop/core/engine_launch.hpp"
#include "quillmere_desktop/core/hud_view.hpp"
#include "quillmere_desktop/core/launch_cover.hpp"
#include "quillmere_desktop/core/mascot_controller.hpp"
#include "quillmere_desktop/core/session_jump.hpp"
#include "quillmere_desktop/core/workshop_bridge.hpp"

using namespace quillmere_desktop::core;
using quillmere_desktop::platform::MenuItem;

namespace {

constexpr std::string_view kMacWords[] = {"Mac", "⌘", "访达", "程序坞", "应用程序", "Command", "<Meta>", "<Super>"};

void expect_no_mac_words(std::string_view text, const std::string& where) {
  for (std::string_view w : kMacWords) EXPECT_EQ(text.find(w), std::string_view::npos) << where << ": " << text;
}

void walk(const std::vector<MenuItem>& items, const std::string& where) {
  for (const MenuItem& m : items) {
    expect_no_mac_words(m.title, where);
    expect_no_mac_words(m.shortcut, where + " › " + m.title);
    if (!m.shortcut.empty()) {
      EXPECT_TRUE(m.shortcut.find("<Control>") != std::string::npos) << m.title << " " << m.shortcut;
    }
    walk(m.submenu, where + " › " + m.title);
  }
}

TEST(DesktopWords, MenusNameCtrlAndNoMac) {
  for (const bool visible : {true, false}) {
    MenuState s;
    s.main_visible = visible;
    s.badge_count = 3;
    walk(main_menu(s), "main menu");
    walk(quick_menu(s, false), "status menu");
    walk(quick_menu(s, true), "mascot menu");
  }
}

TEST(DesktopWords, ShownTextsNameNoMac) {
  const std::string_view texts[] = {
      kStatusTooltip, kAboutCredits, kClaudeHookFailedTitle, kClaudeHookIncompleteText, kClaudeHookNoResultText,
      kEngineMissingText, kEngineLaunchFailedText, kEngineEndedText, kBadBaseUrlText, kPageLoadFailedText,
      kWindowNotReadyText, kWindowClosedText, MascotCanvasView::kWaitingPlaceholder, LaunchCover::kOpeningText,
      LaunchCover::kLoadingText, LaunchCover::kReloadText, kCheckWindowText, kCheckCopyText, kEngineNotReadyText,
      kJumpFailedTitle, kLiveConnectionIssue, kLiveAckIssue, kLiveLagIssue, kNotificationsOffTip,
  };
  for (std::string_view t : texts) expect_no_mac_words(t, "text");
  for (const auto& c : kMascotChoices) expect_no_mac_words(c.title, "mascot choice");
  for (const auto& c : kThemeChoices) expect_no_mac_words(c.title, "theme choice");
}

}  // namespace
