/*
 * Runs a floating mascot pill and an expandable live panel fed by polling a local HTTP server. The
 * constructor builds both windows and wires their events to handlers that hold a weak handle on
 * the controller, so late callbacks become no-ops. After start() stores the base URL and token,
 * GET polls and POST acknowledgements share one path: fetch_snapshot, answer, then
 * apply_live_snapshot, which updates the inbox, the pill, the panel page and the notifications.
 * Frames are handled in flipped coordinates and pass through flip_y on the way to or from a
 * window.
 */
#include "quillmere_desktop/core/mascot_controller.hpp"

#include <cmath>

#include "quillmere_desktop/core/engine_launch.hpp"
#include "quillmere_desktop/core/geometry.hpp"
#include "quillmere_desktop/core/page_texts.hpp"
#include "quillmere_desktop/core/sprites.hpp"
#include "quillmere_desktop/core/workshop_bridge.hpp"

namespace quillmere_desktop::core {

namespace {

// "http://127.0.0.1:port/" + "api/…"; the base always ends in "/".
std::string resolve(const std::string& base, std::string_view path) {
  return base + std::string(path.substr(path.starts_with('/') ? 1 : 0));
}


// A missing key and a value of another type both give nullopt. The type check keeps
// get<std::string>() from throwing on a damaged setting, and callers supply their own default.
std::optional<std::string> text_setting(platform::Settings& s, const std::string& key) {
  const auto v = s.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// Two wordings exist: "needs_input" asks for an answer, and any other status is worded as
// finished. A finished session without a known duration gets the plain body text.
platform::Notification live_notification(const LiveSessionDTO& s, bool muted) {
  platform::Notification n;
  // Built from the session id alone, so later notices for the same session carry the same
  // identifier.
  n.identifier = "qm-live-" + s.session_id;
  const bool waiting = s.status == "needs_input";
  n.title = s.agent_label + " · " + s.project_name + (waiting ? " 等你输入" : " 已完成");
  if (waiting) n.body = "请回到会话回答问题或确认操作。";
  else if (const auto d = s.turn_duration()) n.body = live_span("用时", *d) + "，点此查看结果。";
  else n.body = "点此查看结果。";
  n.sound = !muted;
  // Comes back as the info argument of notification_clicked, which uses it to find the session's
  // target in the latest snapshot.
  n.user_info = s.notification_identity();
  return n;
}

// ---- construction -----------------------------------------------------------

MascotController::MascotController(platform::Platform& platform, platform::Window* main_window,
                                   std::optional<Rect> visible)
    : platform_(platform), main_window_(main_window), view_(platform), self_(std::make_shared<MascotController*>(this)) {
  platform::Settings& settings = platform_.settings();
  // A missing or non-boolean setting leaves muted_ at its initial value.
  if (const auto m = settings.get("qm_live_muted"); m && m->is_boolean()) muted_ = m->get<bool>();
  auto pipe = platform_.create_pipe();
  // A pipe that can't be created is logged and construction goes on, so the pill and panel don't
  // depend on it.
  if (pipe) workshop_input_ = std::move(*pipe);
  else platform_.log("Quillmere workshop pipe: " + pipe.error());

  // The pill, from its saved place or at the lower right of the screen.
  const double h = platform_.desktop_height();
  // The pill starts as a square. Later size changes arrive from the view through
  // on_preferred_size_changed.
  const double side = MascotCanvasView::kPillHeight;
  const auto saved = saved_mascot_position();
  // The literal 4 has the same value as kPillPad in mascot_presentation.cpp, which is local to
  // that file. Keep the two equal, or the first placement will use another margin than later ones.
  const Point origin = resolve_mascot_origin(saved ? std::optional<Point>(saved->origin) : std::nullopt,
                                             saved ? saved->width : std::nullopt, {side, side},
                                             current_visible_frames(), visible.value_or(active_visible_frame()), 4);
  platform::WindowOptions pill;
  pill.title = "Quillmere";
  // The saved origin is in flipped coordinates, so it must be converted before it becomes a window
  // frame.
  pill.frame = flip_y({origin.x, origin.y, side, side}, h);
  pill.borderless = true;
  pill.floating = true;
  pill.all_workspaces = true;
  pill.skip_taskbar = true;
  pill.transparent = true;
  pill.accepts_focus = false;
  pill_ = platform_.create_window(pill);

  // The custom panel size, when a sane one is stored.
  if (const auto v = settings.get("qm_panel_size"); v && v->is_array() && v->size() == 2 && (*v)[0].is_number() &&
                                                    (*v)[1].is_number()) {
    // Reading the two numbers relies on the checks above: array type, then length two, then
    // numeric entries. Reordering those checks could index a value that isn't a two-item array.
    const double w = (*v)[0].get<double>(), ph = (*v)[1].get<double>();
    // Non-finite or too small sizes are ignored, leaving custom_size_ empty so that the default
    // width and height limits apply.
    if (std::isfinite(w) && std::isfinite(ph) && w >= kMinRestoredPanelWidth &&
        ph >= LiveMonitorContentView::kMinPanelHeight)
      custom_size_ = Size{w, ph};
  }

  // The live panel with its HUD page, placed when first expanded.
  hud_ = std::make_unique<LiveMonitorContentView>(platform_);
  // Only a starting size. Once expanded, panel_size recomputes it from the screen and the page's
  // reported content height, and a custom height then acts as a ceiling rather than a fixed
  // height.
  const Size ps = custom_size_.value_or(Size{LiveMonitorContentView::kPanelWidth, LiveMonitorContentView::kMinPanelHeight});
  platform::WindowOptions panel;
  panel.title = "Quillmere 实时面板";
  panel.frame = flip_y({0, 0, ps.width, ps.height}, h);
  panel.borderless = true;
  panel.floating = true;
  panel.all_workspaces = true;
  panel.skip_taskbar = true;
  panel.transparent = true;
  panel_ = platform_.create_window(panel);
  panel_->set_content(hud_->web_view());
  // The view's window is later handed to the workshop bridge by handle_workshop.
  hud_->set_window(panel_.get());
  live_panel_ = std::make_unique<LiveMonitorPanel>(platform_, *panel_, [this] { return active_visible_frame(); });

  // The mascot kind is normalized before use, while the theme is passed on as stored. Missing
  // settings fall back to "farmer" and "wheat".
  view_.set_mascot_kind(normalized_mascot_kind(text_setting(settings, "ih_mascot").value_or("farmer")));
  view_.set_theme_kind(text_setting(settings, "qm_hud_theme").value_or("wheat"));
  view_.move_to_window(pill_.get());

  // Handlers are attached before the first visual refresh, so any callback that the refresh raises
  // already has somewhere to go.
  wire_panels();
  view_.refresh_visual_state(false);

  // Only a stored false keeps the pill off the screen. A missing or non-boolean setting shows it,
  // as on a first run.
  if (const auto v = settings.get("ih_mascot_visible"); v && v->is_boolean() && !v->get<bool>()) return;
  presentation_ = Presentation::collapsed;
  pill_->show(false);
}

// Clears the pointer that the callbacks share. A callback that still manages to lock its weak
// handle during teardown then sees null and does nothing.
MascotController::~MascotController() { *self_ = nullptr; }

void MascotController::wire_panels() {
  // Callbacks keep a weak handle, not a shared one, so they don't prolong the life of the pointer
  // cell.
  std::weak_ptr<MascotController*> weak = self_;
  // Wraps a handler so that it runs only while the controller exists. The wrapper returns nothing,
  // so callbacks that must return a value or answer a reply are written out by hand below.
  auto with = [weak](auto fn) {
    return [weak, fn](auto&&... args) {
      if (auto s = weak.lock(); s && *s) fn(**s, std::forward<decltype(args)>(args)...);
    };
  };

  // The pill window draws the view and hands it the pointer.
  pill_->set_drawing(with([](MascotController& c, platform::Painter& p, Size size) { c.view_.draw(p, size); }));
  // Must report whether the event was consumed, so it doesn't use the wrapper. Once the controller
  // is gone it returns false.
  pill_->on_input([weak](const platform::InputEvent& e) {
    auto s = weak.lock();
    return s && *s && (*s)->view_.handle_input(e);
  });
  pill_->on_moved(with([](MascotController& c) { c.view_.window_moved(); }));
  pill_->on_occlusion(with([](MascotController& c) { c.view_.occlusion_changed(); }));

  view_.on_click = with([](MascotController& c) { c.set_expanded(!c.is_expanded()); });
  view_.on_double_click = with([](MascotController& c) { c.open_main_from_mascot(); });
  view_.on_context_menu = with([](MascotController& c, const platform::InputEvent& e) {
    if (c.context_menu) c.context_menu(e);
  });
  view_.on_position_changed = with([](MascotController& c, Point o) { c.pill_dragged(o); });
  view_.on_preferred_size_changed = with([](MascotController& c, Size s, bool animated) {
    c.resize_floating_pill(s, animated);
  });

  panel_->on_input([weak](const platform::InputEvent& e) {
    auto s = weak.lock();
    return s && *s && (*s)->live_panel_->handle_input(e);
  });
  panel_->on_moved(with([](MascotController& c) { c.window_did_move(); }));
  // An interaction records the starting height and ceiling that panel_resized later works from, so
  // this has to fire before the resize events of a drag.
  live_panel_->on_interaction = with([](MascotController& c) { c.panel_touched(); });
  live_panel_->on_resize = with([](MascotController& c, std::optional<Size> s) { c.panel_resized(s); });
  live_panel_->on_resize_end = with([](MascotController& c) { c.fit_panel(); });

  LiveMonitorContentView& hud = *hud_;
  // Pushes the current state as soon as the page reports ready, without waiting for the next poll.
  hud.on_ready = with([](MascotController& c) {
    c.trace("live panel page ready");
    c.refresh_hud(false);
  });
  hud.on_collapse = with([](MascotController& c) { c.set_expanded(false); });
  hud.on_open_main = with([](MascotController& c) { c.open_main_from_mascot(); });
  hud.on_open_catchup = with([](MascotController& c) {
    // The count is copied before it is cleared, because the callback needs it after the banner is
    // gone. With 45 minutes away, the page is refreshed with 0 and on_open_catchup receives 45.
    const int64_t m = c.return_away_minutes_;
    c.return_away_minutes_ = 0;
    c.refresh_hud(false);
    c.set_expanded(false);
    if (c.on_open_catchup) c.on_open_catchup(m);
  });
  hud.on_dismiss_return_banner = with([](MascotController& c) {
    c.return_away_minutes_ = 0;
    c.refresh_hud(false);
  });
  hud.on_drag_panel = with([](MascotController& c) { c.live_panel_->begin_move(); });
  hud.on_draft = with([](MascotController& c, const LiveSessionDTO& s, int64_t level) { c.open_draft(s, level); });
  hud.on_toggle_mute = with([](MascotController& c) { c.toggle_mute(); });
  hud.on_ack_all = with([](MascotController& c) { c.ack_live_session(std::nullopt, true); });
  hud.on_ack_session = with([](MascotController& c, const std::string& id) { c.ack_live_session(id, false); });
  hud.on_jump_session = with([](MascotController& c, const LiveSessionDTO& s) {
    if (c.on_jump_session) c.on_jump_session(s);
  });
  hud.on_configure_claude_hook = with([](MascotController& c, bool remove) {
    if (c.on_configure_hook) c.on_configure_hook(remove);
  });
  hud.on_mascot_changed = with([](MascotController& c, const std::string& k) { c.set_mascot(k, true); });
  hud.on_theme_changed = with([](MascotController& c, const std::string& t) { c.set_theme(t); });
  hud.on_preferred_height_changed = with([](MascotController& c, double h) {
    c.trace("live panel content height " + std::to_string(static_cast<int64_t>(h)));
    // Stored before fit_panel runs, since panel_size reads it. The cast to an integer above
    // affects the trace line only.
    c.content_height_ = h;
    c.fit_panel();
  });
  // A workshop message expects a reply, so a vanished controller answers with an error text
  // instead of silently dropping the call as the wrapper would.
  hud.on_workshop = [weak](const platform::ScriptMessage& m, platform::WebView::Reply r, WorkshopCommand::Source src) {
    auto s = weak.lock();
    if (!s || !*s) {
      r(std::unexpected(std::string(kWindowClosedText)));
      return;
    }
    (*s)->handle_workshop(m, std::move(r), src);
  };
}

void MascotController::handle_workshop(const platform::ScriptMessage& m, platform::WebView::Reply reply,
                                       WorkshopCommand::Source src) {
  // A draft message uses the draft editor when one exists; otherwise the panel page is taken. The
  // URL, window and snapshot below must come from this same view, or the bridge would check the
  // message against another page.
  const LiveMonitorContentView& v = src == WorkshopCommand::Source::draft && draft_ ? draft_->editor() : *hud_;
  WorkshopPage page;
  page.source = src;
  page.view = &v.web_view();
  page.window = v.window();
  page.expected_url = v.hud_url();
  // URL and token are captured by value, so the test keeps the values of this message even if
  // start() runs again. It accepts the bare URL or the URL with its token fragment, and rejects
  // everything when the view has no URL.
  page.is_expected = [url = v.hud_url(), token = token_](const std::string& uri) {
    return url && (uri == *url || uri == page_url(*url, token));
  };
  page.pipe = workshop_input_.get();
  page.snapshot = [&v] { return v.last_snapshot(); };
  WorkshopBridge::handle(platform_, m, page, reply);
}

void MascotController::open_main_from_mascot() {
  // Collapsing first parks the pill beside the panel and saves its place before the main window's
  // handler runs.
  set_expanded(false);
  if (on_open_main) on_open_main();
}

// ---- the live poll ------------------------------------------------------------

void MascotController::start(const std::string& base_url, const std::string& token) {
  // The URL must be set before the first poll, which returns at once without it. The token is
  // likewise read when a request is built.
  loaded_url_ = base_url;
  token_ = token;
  hud_->load(base_url, token, false);
  // Drops the timer of an earlier start() before a new one is made. The direct poll that follows
  // fetches data now rather than one interval later.
  poll_timer_.reset();
  poll_live_sessions();
  std::weak_ptr<MascotController*> weak = self_;
  poll_timer_ = platform_.start_timer(kPollInterval, true, [weak] {
    if (auto s = weak.lock(); s && *s) (*s)->poll_live_sessions();
  });
}

// Ends the periodic polling and closes the draft and any completion display. The URL and token
// stay set, and a request already under way is still handled by answer().
void MascotController::stop() {
  if (draft_) draft_->dismiss_draft();
  cancel_completion();
  poll_timer_.reset();
}

void MascotController::poll_live_sessions() {
  // Allows one GET at a time: if a reply takes longer than the interval, the ticks in between are
  // skipped. The flag is cleared in answer(), whatever the outcome, so polling resumes after a
  // failure.
  if (request_pending_ || !loaded_url_) return;
  request_pending_ = true;
  platform::HttpRequest req;
  req.method = "GET";
  req.url = resolve(*loaded_url_, "/api/live/sessions");
  req.timeout = kRequestTimeout;
  fetch_snapshot(std::move(req));
}

// Doesn't touch request_pending_, so an acknowledgement can go out while a poll is waiting. Its
// reply is decoded as a snapshot too, which updates the display without another poll.
void MascotController::ack_live_session(const std::optional<std::string>& session_id, bool all) {
  if (!loaded_url_) return;
  platform::HttpRequest req;
  req.method = "POST";
  req.url = resolve(*loaded_url_, "/api/live/ack");
  req.headers.emplace_back("Content-Type", "application/json");
  // Acknowledging one session sends {"all":false,"session_id":"abc"}; acknowledging everything
  // sends {"all":true} with no id.
  Json body = Json::object();
  body["all"] = all;
  if (session_id) body["session_id"] = *session_id;
  // Invalid UTF-8 in the id is replaced instead of making dump() throw.
  req.body = body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  req.timeout = kRequestTimeout;
  fetch_snapshot(std::move(req));
}

void MascotController::fetch_snapshot(platform::HttpRequest request) {
  request.headers.emplace_back(std::string(kTokenHeader), token_);
  std::weak_ptr<MascotController*> weak = self_;
  // Kept for the callback, where answer() needs it to tell a poll from an acknowledgement.
  const std::string method = request.method;
  platform_.http(request, [weak, method](std::expected<platform::HttpResponse, std::string> outcome) {
    if (auto s = weak.lock(); s && *s) (*s)->answer(method, std::move(outcome));
  });
}

void MascotController::answer(const std::string& method, std::expected<platform::HttpResponse, std::string> outcome) {
  // Only a GET sets the flag, so only a GET may clear it. Clearing it on a POST would let a second
  // poll start beside the first.
  if (method == "GET") request_pending_ = false;
  std::string error;
  if (!outcome) {
    error = outcome.error();
  } else if (outcome->status != 200) {
    error = "bad server response (status " + std::to_string(outcome->status) + ")";
  } else {
    auto snap = LiveSnapshotDTO::decode_text(outcome->body);
    if (snap) {
      apply_live_snapshot(*snap);
      return;
    }
    error = snap.error().message;
  }
  // Only the first of a run of failures is logged.
  if (!live_issue_) platform_.log("Quillmere live sessions: " + error);
  // The last good snapshot stays in the inbox, so the panel shows this issue together with older
  // data until a newer snapshot is accepted.
  live_issue_ = std::string(method == "POST" ? kLiveAckIssue : kLiveConnectionIssue);
  if (is_expanded()) refresh_hud(false);
}

void MascotController::apply_live_snapshot(const LiveSnapshotDTO& snap) {
  const auto& prev = inbox_.latest();
  // The counts are copied before receive() replaces the latest snapshot. The value -1 stands for
  // no earlier snapshot, which makes a first count of 0 register as a change.
  const int64_t prev_waiting = prev ? prev->needs_input_count : -1;
  const int64_t prev_working = prev ? prev->working_count : -1;
  const int64_t prev_done = prev ? prev->recent_done_count() : -1;

  // On success this holds the sessions to announce. They drive both the completion display and the
  // notifications below.
  auto fresh = inbox_.receive(snap);
  if (!fresh) return;  // older than what is shown: no effect at all

  live_issue_.reset();
  // A missing or zero scan time means no lag can be worked out. Otherwise the difference is
  // tested: generated at 90000 and scanned at 60000 gives 30000 ms to compare with kScanLagMs.
  if (snap.scanned_at_ms && *snap.scanned_at_ms != 0 && snap.generated_at_ms - *snap.scanned_at_ms > kScanLagMs)
    live_issue_ = std::string(kLiveLagIssue);

  const auto form_before = view_.form();
  view_.set_live(live_capsule(snap.sessions, snap.generated_at_ms));

  // True when the panel is open for a reason other than an untouched, self-closing completion. It
  // must be read before cancel_completion() erases that flag, or a panel that opened by itself
  // would count as opened by the user.
  const bool keep_open = is_expanded() && (!completion_ || !completion_->auto_collapse);
  if (auto candidate = LiveCompletion::make(*fresh, is_visible(), keep_open)) {
    cancel_completion();
    // Set before the panel opens or refreshes, because refresh_hud copies its sequences into the
    // page state. Expanding doesn't cancel a completion, but collapsing does.
    completion_ = std::move(candidate);
    if (!is_expanded()) set_expanded(true);
    else refresh_hud(false);
    show_completion();
  } else if (is_expanded()) {
    refresh_hud(false);
  }

  if (snap.needs_input_count != prev_waiting || snap.working_count != prev_working ||
      snap.recent_done_count() != prev_done)
    if (on_menus_changed) on_menus_changed();

  for (const auto& s : *fresh) post_live_notification(s);

  // Indexed by the numeric value of the pill's form, so the order must match that enum.
  static constexpr const char* kForms[] = {"mascot only", "waiting", "active"};
  if (view_.form() != form_before) trace(std::string("pill form ") + kForms[static_cast<int>(view_.form())]);
  trace("live snapshot applied: " + std::to_string(snap.sessions.size()) + " sessions, " +
        std::to_string(snap.working_count) + " working, " + std::to_string(snap.needs_input_count) +
        " waiting, capsule " + capsule().text.value_or("-"));
}

void MascotController::cancel_completion() {
  completion_timer_.reset();
  completion_.reset();
}

// Starts a one-shot timer. When it fires, a panel that opened by itself folds, while one the user
// opened or touched stays and is refreshed without the completion.
void MascotController::show_completion() {
  std::weak_ptr<MascotController*> weak = self_;
  completion_timer_ = platform_.start_timer(kCompletionTime, false, [weak] {
    auto s = weak.lock();
    if (!s || !*s) return;
    MascotController& c = **s;
    if (!c.completion_) return;
    // Read before cancel_completion() destroys the record that holds it.
    const bool fold = c.completion_->auto_collapse;
    c.cancel_completion();
    if (fold) c.set_expanded(false);
    else c.refresh_hud(false);
  });
}

// Sends the complete state each time instead of a change, so callers only update their own field
// first. The corner is filled in only while expanded, which is why set_expanded positions the
// panel before calling this.
void MascotController::refresh_hud(bool opening) {
  HudState s;
  s.snapshot = inbox_.latest();
  s.muted = muted_;
  s.issue = live_issue_;
  s.mascot = view_.mascot_kind();
  s.theme = view_.theme_kind();
  s.return_away_minutes = return_away_minutes_;
  s.opening = opening;
  if (completion_) s.completion_sequences = completion_->sequences;
  s.corner = is_expanded() ? anchor_.corner() : std::string();
  hud_->update(s);
}

// ---- notifications ------------------------------------------------------------

void MascotController::setup_notifications() {
  platform::Notifications& n = platform_.notifications();
  // Without a notification service, notifications_on_ is left alone and post_live_notification
  // returns early.
  if (!n.available()) return;
  notifications_on_ = true;
  std::weak_ptr<MascotController*> weak = self_;
  // The click handler is registered before permission is requested.
  n.on_response([weak](const Json& info, bool default_action) {
    if (auto s = weak.lock(); s && *s) (*s)->notification_clicked(info, default_action);
  });
  n.request_permission([weak](bool granted, std::optional<std::string> error) {
    auto s = weak.lock();
    if (!s || !*s) return;
    MascotController& c = **s;
    if (error) c.platform_.log("Quillmere notification authorization failed: " + *error);
    // A refusal shows up as a tooltip on the pill; posting isn't switched off here.
    if (!granted) c.pill_->set_tooltip(std::string(kNotificationsOffTip));
  });
}

void MascotController::post_live_notification(const LiveSessionDTO& s) {
  if (!notifications_on_) return;
  auto posted = platform_.notifications().post(live_notification(s, muted_));
  if (!posted) platform_.log("Quillmere notification: " + posted.error());
  else trace("notification posted: " + s.session_id);
}

void MascotController::notification_clicked(const Json& info, bool default_action) {
  if (!default_action) return;
  // Opens the workshop directly only with a snapshot in hand, no live issue and a handler
  // attached. If any of these is absent, or the session has no target, the click falls through to
  // the live panel.
  if (!live_issue_ && inbox_.latest() && on_open_workshop) {
    if (auto target = inbox_.latest()->notification_target(info)) {
      trace("notification click: workshop");
      // The immediate flag skips the fade, so the panel is already hidden when the workshop
      // handler runs.
      set_expanded(false, true);
      on_open_workshop(*target);
      return;
    }
  }
  trace("notification click: live panel");
  set_expanded(true);
  // Needed for a panel that was already open, where set_expanded returns without polling. If it
  // did start a poll, the pending flag makes this one a no-op.
  poll_live_sessions();
}

// ---- settings -------------------------------------------------------------------

void MascotController::toggle_mute() {
  muted_ = !muted_;
  // Saved at once so the next start restores it. Later notifications read muted_ when they are
  // built.
  platform_.settings().set("qm_live_muted", muted_);
  refresh_hud(false);
  if (on_menus_changed) on_menus_changed();
}

// Stores the normalized kind, not the caller's text. With notify_web false the on_mascot_changed
// callback is skipped.
void MascotController::set_mascot(const std::string& kind, bool notify_web) {
  const std::string k = normalized_mascot_kind(kind);
  trace("mascot " + k);
  view_.set_mascot_kind(k);
  platform_.settings().set("ih_mascot", k);
  refresh_hud(false);
  if (on_menus_changed) on_menus_changed();
  if (notify_web && on_mascot_changed) on_mascot_changed(k);
}

void MascotController::set_theme(const std::string& theme) {
  trace("theme " + theme);
  view_.set_theme_kind(theme);
  platform_.settings().set("qm_hud_theme", theme);
  refresh_hud(false);
  if (on_menus_changed) on_menus_changed();
}

void MascotController::set_badge_count(int64_t n) {
  view_.set_badge_count(n);
  if (on_menus_changed) on_menus_changed();
}

void MascotController::set_return_away_minutes(int64_t minutes) {
  return_away_minutes_ = minutes;
  refresh_hud(false);
}

void MascotController::panel_touched() {
  // Touching the panel keeps it open: when the completion timer fires, it refreshes the page
  // instead of folding.
  if (completion_) completion_->auto_collapse = false;
  // Records the height limit and the visible height at the start of a drag. Both are needed
  // because the panel may be shorter than its limit when its content is short.
  drag_start_.ceiling = custom_size_ ? custom_size_->height : LiveMonitorContentView::kMaxPanelHeight;
  drag_start_.shown = panel_frame().height;
}

void MascotController::open_draft(const LiveSessionDTO& s, int64_t level) {
  if (!loaded_url_) return;
  // Created on first use and then reused for later drafts.
  if (!draft_) draft_ = std::make_unique<DraftPanel>(platform_, *loaded_url_, token_);
  // Shares the panel page's workshop handler; handle_workshop tells the two apart by the message
  // source.
  draft_->editor().on_workshop = hud_->on_workshop;
  const Rect pf = panel_frame();
  Rect screen = active_visible_frame();
  double best = 0;
  for (const auto& f : current_visible_frames()) {
    const Rect i = intersection(f, pf);
    // Picks the screen with the largest overlap. If a 400 high panel has 200 of its width on one
    // screen and 100 on another, 80000 beats 40000. With no overlap, the active screen chosen
    // above stands.
    if (i.width * i.height > best) {
      best = i.width * i.height;
      screen = f;
    }
  }
  draft_->show(s, level, view_.mascot_kind(), muted_, screen);
}

void MascotController::trace(const std::string& line) {
  if (on_trace) on_trace(line);
}

}  // namespace quillmere_desktop::core
