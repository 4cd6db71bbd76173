// The app's commands: menus and the status item, jumps, the task workshop,
// the workshop bridge of the main page, the Claude hook configuration, the
// idle threshold from the page, the update check.
#include <algorithm>

#include "quillmere_desktop/core/desktop_app.hpp"
#include "quillmere_desktop/core/journal_prompt.hpp"
#include "quillmere_desktop/core/page_texts.hpp"
#include "quillmere_desktop/core/pane_resolvers.hpp"
#include "quillmere_desktop/core/workshop_bridge.hpp"

namespace quillmere_desktop::core {

namespace {

const std::string kDesktopActionScript = guarded_call("__ihDesktopAction", "action");
// When the page has no openTaskWorkshop function the result is false, not an exception, and
// open_task_workshop falls back to the mascot's panel.
constexpr std::string_view kOpenWorkshopScript =
    "const {id, seq} = JSON.parse(args); "
    "return typeof window.openTaskWorkshop === 'function' && await window.openTaskWorkshop(id, seq);";

constexpr std::string_view kUpdateTitle = "允许这次联网检查更新吗？";
constexpr std::string_view kUpdateMessage =
    "将向 Quillmere 的更新站点请求版本清单。下载服务 Cloudflare 会收到 IP 地址等必要的请求信息。不会发送会话、代码或记忆。发现新版后，你可以再决定是否安装。";

}  // namespace

// ---- menus ---------------------------------------------------------------------

MenuState DesktopApp::menu_state() const {
  MenuState s;
  // A missing window counts as visible. Likewise, the mascot's fields below keep their defaults
  // until there is a mascot.
  s.main_visible = !window_ || window_->is_visible();
  s.pinned = pinned_;
  s.launch_at_login = launch_at_login();
  if (mascot_) {
    s.mascot_visible = mascot_->is_visible();
    s.panel_open = mascot_->is_expanded();
    s.muted = mascot_->is_muted();
    s.kind = mascot_->kind();
    s.theme = mascot_->theme();
    s.badge_count = mascot_->badge_count();
    s.snapshot = mascot_->latest_snapshot();
  }
  return s;
}

std::vector<platform::MenuItem> DesktopApp::build_quick_menu(bool from_mascot) const {
  return quick_menu(menu_state(), from_mascot);
}

// Builds both menus from one reading of the state. Call it after changing anything menu_state
// reads, such as the window's visibility, the pin or launch at login, or the menus go stale.
void DesktopApp::refresh_menus() {
  std::weak_ptr<DesktopApp*> weak = self_;
  auto act = [weak](const std::string& action) {
    if (auto s = weak.lock(); s && *s) (*s)->menu_action(action);
  };
  const MenuState state = menu_state();
  // The bar changes only with its three stateful items; rebuilding it
  // would close a menu the user has open.
  if (auto bar = main_menu(state); window_ && bar != main_menu_) {
    main_menu_ = bar;
    window_->set_menu_bar(bar, act);
  }
  if (status_item_) {
    status_item_->set_menu(quick_menu(state, false), act);
    trace("menu summary " + quick_menu_summary(state.snapshot, state.badge_count));
  }
}

void DesktopApp::page_action(const std::string& argument, bool show_window) {
  if (show_window) show_main_window();
  run_page_script(kDesktopActionScript, Json{{"action", argument}});
}

void DesktopApp::menu_action(const std::string& action) {
  trace("menu " + action);
  // Actions meant for the page are tried first and end here. They bring the window forward, except
  // menuQuickSync, which leaves the window as it is.
  if (const auto arg = page_action_for(action)) {
    page_action(*arg, action != "menuQuickSync");
    return;
  }
  // For the three prefixed actions the rest of the text is the argument, cut off by length: 5
  // characters for "edit:", 15 for "menuPickMascot:" and 17 for "menuPickHudTheme:". So
  // "edit:copy" runs "copy". A changed prefix needs its number changed too.
  if (action.starts_with("edit:")) {
    web_view_->run_editing_command(action.substr(5));
  } else if (action.starts_with("menuPickMascot:")) {
    if (mascot_) mascot_->set_mascot(action.substr(15), true);
  } else if (action.starts_with("menuPickHudTheme:")) {
    if (mascot_) mascot_->set_theme(action.substr(17));
  } else if (action == "menuToggleWindow") {
    toggle_window();
  } else if (action == "menuHideWindow") {
    hide_to_mascot();
  } else if (action == "menuMinimize") {
    window_->minimize();
    refresh_menus();
  } else if (action == "menuTogglePin") {
    toggle_pin();
  } else if (action == "menuToggleMascotVisibility") {
    if (mascot_) mascot_->set_visible(!mascot_->is_visible(), true);
    refresh_menus();
  } else if (action == "menuHideMascot") {
    if (mascot_) mascot_->set_visible(false, false);
    refresh_menus();
  } else if (action == "menuToggleLivePanel") {
    if (mascot_) mascot_->toggle_panel();
    refresh_menus();
  } else if (action == "menuToggleLiveMute") {
    if (mascot_) mascot_->toggle_mute();
  } else if (action == "menuToggleLaunchAtLogin") {
    toggle_launch_at_login();
  } else if (action == "menuCheckForUpdates") {
    check_for_updates();
  } else if (action == "menuShowAbout") {
    platform_.show_about("Quillmere", std::string(kAboutCredits));
  } else if (action == "menuQuit") {
    will_terminate();
    platform_.quit();
  }
}

void DesktopApp::toggle_window() {
  if (window_->is_visible()) hide_to_mascot();
  else show_main_window();
}

void DesktopApp::toggle_pin() {
  pinned_ = !pinned_;
  window_->set_floating(pinned_);
  refresh_menus();
}

// The autostart file is itself the setting; no copy is kept. Removing the file outside the app
// therefore turns the menu item off at the next refresh.
bool DesktopApp::launch_at_login() const {
  return platform_.read_text_file(autostart_path(platform_.config_folder())).has_value();
}

void DesktopApp::toggle_launch_at_login() {
  const std::string path = autostart_path(platform_.config_folder());
  // Gathers the outcome of three cases: the file is removed, it is written, or no entry could be
  // built and nothing is written. The error of any of them reaches the same notice.
  std::expected<void, std::string> done;
  if (launch_at_login()) {
    done = platform_.remove_file(path);
  } else if (auto entry = autostart_entry(platform_.program_path())) {
    done = platform_.write_text_file(path, *entry);
  } else {
    done = std::unexpected(entry.error());
  }
  if (!done) JournalPrompt::notice(platform_, "无法更改开机启动设置", done.error());
  // Refreshed after a failure too, so the menu shows what is on disk and not what was asked for.
  refresh_menus();
}

void DesktopApp::check_for_updates() {
  if (!JournalPrompt::confirm(platform_, std::string(kUpdateTitle), std::string(kUpdateMessage), "仅这次检查",
                              std::nullopt, false))
    return;
  // No update framework on this desktop: the release page tells.
  JournalPrompt::notice(platform_, "检查更新", "请在发布页查看是否有新版本：\n" + std::string(kReleasePage));
}

// ---- the main page's commands ------------------------------------------------------

void DesktopApp::jump_from_page(const Json& body) {
  const auto id = body.find("session_id");
  if (id == body.end() || !id->is_string()) return;
  const std::string& sid = id->get_ref<const std::string&>();
  // A session in the latest snapshot is preferred, as it is the full record; the page's message
  // names only some of the fields. The message is used when the id is not in the snapshot, as with
  // a session from the history.
  if (mascot_ && mascot_->latest_snapshot())
    for (const auto& s : mascot_->latest_snapshot()->sessions)
      if (s.session_id == sid) {
        jump(s);
        return;
      }
  auto text = [&](const char* k) -> std::optional<std::string> {
    const auto it = body.find(k);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  LiveSessionDTO s;
  s.session_id = sid;
  s.agent_id = text("agent_id").value_or("");
  // Without a label the agent's id serves as one: an agent_id of "x" alone gives the label "x",
  // and with neither field both are empty.
  s.agent_label = text("agent_label").value_or(s.agent_id);
  s.project_name = text("project_name").value_or("");
  s.directory = text("directory");
  s.surface = text("surface");
  s.status = "idle";
  s.source = "history";
  jump(s);
}

void DesktopApp::set_return_idle_minutes(int64_t minutes) {
  // Clamped to 0 to 120 minutes: 15 gives 900 seconds, 500 gives 7200 and -3 gives 0. The result
  // is stored for the next start and also set on the running tracker, so it applies from the next
  // sample.
  const double seconds = double(std::clamp<int64_t>(minutes, 0, 120)) * 60.0;
  platform_.settings().set("qm_return_idle_secs", seconds);
  idle_tracker_.threshold_seconds = seconds;
}

// ---- jumps -----------------------------------------------------------------------

void DesktopApp::jump(const LiveSessionDTO& s) {
  trace("jump " + s.session_id);
  // A session of the desktop app needs no search for its terminal, so it goes straight to
  // finish_jump with a default result.
  if (codex_jump_strategy(s) == CodexJumpStrategy::desktop_app) {
    finish_jump(s, {});
    return;
  }
  const bool orca = AppActivator(platform_).orca_running();
  // The tools are looked up at the first jump and kept for the rest of the run, so one installed
  // later is found only after a restart.
  if (!tools_) {
    platform::Tools& t = platform_.tools();
    tools_ = find_tools(platform_.home_folder(), [&t](const std::string& p) { return t.is_executable(p); });
  }
  std::weak_ptr<DesktopApp*> weak = self_;
  platform::Tools* tools = &platform_.tools();
  // The search gets copies of the session, the flag and the tool paths, so it touches no member of
  // the app while it runs. The plain tools pointer belongs to the platform, which must outlive the
  // work. The function handed back checks that the app still exists before it finishes the jump.
  platform_.run_in_background([weak, tools, s, orca, where = *tools_]() -> std::function<void()> {
    const SessionFocusResult r = focus_search(s, orca, *tools, where);
    return [weak, s, r] {
      if (auto a = weak.lock(); a && *a) (*a)->finish_jump(s, r);
    };
  });
}

void DesktopApp::finish_jump(const LiveSessionDTO& s, const SessionFocusResult& r) {
  // Indexed by the numeric value of the result's kind, so the names must stay in the order of that
  // enum, and a new kind needs a name at its place.
  static constexpr const char* kKinds[] = {"terminal app", "herdr", "orca", "tmux", "none"};
  trace(std::string("jump found ") + kKinds[static_cast<int>(r.kind)]);
  // The panel folds before the other program is activated and opens again below if that fails.
  // Only a jump that succeeded acknowledges the session.
  if (mascot_) mascot_->set_expanded(false, true);
  if (activate_for_jump(platform_, s, r)) {
    if (mascot_) mascot_->ack_live_session(s.session_id, false);
    return;
  }
  if (mascot_) mascot_->set_expanded(true, true);
  JournalPrompt::notice(platform_, std::string(kJumpFailedTitle), jump_failed_message(s));
}

// ---- the task workshop ---------------------------------------------------------------

void DesktopApp::open_task_workshop(const LiveSessionDTO& s) {
  show_main_window();
  // Captures the app directly because it is called only before this method returns; the later
  // answer of the page goes through the weak reference.
  auto expand = [this] {
    if (mascot_) mascot_->set_expanded(true, false);
  };
  // The page can take the call only when the view shows the engine's page and has finished
  // loading. Until then the mascot's panel opens in its place.
  if (!loaded_url_ || !is_page_address(web_view_->uri()) || web_view_->is_loading()) {
    expand();
    return;
  }
  std::weak_ptr<DesktopApp*> weak = self_;
  web_view_->call_function_with_result(
      std::string(kOpenWorkshopScript), page_args({{"id", s.session_id}, {"seq", nullptr}}),
      [weak, id = s.session_id](std::expected<Json, std::string> r) {
        auto a = weak.lock();
        if (!a || !*a) return;
        // Only a plain true counts as opened. False, null, any other value and a failed call all
        // lead to the panel.
        if (r && r->is_boolean() && r->get<bool>()) {
          (*a)->trace("task workshop opened " + id);
          return;
        }
        (*a)->trace("task workshop not opened: " + (r ? r->dump() : r.error()));
        if ((*a)->mascot_) (*a)->mascot_->set_expanded(true, false);
      });
}

// ---- the workshop bridge of the main page ------------------------------------------

void DesktopApp::workshop_message(const platform::ScriptMessage& m, platform::WebView::Reply reply) {
  if (!mascot_ || !server_ || !server_->running()) {
    // The page is waiting for this reply, so a missing or ended engine is answered with an error
    // and not with silence.
    reply(std::unexpected(std::string(kEngineNotReadyText)));
    return;
  }
  WorkshopPage page;
  page.source = WorkshopCommand::Source::main;
  page.view = web_view_.get();
  page.window = window_.get();
  page.expected_url = loaded_url_;
  page.is_expected = [this](const std::string& uri) { return is_page_address(uri); };
  // The same pipe the engine was given as its standard input, so a command written here goes to
  // the engine without an HTTP request.
  page.pipe = mascot_->workshop_input();
  page.snapshot = [this] { return mascot_->latest_snapshot(); };
  WorkshopBridge::handle(platform_, m, page, reply);
}

// ---- the Claude hook -------------------------------------------------------------

void DesktopApp::request_claude_hook(bool removing, const std::optional<ClaudeHookPreview>& approved) {
  // Runs twice for one change: first without an approved preview, to fetch one, then from
  // claude_hook_answer with the preview the user agreed to.
  if (!loaded_url_) return;
  trace(std::string("claude hook ") + (approved ? "apply" : "preview") + (removing ? " remove" : " live"));
  std::weak_ptr<DesktopApp*> weak = self_;
  // The callback keeps its own copies of removing and approved, since the references may be gone
  // when the answer arrives. They tell claude_hook_answer which of the two steps it is answering.
  platform_.http(claude_hook_request(*loaded_url_, token_, removing, approved),
                 [weak, removing, approved](std::expected<platform::HttpResponse, std::string> outcome) {
                   if (auto a = weak.lock(); a && *a) (*a)->claude_hook_answer(removing, approved, outcome);
                 });
}

// Handles the answers to both steps. With an approved preview the answer ends the exchange, as
// success or as a notice; without one it should hold a preview, which is shown for consent.
void DesktopApp::claude_hook_answer(bool removing, const std::optional<ClaudeHookPreview>& approved,
                                    const std::expected<platform::HttpResponse, std::string>& outcome) {
  const std::string title(kClaudeHookFailedTitle);
  if (approved) {
    if (claude_hook_applied(outcome)) {
      trace("claude hook applied");
      if (mascot_) mascot_->poll_live_sessions();
      return;
    }
    JournalPrompt::notice(platform_, title, claude_hook_failure(outcome));
    return;
  }
  if (!outcome || outcome->status != 200 || outcome->body.empty()) {
    JournalPrompt::notice(platform_, title, claude_hook_failure(outcome));
    return;
  }
  // Broken JSON parses to a discarded value here, which decode refuses like any other non-object,
  // so it ends in the notice about an incomplete answer.
  const auto preview = ClaudeHookPreview::decode(Json::parse(outcome->body, nullptr, false));
  if (!preview) {
    JournalPrompt::notice(platform_, title, std::string(kClaudeHookIncompleteText));
    return;
  }
  const auto d = claude_hook_dialog(*preview, removing);
  // The diff is shown before anything is applied. On consent the same preview goes back, so its
  // base_sha and after_sha stand for exactly the change the user saw. Declining sends nothing.
  if (JournalPrompt::confirm(platform_, d.title, d.message, d.confirm, preview->diff, true))
    request_claude_hook(removing, preview);
  else
    trace("claude hook declined");
}

}  // namespace quillmere_desktop::core
