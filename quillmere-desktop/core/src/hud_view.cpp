/*
 * Connects the live HUD page, or its draft variant, with native code. load() chooses the page and
 * clears ready_, and load_finished() sets it only if the view really shows that page. State goes
 * out as script calls from update(), start_draft() and end_draft(); page messages come back
 * through handle_bridge(), which turns them into on_* callbacks. update() also keeps the snapshot
 * it sent, and the draft and jump commands look up their session there by id.
 */
#include "quillmere_desktop/core/hud_view.hpp"

#include <cmath>

#include "core_model/json.hpp"
#include "quillmere_desktop/core/page_texts.hpp"

namespace quillmere_desktop::core {

namespace {

// A whole JSON number (1 or 1.0), if `j` is one.
std::optional<int64_t> whole_number(const Json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) {
    const double d = j.get<double>();
    // Below 9e15 a double still holds every whole number exactly, and the cast stays in range. So
    // 2.0 gives 2, while 2.5 gives nothing.
    if (std::isfinite(d) && std::floor(d) == d && std::abs(d) < 9e15) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The pointer refers into `body` and is valid only as long as that object. A missing key and a
// value of another type both give null.
const std::string* string_arg(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

LiveMonitorContentView::LiveMonitorContentView(platform::Platform& platform)
    : platform_(platform), web_view_(platform.create_web_view()), self_(std::make_shared<LiveMonitorContentView*>(this)) {
  // The web view's handlers hold this weak reference instead of `this`, so a message that arrives
  // after destruction finds null.
  std::weak_ptr<LiveMonitorContentView*> weak = self_;
  web_view_->add_message_handler("liveHud", [weak](const platform::ScriptMessage& m) {
    if (auto s = weak.lock(); s && *s) (*s)->handle_bridge(m);
  });
  web_view_->add_reply_handler("workshop", [weak](const platform::ScriptMessage& m, platform::WebView::Reply reply) {
    auto s = weak.lock();
    if (!s || !*s) {
      // The reply is sent even without a view, so that the page's request does not stay
      // unanswered.
      reply(std::unexpected(std::string(kWindowClosedText)));
      return;
    }
    (*s)->handle_workshop(m, std::move(reply));
  });
  web_view_->set_transparent(true);
  web_view_->on_load_finished([weak](const std::string& uri) {
    if (auto s = weak.lock(); s && *s) (*s)->load_finished(uri);
  });
  // base_url_ is read at each navigation, so a later load() changes what is allowed. Once the view
  // is destroyed the answer is false.
  web_view_->set_navigation_filter([weak](const std::string& uri) {
    auto s = weak.lock();
    return s && *s && allow_navigation(uri, (*s)->base_url_);
  });
}

LiveMonitorContentView::~LiveMonitorContentView() { *self_ = nullptr; }

void LiveMonitorContentView::load(const std::string& base_url, const std::string& token, bool draft) {
  draft_only_ = draft;
  // The page name is appended directly, so a base without a trailing slash would produce a wrong
  // address and is ignored.
  if (base_url.empty() || base_url.back() != '/') return;
  base_url_ = base_url;
  // Until load_finished() confirms the new page, outgoing calls are dropped and bridge messages
  // are ignored.
  ready_ = false;
  hud_url_ = base_url + (draft ? "live-hud.html?draft=1" : "live-hud.html");
  loaded_url_ = page_url(*hud_url_, token);
  web_view_->load_url(loaded_url_, kLoadTimeout);
}

void LiveMonitorContentView::load_finished(const std::string& uri) {
  ready_ = hud_url_ && is_own_page(uri, *hud_url_, loaded_url_);
  // Runs after every successful load, not just the first.
  if (ready_ && on_ready) on_ready();
}

// As for the main page: WebKitGTK names neither the sending frame nor its
// address, so what can be checked is that the message reached this view's
// own handler (no other view posts to it) while the view shows the page it
// was told to load; its navigation filter keeps every frame on the
// engine's pages.
bool LiveMonitorContentView::from_own_page(const platform::ScriptMessage& m) const {
  return ready_ && hud_url_ && is_own_page(m.view_uri, *hud_url_, loaded_url_);
}

Json LiveMonitorContentView::payload(const HudState& s) {
  Json seqs = Json::array();
  for (uint64_t q : s.completion_sequences) seqs.push_back(q);
  Json p = Json::object();
  p["muted"] = s.muted;
  p["detachedDraft"] = true;
  p["mascot"] = s.mascot;
  p["theme"] = s.theme;
  p["return_away_minutes"] = s.return_away_minutes;
  p["opening"] = s.opening;
  p["completion_seqs"] = std::move(seqs);
  // Without a snapshot the keys are still present, as 0 here and null below, so the page sees the
  // same set of fields each time.
  p["recent_since_ms"] = s.snapshot ? s.snapshot->recent_since() : int64_t{0};
  p["corner"] = s.corner;
  p["issue"] = s.issue ? Json(*s.issue) : Json(nullptr);
  p["snapshot"] = s.snapshot ? s.snapshot->encode() : Json(nullptr);
  return p;
}

void LiveMonitorContentView::update(const HudState& state) {
  // State that arrives too early is dropped, not queued, so the owner has to call again once the
  // page is ready. last_snapshot_ then stays as it was.
  if (!ready_) return;
  last_snapshot_ = state.snapshot;
  web_view_->call_function(std::string(kPayloadScript), page_args(Json{{"payload", payload(state)}}));
}

void LiveMonitorContentView::start_draft(const LiveSessionDTO& session, int64_t level, const std::string& mascot,
                                         bool muted) {
  // An unmet condition drops the draft silently. DraftPanel::run_pending() meets the last ones by
  // checking readiness and showing its window before the call.
  if (!ready_ || !draft_only_ || !window_ || !window_->is_visible()) return;
  const Json args = page_args({{"row", session.encode()}, {"level", level}, {"mascot", mascot}, {"muted", muted}});
  std::weak_ptr<LiveMonitorContentView*> weak = self_;
  web_view_->call_function_with_result(std::string(kOpenDraftScript), args,
                                       [weak](std::expected<Json, std::string> r) {
                                         auto s = weak.lock();
                                         // A result without an error is ignored; the script's
                                         // return value is not used.
                                         if (s && *s && !r) (*s)->platform_.log("Quillmere draft: " + r.error());
                                       });
}

void LiveMonitorContentView::end_draft() {
  if (!ready_ || !draft_only_) return;
  web_view_->call_function(std::string(kEndDraftScript), Json::object());
}

void LiveMonitorContentView::handle_workshop(const platform::ScriptMessage& m, platform::WebView::Reply reply) {
  if (!ready_) {
    reply(std::unexpected(std::string(kWindowNotReadyText)));
    return;
  }
  if (!on_workshop) {
    reply(std::unexpected(std::string(kWindowClosedText)));
    return;
  }
  // The reply moves along, so answering becomes the receiver's duty. The source tells it which of
  // the two pages asked.
  on_workshop(m, std::move(reply), draft_only_ ? WorkshopCommand::Source::draft : WorkshopCommand::Source::hud);
}

void LiveMonitorContentView::handle_bridge(const platform::ScriptMessage& m) {
  // The page check comes before anything is read from the body. Messages that are not objects or
  // lack a text command are dropped without a response.
  if (!from_own_page(m) || !m.body.is_object()) return;
  const std::string* cmd = string_arg(m.body, "cmd");
  if (!cmd) return;
  const std::string& c = *cmd;
  auto call = [](const std::function<void()>& fn) {
    if (fn) fn();
  };
  // The draft page can only ask to be closed; every other command ends here.
  if (draft_only_) {
    if (c == "closeDraft") call(on_collapse);
    return;
  }
  if (c == "draft") {
    if (!window_ || !window_->is_visible()) return;
    const std::string* id = string_arg(m.body, "session_id");
    const auto lvl = m.body.find("level");
    if (!id || lvl == m.body.end()) return;
    const auto level = whole_number(*lvl);
    // Only whole levels from 1 to 3 pass: 2.0 is accepted, 2.5 and 4 are not.
    if (!level || *level < 1 || *level > 3 || !last_snapshot_) return;
    // The page supplies just an id; the session data comes from the last update(). A session that
    // is no longer listed or no longer working gets no draft.
    for (const auto& s : last_snapshot_->sessions)
      if (s.session_id == *id && s.status == "working") {
        if (on_draft) on_draft(s, *level);
        return;
      }
  } else if (c == "collapse") {
    call(on_collapse);
  } else if (c == "openMain") {
    call(on_open_main);
  } else if (c == "openCatchup") {
    call(on_open_catchup);
  } else if (c == "dismissReturnBanner") {
    call(on_dismiss_return_banner);
  } else if (c == "jumpSession") {
    const std::string* id = string_arg(m.body, "session_id");
    if (!id || !last_snapshot_) return;
    // Unlike a draft, a jump accepts a session in any status.
    for (const auto& s : last_snapshot_->sessions)
      if (s.session_id == *id) {
        if (on_jump_session) on_jump_session(s);
        return;
      }
  } else if (c == "drag") {
    call(on_drag_panel);
  } else if (c == "toggleMute") {
    call(on_toggle_mute);
  } else if (c == "ackAll") {
    call(on_ack_all);
  } else if (c == "ack") {
    // The id is passed on as received, without a lookup in the snapshot.
    if (const std::string* id = string_arg(m.body, "session_id"); id && on_ack_session) on_ack_session(*id);
  } else if (c == "configureHook") {
    const auto it = m.body.find("remove");
    // A missing or non-boolean value does nothing, so neither installing nor removing is assumed
    // by default.
    if (it != m.body.end() && it->is_boolean() && on_configure_claude_hook) on_configure_claude_hook(it->get<bool>());
  } else if (c == "setMascot") {
    if (const std::string* k = string_arg(m.body, "mascot"); k && on_mascot_changed) on_mascot_changed(*k);
  } else if (c == "setTheme") {
    if (const std::string* t = string_arg(m.body, "theme"); t && on_theme_changed) on_theme_changed(*t);
  } else if (c == "resize") {
    const auto it = m.body.find("height");
    if (it == m.body.end() || !it->is_number()) return;
    const double h = it->get<double>();
    // Rounded up so that a fractional height keeps its last partial row: 240.2 becomes 241.
    if (std::isfinite(h) && h > 0 && on_preferred_height_changed) on_preferred_height_changed(std::ceil(h));
  }
}

}  // namespace quillmere_desktop::core
