// The content of the live monitor panel and of the draft panel: a web view
// showing the engine's live page ("/live-hud.html", or
// "/live-hud.html?draft=1" for a draft). The view loads the page, knows when
// it is ready, pushes the live state into it as one JSON payload per
// refresh, opens and closes a draft in the draft page, and turns the page's
// "liveHud" messages into calls of the callbacks its owner set. The page's
// "workshop" messages go on to the workshop bridge (`on_workshop`).
//
// Values reach the page only as named arguments of a function call (the
// payload as JSON text from the strict writer), never inside script text.
// Main thread only; web view callbacks do nothing once the view is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere_desktop/core/live_records.hpp"
#include "quillmere_desktop/core/workshop_command.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

// One refresh of the live page.
struct HudState {
  std::optional<LiveSnapshotDTO> snapshot;
  bool muted = false;
  std::optional<std::string> issue;
  std::string mascot;
  std::string theme;
  int64_t return_away_minutes = 0;
  bool opening = false;
  std::vector<uint64_t> completion_sequences;
  std::string corner;  // "left top" … "right bottom"; empty while not expanded
};

class LiveMonitorContentView {
 public:
  explicit LiveMonitorContentView(platform::Platform& platform);
  ~LiveMonitorContentView();
  LiveMonitorContentView(const LiveMonitorContentView&) = delete;
  LiveMonitorContentView& operator=(const LiveMonitorContentView&) = delete;

  platform::WebView& web_view() const { return *web_view_; }
  // The window the view lives in (for "is it visible").
  void set_window(platform::Window* window) { window_ = window; }
  platform::Window* window() const { return window_; }

  // Loads the live page (or the draft page) of the engine at `base_url`;
  // the page takes the access `token` from its address fragment.
  void load(const std::string& base_url, const std::string& token, bool draft);
  // Pushes the payload; ignored until the page is ready.
  void update(const HudState& state);
  // Opens a draft for `session` in the draft page; ignored unless this is a
  // ready draft view in a visible window.
  void start_draft(const LiveSessionDTO& session, int64_t level, const std::string& mascot, bool muted);
  // Ends the draft without the page reporting back.
  void end_draft();

  bool is_ready() const { return ready_; }
  bool draft_only() const { return draft_only_; }
  const std::optional<std::string>& hud_url() const { return hud_url_; }
  const std::optional<LiveSnapshotDTO>& last_snapshot() const { return last_snapshot_; }

  // The payload object of one refresh.
  static Json payload(const HudState& state);

  std::function<void()> on_ready;
  std::function<void()> on_collapse;
  std::function<void()> on_open_main;
  std::function<void()> on_open_catchup;
  std::function<void()> on_dismiss_return_banner;
  std::function<void()> on_drag_panel;
  std::function<void(const LiveSessionDTO&, int64_t level)> on_draft;
  std::function<void()> on_toggle_mute;
  std::function<void()> on_ack_all;
  std::function<void(const std::string& session_id)> on_ack_session;
  std::function<void(const LiveSessionDTO&)> on_jump_session;
  std::function<void(bool remove)> on_configure_claude_hook;
  std::function<void(const std::string& kind)> on_mascot_changed;
  std::function<void(const std::string& theme)> on_theme_changed;
  std::function<void(double height)> on_preferred_height_changed;
  // A "workshop" message of the ready page, for the workshop bridge.
  std::function<void(const platform::ScriptMessage&, platform::WebView::Reply, WorkshopCommand::Source)> on_workshop;

  static constexpr double kPanelWidth = 416;
  static constexpr double kMinPanelHeight = 200;
  static constexpr double kMaxPanelHeight = 610;
  static constexpr std::chrono::milliseconds kLoadTimeout{60000};

  // Their values come packed by `page_args`.
  static constexpr std::string_view kPayloadScript =
      "const {payload} = JSON.parse(args); window.__qmApplyLivePayload && window.__qmApplyLivePayload(payload);";
  static constexpr std::string_view kOpenDraftScript =
      "const {row, level, mascot, muted} = JSON.parse(args); return window.__qmOpenDraft(row, level, mascot, muted);";
  static constexpr std::string_view kEndDraftScript = "window.__qmEndDraft(false);";

 private:
  bool from_own_page(const platform::ScriptMessage& m) const;
  void load_finished(const std::string& uri);
  void handle_bridge(const platform::ScriptMessage& m);
  void handle_workshop(const platform::ScriptMessage& m, platform::WebView::Reply reply);

  platform::Platform& platform_;
  std::unique_ptr<platform::WebView> web_view_;
  platform::Window* window_ = nullptr;
  bool ready_ = false;
  bool draft_only_ = false;
  std::optional<LiveSnapshotDTO> last_snapshot_;
  std::optional<std::string> hud_url_;  // without the token fragment
  std::string loaded_url_;               // with it, as loaded
  std::optional<std::string> base_url_;
  std::shared_ptr<LiveMonitorContentView*> self_;
};

// The texts a workshop message gets while the page cannot be served.
inline constexpr std::string_view kWindowNotReadyText = "窗口尚未就绪";
inline constexpr std::string_view kWindowClosedText = "窗口已关闭";

}  // namespace quillmere_desktop::core
