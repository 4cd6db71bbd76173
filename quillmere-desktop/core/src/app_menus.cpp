/*
 * Builds the app's menus as plain data, along with a few texts for the desktop: the sprout icon as
 * SVG and the autostart entry. Both menus are computed afresh from a MenuState and carry action
 * strings rather than callbacks, so the code that receives a chosen action decides what happens.
 * Actions that a page handles are translated by page_action_for, and the quick menu and the main
 * menu share action names so that one handler can serve both. Nothing here keeps state or touches
 * the file system.
 */
#include "quillmere_desktop/core/app_menus.hpp"

#include <array>
#include <cstdio>

namespace quillmere_desktop::core {

namespace {

using platform::MenuItem;

// The base for check() as well. The shortcut stays empty unless given, and its text uses the
// "<Control>w" accelerator form.
MenuItem item(std::string title, std::string action, std::string shortcut = {}) {
  MenuItem m;
  m.title = std::move(title);
  m.action = std::move(action);
  m.shortcut = std::move(shortcut);
  return m;
}
MenuItem check(std::string title, std::string action, bool on) {
  MenuItem m = item(std::move(title), std::move(action));
  m.checked = on;
  return m;
}
MenuItem separator() {
  MenuItem m;
  m.separator = true;
  return m;
}
MenuItem submenu(std::string title, std::vector<MenuItem> items) {
  MenuItem m;
  m.title = std::move(title);
  m.submenu = std::move(items);
  return m;
}

struct PageAction {
  std::string_view action, argument;
};
// Maps a menu action to the argument its page understands. A name has to match the action strings
// in quick_menu and main_menu exactly, or page_action_for finds nothing.
constexpr PageAction kPageActions[] = {
    {"menuGoToday", "goto:today"},       {"menuGoTasks", "goto:tasks"}, {"menuGoMemory", "goto:memory"},
    {"menuGoCommunity", "goto:community"}, {"menuQuickRecall", "recall"}, {"menuOpenSettings", "settings"},
    {"menuQuickSync", "sync"},
};

std::string fold_title(const MenuState& s) { return s.main_visible ? "收起为桌宠" : "展开主窗口"; }

// The quick menu's symbols and the themed icons that stand for them here.
struct Icon {
  std::string_view symbol, themed;
};
constexpr Icon kIcons[] = {
    {"leaf.fill", "emblem-default"},
    {"waveform.path.ecg", "utilities-system-monitor"},
    {"arrow.down.right.and.arrow.up.left", "view-restore"},
    {"macwindow", "window-new"},
    {"magnifyingglass", "edit-find"},
    {"arrow.clockwise", "view-refresh"},
    {"square.grid.2x2", "view-grid"},
    {"sun.max", "weather-clear"},
    {"checklist", "view-list"},
    {"tray.full", "folder"},
    {"globe.asia.australia", "applications-internet"},
    {"sparkles", "face-smile"},
    {"paintpalette", "preferences-desktop-theme"},
    {"bell", "preferences-system-notifications"},
    {"bell.slash", "notifications-disabled"},
    {"pin", "view-pin"},
    {"pin.fill", "view-pin"},
    {"eye", "view-reveal"},
    {"eye.slash", "view-conceal"},
    {"power.circle", "system-run"},
    {"arrow.down.circle", "software-update-available"},
    {"power", "application-exit"},
};

// A symbol that is not in the table leaves the item without an icon and raises no error, so a new
// symbol needs a row in kIcons too.
MenuItem with_icon(MenuItem m, std::string_view symbol) {
  for (const auto& i : kIcons)
    if (i.symbol == symbol) m.icon = std::string(i.themed);
  return m;
}

}  // namespace

// Live counts win over the badge. With 2 waiting, 0 working and 1 done the text is "实时监测 · 2 等你输入
// / 1 刚完成"; a part with a zero count is left out. A snapshot whose counts are all zero is treated
// like no snapshot, and the badge decides: 3 gives "Quillmere · 3 条待确认", 0 just the name.
std::string quick_menu_summary(const std::optional<LiveSnapshotDTO>& snap, int64_t badge) {
  if (snap) {
    const int64_t waiting = snap->needs_input_count, working = snap->working_count, done = snap->recent_done_count();
    // Without this test an idle snapshot would give the prefix with nothing after it.
    if (waiting + working + done > 0) {
      std::vector<std::string> parts;
      if (waiting >= 1) parts.push_back(std::to_string(waiting) + " 等你输入");
      if (working > 0) parts.push_back(std::to_string(working) + " 工作中");
      if (done >= 1) parts.push_back(std::to_string(done) + " 刚完成");
      std::string out = "实时监测 · ";
      for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " / " : "") + parts[i];
      return out;
    }
  }
  if (badge < 1) return "Quillmere";
  return "Quillmere · " + std::to_string(badge) + " 条待确认";
}

// The order of the pushes is the order on screen. Two entries depend on more than a label: the
// lists of choices come from kMascotChoices and kThemeChoices, and from_mascot swaps the
// visibility check for a plain hide command.
std::vector<MenuItem> quick_menu(const MenuState& s, bool from_mascot) {
  std::vector<MenuItem> m;
  MenuItem summary = with_icon(item(quick_menu_summary(s.snapshot, s.badge_count), ""), "leaf.fill");
  // The summary is a label, so it has no action and is disabled.
  summary.enabled = false;
  m.push_back(summary);
  m.push_back(separator());
  m.push_back(with_icon(item(s.panel_open ? "收起实时监测浮窗" : "展开实时监测浮窗", "menuToggleLivePanel"), "waveform.path.ecg"));
  // Title and symbol both follow main_visible, so they must be changed together or the icon will
  // contradict the text.
  m.push_back(with_icon(item(fold_title(s), "menuToggleWindow", "<Control>w"),
                        s.main_visible ? "arrow.down.right.and.arrow.up.left" : "macwindow"));
  m.push_back(with_icon(item("开工前查记忆", "menuQuickRecall", "<Control>k"), "magnifyingglass"));
  m.push_back(with_icon(item("立即扫描轨迹", "menuQuickSync", "<Control>r"), "arrow.clockwise"));
  m.push_back(separator());
  m.push_back(with_icon(submenu("前往页面", {with_icon(item("农场", "menuGoToday", "<Control>1"), "sun.max"),
                                             with_icon(item("任务", "menuGoTasks", "<Control>2"), "checklist"),
                                             with_icon(item("记忆", "menuGoMemory", "<Control>3"), "tray.full"),
                                             with_icon(item("社区（待上线）", "menuGoCommunity", "<Control>4"),
                                                       "globe.asia.australia")}),
                        "square.grid.2x2"));
  m.push_back(separator());
  std::vector<MenuItem> kinds, themes;
  // The chosen key travels after the colon in the action, so the receiver has to split
  // "menuPickMascot:" from the key. The tick is set where the key equals the current kind; a kind
  // that matches no choice leaves the whole list unticked.
  for (const auto& c : kMascotChoices)
    kinds.push_back(check(std::string(c.title), "menuPickMascot:" + std::string(c.key), s.kind == c.key));
  for (const auto& c : kThemeChoices)
    themes.push_back(check(std::string(c.title), "menuPickHudTheme:" + std::string(c.key), s.theme == c.key));
  m.push_back(with_icon(submenu("更换桌宠形象", std::move(kinds)), "sparkles"));
  m.push_back(with_icon(submenu("浮窗配色", std::move(themes)), "paintpalette"));
  m.push_back(with_icon(check("静音实时提醒", "menuToggleLiveMute", s.muted), s.muted ? "bell.slash" : "bell"));
  m.push_back(with_icon(check("窗口置顶", "menuTogglePin", s.pinned), s.pinned ? "pin.fill" : "pin"));
  // Opened from the mascot itself, the pet is on screen, so a single hide command replaces the
  // on/off check.
  if (from_mascot) m.push_back(with_icon(item("暂时隐藏桌宠", "menuHideMascot"), "eye.slash"));
  else
    m.push_back(with_icon(check("显示桌面悬浮宠", "menuToggleMascotVisibility", s.mascot_visible),
                          s.mascot_visible ? "eye" : "eye.slash"));
  m.push_back(with_icon(check("开机自动启动", "menuToggleLaunchAtLogin", s.launch_at_login), "power.circle"));
  m.push_back(separator());
  m.push_back(with_icon(item("检查更新…", "menuCheckForUpdates"), "arrow.down.circle"));
  m.push_back(with_icon(item("退出 Quillmere", "menuQuit", "<Control>q"), "power"));
  return m;
}

// The shortcuts of entries that also stand in quick_menu are the same there, so a change belongs
// in both places. The "edit:" actions carry the name of an editing command after the colon and
// have no row in kPageActions.
std::vector<MenuItem> main_menu(const MenuState& s) {
  return {
      submenu("Quillmere", {item("关于 Quillmere", "menuShowAbout"), item("检查更新…", "menuCheckForUpdates"), separator(),
                            item("设置…", "menuOpenSettings", "<Control>comma"), separator(),
                            item("隐藏 Quillmere", "menuHideWindow", "<Control>h"), separator(),
                            item("退出 Quillmere", "menuQuit", "<Control>q")}),
      submenu("编辑", {item("撤销", "edit:Undo", "<Control>z"), item("重做", "edit:Redo", "<Shift><Control>z"), separator(),
                       item("剪切", "edit:Cut", "<Control>x"), item("拷贝", "edit:Copy", "<Control>c"),
                       item("粘贴", "edit:Paste", "<Control>v"), item("全选", "edit:SelectAll", "<Control>a")}),
      submenu("前往", {item("农场", "menuGoToday", "<Control>1"), item("任务", "menuGoTasks", "<Control>2"),
                       item("记忆", "menuGoMemory", "<Control>3"), item("社区", "menuGoCommunity", "<Control>4"),
                       separator(), item("开工前查记忆", "menuQuickRecall", "<Control>k"),
                       item("扫描本机轨迹", "menuQuickSync", "<Control>r")}),
      submenu("窗口", {item(fold_title(s), "menuToggleWindow", "<Control>w"), item("最小化", "menuMinimize", "<Control>m"),
                       separator(), check("窗口置顶", "menuTogglePin", s.pinned),
                       check("显示桌面悬浮宠", "menuToggleMascotVisibility", s.mascot_visible)}),
  };
}

// "menuGoTasks" gives "goto:tasks". None means the action is not for a page, as with "menuQuit",
// and the caller has to handle it in another way.
std::optional<std::string> page_action_for(std::string_view action) {
  for (const auto& a : kPageActions)
    if (a.action == action) return std::string(a.argument);
  return std::nullopt;
}

namespace {

// The sprout's four paths in the icon's y-up points.
struct Pt {
  double x, y;
};
// Flips y within the 18-unit icon: {2.5, 3.4} becomes "2.5 14.6". Two %g numbers of at most 13
// characters, a space and the terminator fit well into 48 bytes.
std::string svg_pt(Pt p) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%g %g", p.x, 18.0 - p.y);  // SVG's y runs down
  return buf;
}

}  // namespace

// The ground and the stem are open strokes with round caps, while each leaf is two curves that
// return to their starting point and are closed and filled. Everything is black on a transparent
// background, so the shape lives in the alpha channel.
std::string sprout_icon_svg() {
  auto curve = [](Pt c1, Pt c2, Pt to) { return " C " + svg_pt(c1) + " " + svg_pt(c2) + " " + svg_pt(to); };
  const std::string ground = "M " + svg_pt({2.5, 3.4}) + curve({6.5, 5.2}, {11.5, 5.2}, {15.5, 3.4});
  const std::string stem = "M " + svg_pt({9.0, 4.3}) + " L " + svg_pt({9.0, 10.2});
  const std::string left = "M " + svg_pt({8.8, 8.8}) + curve({5.4, 8.6}, {3.1, 10.6}, {3.0, 13.8}) +
                           curve({5.8, 14.4}, {8.5, 12.2}, {8.8, 8.8}) + " Z";
  const std::string right = "M " + svg_pt({9.1, 9.2}) + curve({9.3, 13.0}, {11.8, 15.3}, {15.2, 15.0}) +
                            curve({14.9, 11.2}, {12.4, 9.0}, {9.1, 9.2}) + " Z";
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"18\" height=\"18\" viewBox=\"0 0 18 18\">\n"
         "<path d=\"" + ground + "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.4\" stroke-linecap=\"round\"/>\n"
         "<path d=\"" + stem + "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.65\" stroke-linecap=\"round\"/>\n"
         "<path d=\"" + left + "\" fill=\"#000000\"/>\n"
         "<path d=\"" + right + "\" fill=\"#000000\"/>\n</svg>\n";
}

// Quotes one argument for the Exec key of a desktop entry in two passes, and their order matters.
// The first quotes the argument and escapes for the quoting rule, the second escapes the result
// for the file format. A path /opt/My App/100% becomes "/opt/My App/100%%" with the quotes, and a
// single backslash ends up as four.
std::string desktop_exec_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument has to be quoted too, or it would vanish from the command line.
  const bool needs = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (needs) quoted.push_back('"');
  for (char c : arg) {
    // Inside double quotes these four characters keep a special meaning, so each gets a backslash,
    // which the second pass then doubles: a$b is first "a\$b" and finally "a\\$b".
    if (needs && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
    quoted.push_back(c);
  }
  if (needs) quoted.push_back('"');
  // Field codes: a literal percent sign is doubled. Then the string rules
  // of every value: a backslash is written twice.
  std::string out;
  for (char c : quoted) {
    if (c == '%') out += "%%";
    else if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

std::expected<std::string, std::string> autostart_entry(std::string_view program) {
  // A line break would end the Exec value early and let the rest of the path be read as further
  // lines of the entry, and an empty program would leave nothing to start. Both are refused with a
  // message instead of being escaped.
  if (program.empty() || program.find_first_of("\n\r") != std::string_view::npos)
    return std::unexpected(std::string("程序路径无法写入启动项"));
  return "[Desktop Entry]\nType=Application\nName=Quillmere\nComment=Quillmere\nExec=" + desktop_exec_argument(program) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// Expects the configuration folder without a trailing slash; the autostart folder below it is
// where desktops look for entries to run at login.
std::string autostart_path(std::string_view config_folder) {
  return std::string(config_folder) + "/autostart/quillmere.desktop";
}

}  // namespace quillmere_desktop::core
