// Menus, the status item, the main page's "desktop" commands, the task
// workshop opening and a jump's finish, on the recording fake.
#include <gtest/gtest.h>

#include "../core/live_fixtures.hpp"
#include "dialog_helpers.hpp"
#include "quillmere_desktop/core/app_menus.hpp"
#include "quillmere_desktop/core/page_texts.hpp"
#include "quillmere_desktop/core/desktop_app.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using platform::HttpResponse;
using platform::MenuItem;
using platform::fake::FakePlatform;
using platform::fake::FakeWindow;
namespace dh = dialog_helpers;

namespace {

const std::string kEngine = "/opt/qm/bin/quillmere-engine";
const std::string kBase = "http://127.0.0.1:48236/";

// Ids run from claude:1 in list order, and each row changed one second before now. The caller
// passes now so that the rows agree with the snapshot's own time.
Json rows_with(std::vector<std::pair<std::string, bool>> statuses, int64_t now) {
  Json rows = Json::array();
  int i = 0;
  for (const auto& [status, unread] : statuses) {
    Json r = live_fixtures::row("claude:" + std::to_string(++i), status);
    r["unread"] = unread;
    r["status_since_ms"] = now - 1000;
    r["updated_at_ms"] = now - 1000;
    rows.push_back(r);
  }
  return rows;
}

// Builds a decoded snapshot whose three counts agree with its rows. A done row counts only while
// unread, a waiting or working one either way: one needs_input and two unread done rows give 0, 1
// and 2. The decode result is dereferenced unchecked, so the rows must be valid.
LiveSnapshotDTO snap_of(std::vector<std::pair<std::string, bool>> statuses) {
  const int64_t now = 10'000'000;
  Json s = live_fixtures::snapshot(rows_with(statuses, now), now);
  int64_t w = 0, n = 0, d = 0;
  for (const auto& [st, unread] : statuses) {
    w += st == "working";
    n += st == "needs_input";
    d += st == "done" && unread;
  }
  s["working_count"] = w;
  s["needs_input_count"] = n;
  s["done_count"] = d;
  return *LiveSnapshotDTO::decode(s);
}

// Live counts win over the badge, so a badge of 5 is not shown beside one working session, and
// counts of zero are left out of the text. With no live count the badge is used, and with neither
// the bare name remains. A done session already read falls through to that last case.
TEST(QuickMenuSummary, LiveCountsOrTheBadge) {
  struct Case {
    std::optional<LiveSnapshotDTO> snap;
    int64_t badge;
    std::string want;
  } cases[] = {
      {snap_of({{"needs_input", false}, {"done", true}, {"done", true}}), 0, "实时监测 · 1 等你输入 / 2 刚完成"},
      {snap_of({{"working", false}}), 5, "实时监测 · 1 工作中"},
      {snap_of({}), 3, "Quillmere · 3 条待确认"},
      {std::nullopt, 0, "Quillmere"},
      {snap_of({{"done", false}}), 0, "Quillmere"},
  };
  for (const auto& c : cases) EXPECT_EQ(quick_menu_summary(c.snap, c.badge), c.want);
}

// Searches depth first, each item before its submenu, and returns the first match or null. The
// pointer leads into the given list, so it is good only until that menu is replaced; look the item
// up again after an action.
const MenuItem* find(const std::vector<MenuItem>& items, const std::string& action) {
  for (const auto& i : items) {
    if (i.action == action) return &i;
    if (const auto* s = find(i.submenu, action)) return s;
  }
  return nullptr;
}

TEST(QuickMenu, EighteenRowsAndTheirMarks) {
  MenuState s;
  s.kind = "cat";
  s.theme = "pine";
  s.muted = true;
  const auto status = quick_menu(s, false);
  // The size counts top-level rows alone; whatever sits in submenus is reached through find().
  EXPECT_EQ(status.size(), 18u);
  // The first row is the summary line, shown as text and not to be clicked.
  EXPECT_FALSE(status[0].enabled);
  ASSERT_TRUE(find(status, "menuToggleMascotVisibility"));
  EXPECT_EQ(find(status, "menuToggleMascotVisibility")->checked, true);
  // The two variants differ here: the status item toggles the saved visibility, while the mascot's
  // own menu offers only to hide it for now. Neither may show the other's item.
  EXPECT_FALSE(find(status, "menuHideMascot"));
  const auto mascot = quick_menu(s, true);
  ASSERT_TRUE(find(mascot, "menuHideMascot"));
  EXPECT_EQ(find(mascot, "menuHideMascot")->title, "暂时隐藏桌宠");
  EXPECT_FALSE(find(mascot, "menuToggleMascotVisibility"));
  int checked_kinds = 0, checked_themes = 0;
  // Every choice needs an item with a checked state, even when it is off: a missing item would be
  // a null pointer here, and an empty state makes value() throw.
  for (const auto& c : kMascotChoices) checked_kinds += find(status, "menuPickMascot:" + std::string(c.key))->checked.value();
  for (const auto& c : kThemeChoices) checked_themes += find(status, "menuPickHudTheme:" + std::string(c.key))->checked.value();
  EXPECT_EQ(checked_kinds, 1);
  EXPECT_EQ(checked_themes, 1);
  EXPECT_TRUE(*find(status, "menuPickMascot:cat")->checked);
  EXPECT_TRUE(*find(status, "menuToggleLiveMute")->checked);
  EXPECT_EQ(find(status, "menuQuit")->shortcut, "<Control>q");
  // Icons follow the state: the muted bell, the open eye of a shown mascot.
  EXPECT_EQ(find(status, "menuToggleLiveMute")->icon, "notifications-disabled");
  EXPECT_EQ(find(status, "menuToggleMascotVisibility")->icon, "view-reveal");
  EXPECT_EQ(find(mascot, "menuHideMascot")->icon, "view-conceal");
}

// Two escaping layers apply. Inside quotes, a dollar sign, a double quote or a backslash gets a
// backslash in front, and then every backslash is doubled for the file's string value. So one
// dollar sign is written with two backslashes before it, and one backslash becomes four. A percent
// sign is doubled because a single one starts a field code, and that alone needs no quotes.
TEST(DesktopExecQuoting, DesktopEntryRules) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"/usr/bin/quillmere-desktop", "/usr/bin/quillmere-desktop"},
      {"/opt/My Apps/qm", "\"/opt/My Apps/qm\""},
      {"/opt/a$b/qm", "\"/opt/a\\\\$b/qm\""},
      {"/opt/100%/qm", "/opt/100%%/qm"},
      {"/opt/q\"m", "\"/opt/q\\\\\"m\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.want) << c.arg;
  // A line break would end the Exec line early, so such a path yields no entry at all.
  EXPECT_FALSE(autostart_entry("/opt/a\nb"));
  EXPECT_NE(autostart_entry("/x/qm")->find("\nExec=/x/qm\n"), std::string::npos);
}

// Brings the whole app up to a loaded main page. The engine must be executable before start(), and
// the address printed on its output afterwards is the one the page's messages have to come from.
struct Running {
  FakePlatform p;
  std::unique_ptr<DesktopApp> app;
  Running() {
    p.executables[kEngine] = 1;
    app = std::make_unique<DesktopApp>(p, AppOptions{});
    app->start();
    p.process->out(kBase + "\n");
  }
  void desktop(Json body) { p.view->post("desktop", body, kBase); }
  FakeWindow& main() const { return *p.window; }
  // Calls are recorded as text and never cleared, so a count covers everything since the app was
  // built, its start included.
  std::size_t count(const std::string& prefix) const {
    return static_cast<std::size_t>(std::count_if(p.calls.begin(), p.calls.end(), [&](auto& c) { return c.starts_with(prefix); }));
  }
};

TEST(AppMenus, TheStatusItemFollowsTheLiveSnapshot) {
  Running r;
  ASSERT_TRUE(r.p.status_item);
  EXPECT_NE(r.p.status_item->icon_svg.find("<svg"), std::string::npos);
  // No snapshot has arrived yet and the badge is 0, so the bare name shows.
  EXPECT_EQ(r.p.status_item->menu[0].title, "Quillmere");
  Json snap = live_fixtures::snapshot(rows_with({{"needs_input", false}, {"working", false}}, r.p.now_ms()), r.p.now_ms());
  snap["needs_input_count"] = 1;
  snap["working_count"] = 1;
  // This answers the live poll that is open since the start; the title changes with the answer,
  // without any further step.
  r.p.respond(HttpResponse{200, snap.dump()});
  EXPECT_EQ(r.p.status_item->menu[0].title, "实时监测 · 1 等你输入 / 1 工作中");
}

TEST(AppMenus, PinFoldAndMascotItems) {
  Running r;
  // Looks the item up afresh on each call, so it reads the menu bar as it stands after the last
  // action.
  auto title_of = [&](const std::string& action) { return find(r.main().menu_bar, action)->title; };
  r.p.status_item->action("menuTogglePin");
  EXPECT_EQ(r.count("window.floating on"), 1u);
  // One pin state feeds both menus, so a change from either menu or from the page has to show in
  // both.
  EXPECT_EQ(find(r.main().menu_bar, "menuTogglePin")->checked, true);
  EXPECT_EQ(find(r.p.status_item->menu, "menuTogglePin")->checked, true);
  r.desktop({{"cmd", "togglePin"}});
  EXPECT_EQ(r.count("window.floating off"), 1u);
  EXPECT_EQ(find(r.main().menu_bar, "menuTogglePin")->checked, false);

  // With reduced motion the window hides and shows within the call, so the checks need no clock.
  r.p.reduced_motion = true;
  r.main().menu_bar_action("menuToggleWindow");
  EXPECT_FALSE(r.main().is_visible());
  EXPECT_EQ(title_of("menuToggleWindow"), "展开主窗口");
  EXPECT_EQ(find(r.p.status_item->menu, "menuToggleWindow")->title, "展开主窗口");
  r.main().menu_bar_action("menuToggleWindow");
  EXPECT_TRUE(r.main().is_visible());
  EXPECT_EQ(title_of("menuToggleWindow"), "收起为桌宠");

  // The mascot's own menu hides it for now, without saving that.
  r.app->mascot()->context_menu({});
  auto& pill = static_cast<FakeWindow&>(r.app->mascot()->pill_window());
  ASSERT_TRUE(find(pill.popup, "menuHideMascot"));
  pill.popup_action("menuHideMascot");
  EXPECT_FALSE(r.app->mascot()->is_visible());
  // The count comes first because operator[] would insert a null for a missing key, and
  // get<bool>() throws on null. The setting may be absent or true, just not false.
  EXPECT_FALSE(r.p.settings_.values.count("ih_mascot_visible") && !r.p.settings_.values["ih_mascot_visible"].get<bool>());
  r.app->menu_action("menuToggleMascotVisibility");
  EXPECT_TRUE(r.app->mascot()->is_visible());
}

TEST(AppMenus, PageActionsAndTheirWindow) {
  Running r;
  r.p.reduced_motion = true;
  // Starting with the main window hidden is what makes visible which actions bring it forward.
  r.app->hide_to_mascot();
  r.p.status_item->action("menuQuickSync");
  EXPECT_FALSE(r.main().is_visible()) << "a scan does not bring the window forward";
  r.p.status_item->action("menuQuickRecall");
  EXPECT_TRUE(r.main().is_visible());
  std::vector<std::string> actions;
  // Other calls into the page are recorded here too, so only those that name the action function
  // are kept.
  for (const auto& c : r.p.view->function_calls)
    if (c.body.find("__ihDesktopAction") != std::string::npos) actions.push_back(page_values(c.args)["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"sync", "recall"}));
  // The part after the colon is passed to the web view as the name of its editing command.
  r.main().menu_bar_action("edit:Copy");
  EXPECT_EQ(r.count("view.edit Copy"), 1u);
}

TEST(AppMenus, LaunchAtLoginIsAnAutostartEntry) {
  Running r;
  const std::string path = "/home/u/.config/autostart/quillmere.desktop";
  r.p.status_item->action("menuToggleLaunchAtLogin");
  ASSERT_TRUE(r.p.files.count(path));
  // The entry starts the desktop program that lies beside the engine, not the engine.
  EXPECT_NE(r.p.files[path].find("Exec=/opt/qm/bin/quillmere-desktop\n"), std::string::npos);
  EXPECT_EQ(find(r.p.status_item->menu, "menuToggleLaunchAtLogin")->checked, true);
  r.p.status_item->action("menuToggleLaunchAtLogin");
  EXPECT_FALSE(r.p.files.count(path));
  // A refused change shows its notice and leaves the state.
  r.p.fail_writes = "Permission denied";
  std::vector<std::string> seen;
  // The script runs while the dialog is open, so it has to be in place before the action. It must
  // also close the dialog, here with Return, after reading its texts.
  r.p.modal_script = [&](FakeWindow& w) {
    seen = dh::texts(w, r.p);
    dh::key(w, "Return");
  };
  r.p.status_item->action("menuToggleLaunchAtLogin");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "无法更改开机启动设置"), seen.end());
  // The mark follows what was really written, not what was asked for.
  EXPECT_EQ(find(r.p.status_item->menu, "menuToggleLaunchAtLogin")->checked, false);
}

TEST(UpdateCheck, ConsentEveryTimeThenTheReleasePage) {
  Running r;
  std::vector<std::string> titles;
  // The script captures this by reference, so setting it later changes how the next consent dialog
  // is answered.
  bool agree = false;
  r.p.modal_script = [&](FakeWindow& w) {
    titles.push_back(w.opts.title);
    if (agree && w.opts.title == "允许这次联网检查更新吗？") dh::click(w, r.p, "仅这次检查");
    else dh::key(w, "Return");
  };
  const auto before = r.p.requests.size();
  r.p.status_item->action("menuCheckForUpdates");
  // Return on the consent dialog means no, and then nothing follows it.
  EXPECT_EQ(titles, std::vector<std::string>{"允许这次联网检查更新吗？"});
  agree = true;
  r.main().menu_bar_action("menuCheckForUpdates");
  // The earlier answer is not remembered: the second check asks again, and only after consent does
  // the update dialog open.
  EXPECT_EQ(titles, (std::vector<std::string>{"允许这次联网检查更新吗？", "允许这次联网检查更新吗？", "检查更新"}));
  EXPECT_EQ(r.p.requests.size(), before) << "nothing is fetched";
}

// Whole minutes are stored as seconds and held within 0 to 120 minutes: 15 gives 900, 500 becomes
// 120 and gives 7200, and -3 gives 0. A number such as 20.0 is whole and counts, while 7.5 and the
// string "10" are ignored and store nothing.
TEST(MainPageBridge, IdleMinutesBadgeMascot) {
  struct Case {
    Json minutes;
    std::optional<double> stored;
  } cases[] = {{15, 900.0}, {0, 0.0}, {500, 7200.0}, {-3, 0.0}, {7.5, std::nullopt}, {"10", std::nullopt}, {20.0, 1200.0}};
  for (const auto& c : cases) {
    // Each case gets a new app, so a value stored by an earlier one cannot pass for a result.
    Running r;
    r.desktop({{"cmd", "setReturnIdleMinutes"}, {"minutes", c.minutes}});
    const auto v = r.p.settings_.get("qm_return_idle_secs");
    EXPECT_EQ(v ? std::optional<double>(v->get<double>()) : std::nullopt, c.stored) << c.minutes.dump();
    if (c.stored) {
      // The running tracker takes the new threshold at once, not at the next start.
      EXPECT_EQ(r.app->idle_tracker().threshold_seconds, *c.stored);
    }
  }
  Running r;
  r.desktop({{"cmd", "setBadge"}, {"count", "3"}});
  r.desktop({{"cmd", "setMascot"}, {"mascot", 5}});
  // A count sent as a string and a mascot sent as a number are ignored, so the starting values
  // remain.
  EXPECT_EQ(r.app->mascot()->badge_count(), 0);
  EXPECT_EQ(r.app->mascot()->kind(), "farmer");
  r.desktop({{"cmd", "setBadge"}, {"count", 3}});
  r.desktop({{"cmd", "setMascot"}, {"mascot", "cat"}});
  EXPECT_EQ(r.app->mascot()->badge_count(), 3);
  EXPECT_EQ(r.app->mascot()->kind(), "cat");
  EXPECT_EQ(r.p.status_item->menu[0].title, "Quillmere · 3 条待确认");
  // From the wrong address nothing changes.
  r.p.view->post("desktop", {{"cmd", "setBadge"}, {"count", 9}}, kBase + "#fieldguide");
  // The address is compared with its fragment, so the added part alone is enough to have the
  // message ignored.
  EXPECT_EQ(r.app->mascot()->badge_count(), 3);
}

TEST(MainPageBridge, JumpSessionOfAnUnknownSessionIsSynthesised) {
  Running r;
  // An empty snapshot makes sure the session asked for below is not known from the poll.
  r.p.respond(HttpResponse{200, live_fixtures::snapshot(Json::array(), r.p.now_ms()).dump()});
  std::vector<std::string> notice;
  r.p.modal_script = [&](FakeWindow& w) {
    notice = dh::texts(w, r.p);
    dh::key(w, "Escape");
  };
  r.desktop({{"cmd", "jumpSession"}, {"session_id", "grok:abc"}, {"agent_id", "grok"}, {"project_name", "demo"}});
  // The jump does its work in the background; on the fake nothing of it happens until this call.
  r.p.run_background();
  // Nothing runs: the notice names the agent id as its label, the panel opens again.
  std::string joined;
  for (const auto& t : notice) joined += t;
  EXPECT_NE(joined.find("请回到运行 grok 的窗口，查看 demo 的会话。"), std::string::npos) << joined;
  EXPECT_TRUE(r.app->mascot()->is_expanded());
  // With a terminal running the jump succeeds and marks the session read.
  r.p.apps = {{7, "Gnome-terminal", "gnome-terminal-server"}};
  r.desktop({{"cmd", "jumpSession"}, {"session_id", "claude:1"}, {"agent_id", "claude_code"}});
  r.p.run_background();
  EXPECT_EQ(r.count("activate 7"), 1u);
  EXPECT_EQ(r.p.requests.back().request.url, kBase + "api/live/ack");
  // The parsed bodies are compared, so the order of the keys does not matter.
  EXPECT_EQ(Json::parse(*r.p.requests.back().request.body), (Json{{"all", false}, {"session_id", "claude:1"}}));
}

TEST(TaskWorkshopOpening, ThePageOrTheLivePanel) {
  Running r;
  auto s = live_fixtures::dto(live_fixtures::row("claude:9"));
  r.p.view->loading = true;
  r.app->open_task_workshop(s);
  EXPECT_TRUE(r.app->mascot()->is_expanded()) << "a loading page is not called";
  r.app->mascot()->set_expanded(false, true);
  r.p.view->loading = false;
  r.app->open_task_workshop(s);
  // Exactly one waiting result also shows that the earlier call, made while the page was loading,
  // never reached it.
  ASSERT_EQ(r.p.view->pending_results.size(), 1u);
  EXPECT_EQ(page_values(r.p.view->function_calls.back().args), (Json{{"id", "claude:9"}, {"seq", nullptr}}));
  // The page answers true when it opened the workshop itself, and the live panel then stays
  // closed.
  r.p.view->pending_results.back()(Json(true));
  EXPECT_FALSE(r.app->mascot()->is_expanded());
  r.app->open_task_workshop(s);
  r.p.view->pending_results.back()(Json(false));
  // After a false answer the panel is opened by posted work, so the queue has to run before the
  // check.
  r.p.run_posted();
  EXPECT_TRUE(r.app->mascot()->is_expanded());
}

}  // namespace
