#include "quillmere_desktop/core/mascot_controller.hpp"

#include "quillmere_desktop/core/engine_launch.hpp"

namespace quillmere_desktop::core {

namespace {

// "http://127.0.0.1:port/" + "api/…"; the base always ends in "/".
std::string resolve(const std::string& base, std::string_view path) {
  return base + std::string(path.substr(path.starts_with('/') ? 1 : 0));
}

}  // namespace

MascotController::MascotController(platform::Platform& platform)
    : platform_(platform), self_(std::make_shared<MascotController*>(this)) {
  const auto visible = platform_.settings().get("ih_mascot_visible");
  presentation_ = (visible && visible->is_boolean() && !visible->get<bool>()) ? Presentation::hidden
                                                                              : Presentation::collapsed;
  auto pipe = platform_.create_pipe();
  if (pipe) workshop_input_ = std::move(*pipe);
  else platform_.log("Quillmere workshop pipe: " + pipe.error());
}

MascotController::~MascotController() { *self_ = nullptr; }

void MascotController::start(const std::string& base_url, const std::string& token) {
  loaded_url_ = base_url;
  token_ = token;
  poll_timer_.reset();
  poll_live_sessions();
  std::weak_ptr<MascotController*> weak = self_;
  poll_timer_ = platform_.start_timer(kPollInterval, true, [weak] {
    if (auto s = weak.lock(); s && *s) (*s)->poll_live_sessions();
  });
}

void MascotController::stop() {
  cancel_completion();
  poll_timer_.reset();
}

void MascotController::poll_live_sessions() {
  if (request_pending_ || !loaded_url_) return;
  request_pending_ = true;
  platform::HttpRequest req;
  req.method = "GET";
  req.url = resolve(*loaded_url_, "/api/live/sessions");
  req.timeout = kRequestTimeout;
  fetch_snapshot(std::move(req));
}

void MascotController::ack_live_session(const std::optional<std::string>& session_id, bool all) {
  if (!loaded_url_) return;
  platform::HttpRequest req;
  req.method = "POST";
  req.url = resolve(*loaded_url_, "/api/live/ack");
  req.headers.emplace_back("Content-Type", "application/json");
  Json body = Json::object();
  body["all"] = all;
  if (session_id) body["session_id"] = *session_id;
  req.body = body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  req.timeout = kRequestTimeout;
  fetch_snapshot(std::move(req));
}

void MascotController::fetch_snapshot(platform::HttpRequest request) {
  request.headers.emplace_back(std::string(kTokenHeader), token_);
  std::weak_ptr<MascotController*> weak = self_;
  const std::string method = request.method;
  platform_.http(request, [weak, method](std::expected<platform::HttpResponse, std::string> outcome) {
    if (auto s = weak.lock(); s && *s) (*s)->answer(method, std::move(outcome));
  });
}

void MascotController::answer(const std::string& method, std::expected<platform::HttpResponse, std::string> outcome) {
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
  live_issue_ = std::string(method == "POST" ? kLiveAckIssue : kLiveConnectionIssue);
  if (is_expanded()) refresh_hud();
}

void MascotController::apply_live_snapshot(const LiveSnapshotDTO& snap) {
  const auto& prev = inbox_.latest();
  const int64_t prev_waiting = prev ? prev->needs_input_count : -1;
  const int64_t prev_working = prev ? prev->working_count : -1;
  const int64_t prev_done = prev ? prev->recent_done_count() : -1;

  auto fresh = inbox_.receive(snap);
  if (!fresh) return;  // older than what is shown: no effect at all

  live_issue_.reset();
  if (snap.scanned_at_ms && *snap.scanned_at_ms != 0 && snap.generated_at_ms - *snap.scanned_at_ms > kScanLagMs)
    live_issue_ = std::string(kLiveLagIssue);

  capsule_ = live_capsule(snap.sessions, snap.generated_at_ms);
  if (on_capsule) on_capsule(capsule_);

  const bool keep_open = is_expanded() && (!completion_ || !completion_->auto_collapse);
  if (auto candidate = LiveCompletion::make(*fresh, is_visible(), keep_open)) {
    cancel_completion();
    completion_ = std::move(candidate);
    if (!is_expanded()) set_expanded(true);
    else refresh_hud();
    show_completion();
  } else if (is_expanded()) {
    refresh_hud();
  }

  if (snap.needs_input_count != prev_waiting || snap.working_count != prev_working ||
      snap.recent_done_count() != prev_done)
    if (on_menus_changed) on_menus_changed();

  for (const auto& s : *fresh)
    if (on_fresh_session) on_fresh_session(s);
  if (on_snapshot_applied) on_snapshot_applied(snap);
}

void MascotController::set_expanded(bool expanded) {
  if (expanded) {
    presentation_ = Presentation::expanded;
    poll_live_sessions();
  } else {
    cancel_completion();
    presentation_ = Presentation::collapsed;
  }
}

void MascotController::panel_touched() {
  if (completion_) completion_->auto_collapse = false;
}

void MascotController::cancel_completion() {
  completion_timer_.reset();
  completion_.reset();
}

void MascotController::show_completion() {
  std::weak_ptr<MascotController*> weak = self_;
  completion_timer_ = platform_.start_timer(kCompletionTime, false, [weak] {
    auto s = weak.lock();
    if (!s || !*s) return;
    MascotController& c = **s;
    if (!c.completion_) return;
    const bool fold = c.completion_->auto_collapse;
    c.cancel_completion();
    if (fold) c.set_expanded(false);
    else c.refresh_hud();
  });
}

void MascotController::refresh_hud() {}  // stand-in: the live panel's page arrives with the panel

}  // namespace quillmere_desktop::core
