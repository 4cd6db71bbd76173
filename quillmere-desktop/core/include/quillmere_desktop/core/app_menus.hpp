// The app's menus as data: the main window's menu bar, the quick menu of
// the status item and of the mascot (with its live summary line), the
// status item's drawn sprout icon, and the autostart entry that starts the
// app at login. Pure; any thread. Actions are the names of the app's menu
// commands ("menuGoTasks", "menuPickMascot:cat", "edit:Copy").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillmere_desktop/core/live_records.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

// What the menus show, taken from the app at build time.
struct MenuState {
  bool main_visible = true;  // or absent
  bool pinned = false;
  bool mascot_visible = true;
  bool panel_open = false;
  bool muted = false;
  bool launch_at_login = false;
  std::string kind = "farmer";
  std::string theme = "wheat";
  int64_t badge_count = 0;
  std::optional<LiveSnapshotDTO> snapshot;
};

// "实时监测 · 1 等你输入 / 2 刚完成", or "Quillmere", or "Quillmere · 3 条待确认".
std::string quick_menu_summary(const std::optional<LiveSnapshotDTO>& snapshot, int64_t badge_count);

// The 18 rows; `from_mascot` for the mascot's own context menu.
std::vector<platform::MenuItem> quick_menu(const MenuState& s, bool from_mascot);

// "Quillmere", "编辑", "前往", "窗口", with Ctrl in place of the Command key.
std::vector<platform::MenuItem> main_menu(const MenuState& s);

// The mascot kinds and live panel themes with their menu titles.
struct MenuChoice {
  std::string_view key, title;
};
inline constexpr MenuChoice kMascotChoices[] = {
    {"farmer", "稻草帽农夫"}, {"shiba", "像素柴犬"}, {"cat", "像素黑猫"}, {"bot", "像素小机"}};
inline constexpr MenuChoice kThemeChoices[] = {{"wheat", "麦田暖阳"}, {"pine", "松林苔绿"}, {"espresso", "琥珀夜灯"}};

// The page argument of a menu action that the main page carries out
// ("goto:tasks"), none for the app's own actions.
std::optional<std::string> page_action_for(std::string_view action);

// The sprout, an 18 × 18 SVG document in black on nothing.
std::string sprout_icon_svg();

// One argument of an Exec= line, quoted by the desktop-entry rules.
std::string desktop_exec_argument(std::string_view arg);
// The autostart entry that runs `program`; an error for a program path
// that a desktop entry cannot hold (a line break).
std::expected<std::string, std::string> autostart_entry(std::string_view program);
// "<config>/autostart/quillmere.desktop".
std::string autostart_path(std::string_view config_folder);

inline constexpr std::string_view kStatusTooltip = "Quillmere — Let your agent learn from the best agent online.";
inline constexpr std::string_view kAboutCredits =
    "Let your agent learn from the best agent online.\n\n本地优先的 AI 协作复盘与经验记忆桌面端";

}  // namespace quillmere_desktop::core
