// The one owner of everything live in the app: the floating mascot pill,
// the live monitor panel with its HUD page, the draft panel, the poll of the
// engine's live snapshot every 1.5 s (one request in flight, 4 s limit),
// read acknowledgements, desktop notifications of sessions that wait or
// finished, and the application of each accepted snapshot to all of them.
//
// Presentation: either nothing shows (`hidden`), or the pill
// (`collapsed`), or the panel in the pill's place (`expanded`, hanging from
// the pill's corner that faces the screen's middle). The controller keeps
// the two windows in step, animates the switch, keeps them on a screen and
// remembers where the pill was and how large the user made the panel.
//
// Geometry is in the desktop's y-up space (origin bottom-left, as the
// placement rules speak of it); window frames are converted through the
// desktop's height. Lives as long as the app; main thread only. Timer
// actions, animation ends, network answers and callbacks of its views do
// nothing once the controller is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmere_desktop/core/canvas_view.hpp"
#include "quillmere_desktop/core/draft_panel.hpp"
#include "quillmere_desktop/core/hud_view.hpp"
#include "quillmere_desktop/core/live_capsule.hpp"
#include "quillmere_desktop/core/live_inbox.hpp"
#include "quillmere_desktop/core/live_panel.hpp"
#include "quillmere_desktop/core/live_records.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

// The notification of one fresh session: texts without any prompt text.
platform::Notification live_notification(const LiveSessionDTO& s, bool muted);

class MascotController {
 public:
  enum class Presentation { expanded, hidden, collapsed };

  // Builds the pill (placed from its saved position, else at the lower
  // right of `visible`, y-up) and the live panel, restores the settings
  // and shows the pill unless it was hidden. `main_window` is the app's
  // main window, not owned; it may be null.
  explicit MascotController(platform::Platform& platform, platform::Window* main_window = nullptr,
                            std::optional<Rect> visible = std::nullopt);
  ~MascotController();
  MascotController(const MascotController&) = delete;
  MascotController& operator=(const MascotController&) = delete;

  // Asks the desktop to show notifications and starts answering their
  // clicks; without a notification service it does nothing, and then none
  // are ever posted.
  void setup_notifications();

  // Loads the HUD page of `base_url` (the engine's "http://127.0.0.1:port/")
  // and begins polling, sending `token` with every request: once at once,
  // then every 1.5 s.
  void start(const std::string& base_url, const std::string& token);
  // Closes the draft, drops the completion and stops the poll; answers in
  // flight still apply.
  void stop();
  // One GET unless one is in flight or there is no base URL yet.
  void poll_live_sessions();
  // Marks one session (or, with none and `all`, every session) read; the
  // answer is applied like a poll's.
  void ack_live_session(const std::optional<std::string>& session_id, bool all);

  // The pipe whose read end the engine gets; null when it could not be made.
  platform::CommandPipe* workshop_input() const { return workshop_input_.get(); }

  const std::optional<LiveSnapshotDTO>& latest_snapshot() const { return inbox_.latest(); }
  const std::optional<std::string>& live_issue() const { return live_issue_; }
  const std::optional<LiveCompletion>& completion() const { return completion_; }
  const LiveCapsule& capsule() const { return view_.live(); }
  Presentation presentation() const { return presentation_; }
  // The corner the panel hangs from (meaningful while expanded).
  const MascotAnchor& anchor() const { return anchor_; }
  bool is_visible() const { return presentation_ != Presentation::hidden; }
  bool is_expanded() const { return presentation_ == Presentation::expanded; }
  bool request_pending() const { return request_pending_; }
  bool is_muted() const { return muted_; }
  const std::string& kind() const { return view_.mascot_kind(); }
  const std::string& theme() const { return view_.theme_kind(); }
  int64_t badge_count() const { return view_.badge_count(); }
  int64_t return_away_minutes() const { return return_away_minutes_; }
  const std::optional<Size>& custom_size() const { return custom_size_; }

  // Presentation and placement.
  void set_expanded(bool expanded, bool immediate = false);
  void toggle_panel() { set_expanded(!is_expanded()); }
  void set_visible(bool visible, bool persist = true);
  // The main window folded into the mascot: make sure the pill shows.
  void show_for_main_window_collapse();
  // Puts the pill (and an open panel) back onto a screen.
  void reconcile_screen_position();
  // The work area (y-up) of the screen under the pointer.
  Rect active_visible_frame() const;

  // Settings the controller owns. A mascot kind outside the four is the farmer.
  void set_mascot(const std::string& kind, bool notify_web = true);
  void set_theme(const std::string& theme);
  void toggle_mute();
  void set_badge_count(int64_t n);
  void set_return_away_minutes(int64_t minutes);
  // The user touched the live panel: a completion no longer folds it.
  void panel_touched();

  // The pieces, for the app and for tests.
  MascotCanvasView& mascot_view() { return view_; }
  platform::Window& pill_window() const { return *pill_; }
  platform::Window& panel_window() const { return *panel_; }
  LiveMonitorContentView& hud() const { return *hud_; }
  LiveMonitorPanel& live_panel() const { return *live_panel_; }
  DraftPanel* draft() const { return draft_.get(); }

  // Callbacks the app sets after construction; each is called only if set.
  std::function<void()> on_menus_changed;
  std::function<void(const platform::InputEvent&)> context_menu;  // pops up the quick menu
  std::function<void()> on_open_main;
  std::function<void(int64_t minutes)> on_open_catchup;
  std::function<void(const std::string& kind)> on_mascot_changed;
  std::function<void(const LiveSessionDTO&)> on_jump_session;
  std::function<void(const LiveSessionDTO&)> on_open_workshop;
  std::function<void(bool remove)> on_configure_hook;
  // Diagnostic lines for tests and measurements.
  std::function<void(const std::string&)> on_trace;

  static constexpr std::chrono::milliseconds kPollInterval{1500};
  static constexpr std::chrono::milliseconds kRequestTimeout{4000};
  static constexpr std::chrono::milliseconds kCompletionTime{12000};
  static constexpr std::chrono::milliseconds kExpandFade{180};
  static constexpr std::chrono::milliseconds kCollapseFade{140};
  static constexpr std::chrono::milliseconds kPlacementMove{200};
  static constexpr int64_t kScanLagMs = 20'000;
  static constexpr double kMinRestoredPanelWidth = 372;

 private:
  struct SavedPosition {
    Point origin;
    std::optional<double> width;
  };

  void wire_panels();
  void fetch_snapshot(platform::HttpRequest request);
  void answer(const std::string& method, std::expected<platform::HttpResponse, std::string> outcome);
  void apply_live_snapshot(const LiveSnapshotDTO& snap);
  void cancel_completion();
  void show_completion();
  void refresh_hud(bool opening);
  void post_live_notification(const LiveSessionDTO& s);
  void notification_clicked(const Json& user_info, bool default_action);
  void open_draft(const LiveSessionDTO& s, int64_t level);
  void open_main_from_mascot();
  // A "workshop" message of the live or the draft page, for the bridge.
  void handle_workshop(const platform::ScriptMessage& m, platform::WebView::Reply reply, WorkshopCommand::Source src);

  // Placement (y-up).
  std::vector<Rect> current_visible_frames() const;
  std::optional<SavedPosition> saved_mascot_position() const;
  std::optional<Rect> main_window_visible_frame() const;
  Size panel_size(const Rect& visible) const;
  Rect pill_frame() const;
  Rect panel_frame() const;
  // The pill's size: what its label needs, within `area` less the pill's
  // margins; never the size its window last reported, which lags behind a
  // resize on its way.
  Size pill_size(const Rect& area) const;
  void set_pill_frame(Point origin, Size size);
  void store_pill_position(Point origin, double width);
  void position_live_panel_near_mascot(bool animated, std::optional<Point> destination);
  void park_pill();
  void fit_panel();
  void pill_dragged(Point origin);
  void resize_floating_pill(Size size, bool animated);
  void panel_resized(std::optional<Size> size);
  void window_did_move();
  void trace(const std::string& line);

  platform::Platform& platform_;
  platform::Window* main_window_;
  MascotCanvasView view_;
  std::unique_ptr<platform::Window> pill_;
  std::unique_ptr<LiveMonitorContentView> hud_;
  std::unique_ptr<platform::Window> panel_;
  std::unique_ptr<LiveMonitorPanel> live_panel_;
  std::unique_ptr<DraftPanel> draft_;
  std::optional<Size> custom_size_;
  double content_height_ = LiveMonitorContentView::kMinPanelHeight;
  struct {
    double ceiling = LiveMonitorContentView::kMaxPanelHeight;
    double shown = LiveMonitorContentView::kMinPanelHeight;
  } drag_start_;
  std::unique_ptr<platform::CommandPipe> workshop_input_;
  Presentation presentation_ = Presentation::hidden;
  MascotAnchor anchor_;
  std::optional<std::string> loaded_url_;
  std::string token_;
  std::unique_ptr<platform::Timer> poll_timer_;
  LiveInbox inbox_;
  std::optional<LiveCompletion> completion_;
  std::unique_ptr<platform::Timer> completion_timer_;
  bool request_pending_ = false;
  std::optional<std::string> live_issue_;
  bool muted_ = false;
  bool notifications_on_ = false;
  int64_t return_away_minutes_ = 0;
  // Callbacks hold this weakly: they do nothing once it is gone.
  std::shared_ptr<MascotController*> self_;
};

// The HUD texts of the two failures and of a stalled scan.
inline constexpr std::string_view kLiveConnectionIssue = "连接中断，正在重试";
inline constexpr std::string_view kLiveAckIssue = "未能标为已读";
inline constexpr std::string_view kLiveLagIssue = "更新延迟，显示上次进度";
// The pill's tool tip when the desktop will not show notifications.
inline constexpr std::string_view kNotificationsOffTip = "系统通知未开启，仍会在桌宠上显示进度与提醒。";

}  // namespace quillmere_desktop::core
